#pragma once

#include "app/savemode.h"

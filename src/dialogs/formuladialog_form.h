#pragma once

// The generated layout of the formula editor, for code that reaches the dialog's `ui`.
#include "forms/ui_form_formula.h"

#pragma once

// The column-operation dialogs, each in its own file.
#include "aboutdialog.h"
#include "activitylogdialog.h"
#include "codeexportdialog.h"
#include "flexeditdialog.h"
#include "graphdialog.h"
#include "xlprepdialog.h"

#pragma once

// The generated forms that the common dialogs and panels build on. Owners of those widgets
// reach the form's members through their `ui`, so the form classes are public.
#include "forms/ui_form_sampling.h"
#include "forms/ui_form_samplingadvanced.h"
#include "forms/ui_form_valuepicker.h"

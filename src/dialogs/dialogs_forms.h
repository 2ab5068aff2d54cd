#pragma once

// The generated forms of the operation dialogs. Owners reach the form's widgets through their
// `ui`, so the form classes are public.
#include "forms/ui_form_excelprep.h"
#include "forms/ui_form_filter.h"
#include "forms/ui_form_groupby.h"
#include "forms/ui_form_modelsearch.h"
#include "forms/ui_form_workerconfig.h"
#include "forms/ui_form_save.h"
#include "forms/ui_form_modelbuild.h"

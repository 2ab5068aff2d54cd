#pragma once

// The generated forms of the model dialogs. Owners reach the form's widgets through their `ui`.
#include "forms/ui_form_modelbuild.h"
#include "forms/ui_form_modelresult.h"
#include "forms/ui_form_modelsearch.h"
#include "forms/ui_form_modelstatus.h"
#include "forms/ui_form_predict.h"

#pragma once

// The generated forms of the settings panels and the settings dialog. Owners reach the widgets
// through their `ui`, so the form classes are public.
#include "forms/ui_form_pref_awsuser.h"
#include "forms/ui_form_pref_container.h"
#include "forms/ui_form_pref_general.h"
#include "forms/ui_form_pref_k8s.h"
#include "forms/ui_form_pref_k8slogin.h"
#include "forms/ui_form_pref_mlflow.h"
#include "forms/ui_form_pref_network.h"
#include "forms/ui_form_pref_workerhome.h"
#include "forms/ui_form_prefdialog.h"

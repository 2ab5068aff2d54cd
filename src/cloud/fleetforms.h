#pragma once

// The generated forms of the Cloud Worker dialogs. Owners reach the widgets through their `ui`,
// so the form classes are public.
#include "forms/ui_form_cloudlaunch.h"
#include "forms/ui_form_fleetuseradd.h"
#include "forms/ui_form_k8slaunch.h"

#pragma once

// The explorer's generated forms. Owners of the explorer's widgets reach the form's members
// through their `ui`, so the form classes are public.
#include "forms/ui_form_browser.h"
#include "forms/ui_form_browser_actions.h"
#include "forms/ui_form_browser_conntree.h"
#include "forms/ui_form_browser_s3conn.h"
#include "forms/ui_form_browser_selkey.h"
#include "forms/ui_form_browser_sqlconn.h"
#include "forms/ui_form_browser_sqlnav.h"
#include "forms/ui_form_browser_treenav.h"
#include "forms/ui_form_browser_worker.h"

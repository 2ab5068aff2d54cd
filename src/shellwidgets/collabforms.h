#pragma once

// The generated forms of a worksheet's collaboration pane: the pane, one activity entry and one
// outgoing message. The worksheet page reads `content_label` of each entry through its `ui`.
#include "forms/ui_form_collab.h"
#include "forms/ui_form_collab_activity.h"
#include "forms/ui_form_collab_outbound.h"

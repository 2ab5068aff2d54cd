#pragma once

// Forms that no dialog of this layer fills: the recipe dialog builds on the steps form, and the
// probe form is a test layout nothing opens.
#include "forms/ui_form_probe.h"
#include "forms/ui_form_recipe.h"

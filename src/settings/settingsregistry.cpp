#include "settingsregistry.h"

void register_settings_layer()
{
}

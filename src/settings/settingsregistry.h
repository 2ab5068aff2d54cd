#pragma once

// Makes the settings dialog known to the page factory (called once by the launcher).
void register_settings_layer();

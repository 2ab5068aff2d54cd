#pragma once

// Makes the settings dialog known to the page factory (called once by the launcher).
void register_settings_layer();

// The settings dialog for the settings command, and the service login dialog for the Cloud
// Worker manager's requests to log in again.
void register_settings_dialog();

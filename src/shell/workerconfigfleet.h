#pragma once

// Gives the Cloud Worker configuration dialog the real Cloud Worker manager.
void install_worker_config_fleet();

#pragma once

// Gives the dialogs below the explorer's layer the real modal explorer.
void install_explorer_runner();

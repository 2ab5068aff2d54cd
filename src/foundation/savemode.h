#pragma once

// What a save request of the main window asks the current page to do.
enum class SaveMode : int {
    SAVE = 0,
    SAVE_AS = 1,
    EXPORT_DATA = 2,
    APPLY_STEPS = 3,
};

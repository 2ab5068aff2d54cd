#pragma once

#include <stdexcept>
#include <string>

// What a save request of the main window asks the current page to do.
enum class SaveMode : int {
    SAVE = 0,
    SAVE_AS = 1,
    EXPORT_DATA = 2,
    APPLY_STEPS = 3,
};

// The mode whose value this is (a row of the save dialog's operation list); any other number
// throws std::invalid_argument "<value> is not a valid save mode".
inline SaveMode save_mode_from_value(int value)
{
    if (value < int(SaveMode::SAVE) || value > int(SaveMode::APPLY_STEPS))
        throw std::invalid_argument(std::to_string(value) + " is not a valid save mode");
    return SaveMode(value);
}

// Why the Cloud Worker configuration dialog is opened, and so what it puts forward. Compared
// by identity only; no task is made from a number.
enum class CloudWorkerConfigTask {
    DEFAULT = 0,
    UPLOAD_TO_CLOUD = 1,
    CHANGE_DATA_SOURCE = 2,
    CHANGE_NODE = 3,
    CHANGE_ENGINE = 4,
    CHANGE_SAMPLING_SETTINGS = 5,
    VIEW_NODE_DETAILS = 6,
    LOAD_FROM_ORIGINAL_SOURCE = 7,
    REPLICATE = 8,
};

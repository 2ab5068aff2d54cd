#pragma once

// Version of the platform stand-ins; the icon set, notifier and shells live beside this file.
inline constexpr const char *ZLV_PLATFORM_NAME = "zelvorant-platform";

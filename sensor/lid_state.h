// The laptop lid's state, read from the ACPI button file or the ThinkPad one.
#pragma once

// The lid files, tried in order: ACPI's button, then thinkpad_acpi's.
inline constexpr const char* kZrLidPaths[2] = {
    "/proc/acpi/button/lid/LID/state",
    "/sys/devices/platform/thinkpad_acpi/lid_state",
};

// 0 lid open, 1 closed, -1 unknown: the first of `paths` that opens decides, by its
// first line that says "open" or "0" (open) or "closed" or "1" (closed).
int zr_get_lid_state(const char* const paths[2]);
// zr_get_lid_state over kZrLidPaths.
int get_lid_state(void);

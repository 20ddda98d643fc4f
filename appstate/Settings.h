#pragma once

// The one stored setting: gLastPathOpened, read at start-up and written when the window goes.

// Where the setting lives in the store.
inline constexpr const char* kSettingsKey = "HKEY_LOCAL_MACHINE\\Software\\Tarvo\\Data\\";
inline constexpr const char* kSettingsValue = "LastPathOpened";

// Each reports a failure in a message box and returns.
void LoadSettings();
void SaveSettings();

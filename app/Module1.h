#pragma once

// Start-up: the entry procedure, the globals the whole program shares, and the one stored
// setting (the folder of the last file opened or saved under a new name).

#include "PathTools.h"
#include "RegistryStore.h"

#include <QString>

#include <memory>

extern std::unique_ptr<PathTools> gPathTools;
extern std::unique_ptr<RegistryStore> gRegistry;
extern QString gLastPathOpened;

// Where the setting lives in the store.
inline constexpr const char* kSettingsKey = "HKEY_LOCAL_MACHINE\\Software\\Tarvo\\Data\\";
inline constexpr const char* kSettingsValue = "LastPathOpened";

// Creates the globals, reads the setting, shows the main window (loaded with commandLine), runs
// the event loop until the window is gone and returns the exit code.
int Main(const QString& commandLine);
void LoadSettings();
void SaveSettings();

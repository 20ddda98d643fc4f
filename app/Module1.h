#pragma once

// Start-up: the entry procedure. The globals it creates are in Globals.h, the stored folder it
// reads in Settings.h (library appstate, below the window).

#include <QString>

// Creates the globals, reads the setting, shows the main window (loaded with commandLine), runs
// the event loop until the window is gone and returns the exit code.
int Main(const QString& commandLine);

#pragma once

// The globals the whole program shares, from start-up to the end of the process.

#include "PathTools.h"
#include "RegistryStore.h"

#include <QString>

#include <memory>

extern std::unique_ptr<PathTools> gPathTools;
extern std::unique_ptr<RegistryStore> gRegistry;
// The folder of the last file opened or saved under a new name; where the file dialogs start.
extern QString gLastPathOpened;

/*
 * Defines the shared globals; the pointers stay null until Main creates them.
 */
#include "Globals.h"

std::unique_ptr<PathTools> gPathTools;
std::unique_ptr<RegistryStore> gRegistry;
QString gLastPathOpened;

// The stored folder: read into gLastPathOpened at start-up, written back at the end.
#include "Settings.h"

#include "Globals.h"
#include "Platform.h"

#include <stdexcept>

namespace {

void ReportFailure(const std::exception& error)
{
    MsgBox(nullptr, QString::fromUtf8(error.what()));
}

RegistryStore& Registry()
{
    if (!gRegistry)
        throw std::runtime_error("The settings store is not available.");
    return *gRegistry;
}

// Every key on the way to the setting, created in order where missing.
void EnsureKeyChain(RegistryStore& store, long& status)
{
    for (const char* key : {"HKEY_LOCAL_MACHINE\\Software", "HKEY_LOCAL_MACHINE\\Software\\Tarvo",
                            "HKEY_LOCAL_MACHINE\\Software\\Tarvo\\Data"}) {
        if (!store.KeyExists(key))
            store.CreateKey(key, status);
    }
}

} // namespace

void LoadSettings()
{
    try {
        long lStatus = 0;
        RegistryStore& store = Registry();
        EnsureKeyChain(store, lStatus);
        std::string value;
        store.ReadValue(kSettingsKey, kSettingsValue, value);
        gLastPathOpened = QString::fromStdString(value);
    } catch (const std::exception& error) {
        ReportFailure(error);
    }
}

void SaveSettings()
{
    try {
        long lStatus = 0;
        RegistryStore& store = Registry();
        EnsureKeyChain(store, lStatus);
        store.WriteValue(kSettingsKey, kSettingsValue, gLastPathOpened.toStdString());
    } catch (const std::exception& error) {
        ReportFailure(error);
    }
}

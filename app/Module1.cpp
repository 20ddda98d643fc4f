// Start-up: the globals, the stored folder and the entry procedure.
#include "Module1.h"

#include "Platform.h"
#include "frmXMLViewer.h"

#include <QApplication>

#include <stdexcept>

std::unique_ptr<PathTools> gPathTools;
std::unique_ptr<RegistryStore> gRegistry;
QString gLastPathOpened;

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

int Main(const QString& commandLine)
{
    std::unique_ptr<frmXMLViewer> window;
    try {
        gPathTools = std::make_unique<PathTools>();
        gRegistry = std::make_unique<RegistryStore>();
        LoadSettings();
        window = std::make_unique<frmXMLViewer>();
        window->Form_Load(commandLine);
        window->show();
    } catch (const std::exception& error) {
        ReportFailure(error);
        return 1;
    }
    const int code = QApplication::exec();
    // Releasing the window runs its Form_Terminate, which stores the folder.
    window.reset();
    return code;
}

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

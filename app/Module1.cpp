// Start-up: the entry procedure.
#include "Module1.h"

#include "Globals.h"
#include "Platform.h"
#include "SessionEnd.h"
#include "Settings.h"
#include "frmXMLViewer.h"

#include <QApplication>

#include <stdexcept>

int Main(const QString& commandLine)
{
    std::unique_ptr<frmXMLViewer> window;
    try {
        // Created before LoadSettings, which reads through gRegistry.
        gPathTools = std::make_unique<PathTools>();
        gRegistry = std::make_unique<RegistryStore>();
        LoadSettings();
        window = std::make_unique<frmXMLViewer>();
        // Hooked before exec so SIGTERM or the session's end reaches this window; it stays alive
        // until reset, after the loop.
        EndWithSession(*window);
        window->Form_Load(commandLine);
        window->show();
    } catch (const std::exception& error) {
        // A start-up failure is shown and exits with 1; the loop never runs.
        MsgBox(nullptr, QString::fromUtf8(error.what()));
        return 1;
    }
    const int code = QApplication::exec();
    // Releasing the window runs its Form_Terminate, which stores the folder.
    window.reset();
    return code;
}

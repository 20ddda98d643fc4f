// The executable: a display check, the application object and Main.
#include "Module1.h"
#include "Platform.h"

#include <QApplication>
#include <QStringList>

#include <csignal>
#include <cstdio>

int main(int argc, char** argv)
{
    // Without any display Qt aborts with a message few users understand.
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")
        && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        std::fputs("xmlviewer: no display found: neither DISPLAY nor WAYLAND_DISPLAY is set.\n"
                   "Run it on a desktop, or set QT_QPA_PLATFORM (for example to offscreen).\n",
                   stderr);
        return 1;
    }
    // Under a file size limit a save fails with "File too large" instead of killing the program
    // and its unsaved edits.
    std::signal(SIGXFSZ, SIG_IGN);
    QApplication app(argc, argv);
    QApplication::setApplicationName(App::Title());
    QApplication::setApplicationVersion(
        QStringLiteral("%1.%2.%3").arg(App::Major()).arg(App::Minor()).arg(App::Revision()));
    QStringList arguments = QApplication::arguments();
    if (!arguments.isEmpty())
        arguments.removeFirst();
    return Main(arguments.join(QLatin1Char(' ')));
}

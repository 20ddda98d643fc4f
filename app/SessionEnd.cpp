/*
 * Routes SIGTERM and the session manager's commit request to the window's EndSession through a
 * QPointer, which skips a window already destroyed, and flushes its journal just before the loop
 * quits.
 */
#include "SessionEnd.h"

#include "frmXMLViewer.h"

#include <QGuiApplication>
#include <QPointer>
#include <QSessionManager>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <unistd.h>

namespace {

// The signal handler may only write to a pipe; the event loop reads it and ends the window.
int gSignalPipe[2] = {-1, -1};

extern "C" void OnTerminate(int)
{
    // Saved and restored so the write cannot change errno under the interrupted code.
    const int saved = errno;
    const char byte = 1;
    (void)!::write(gSignalPipe[1], &byte, 1);
    errno = saved;
}

} // namespace

void EndWithSession(frmXMLViewer& window)
{
    QPointer<frmXMLViewer> target(&window);
    const auto end = [target] {
        if (target)
            target->EndSession();
    };
    // Set up once per process; if pipe2 fails, SIGTERM keeps its default action.
    if (gSignalPipe[0] < 0 && ::pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
        auto* notifier = new QSocketNotifier(gSignalPipe[0], QSocketNotifier::Read, qApp);
        QObject::connect(notifier, &QSocketNotifier::activated, qApp, [end] {
            char bytes[16];
            // Non-blocking, so draining stops once the pipe is empty.
            while (::read(gSignalPipe[0], bytes, sizeof bytes) > 0) {
            }
            end();
        });
        struct sigaction action = {};
        action.sa_handler = OnTerminate;
        sigemptyset(&action.sa_mask);
        // SA_RESTART lets system calls interrupted by SIGTERM resume instead of failing with
        // EINTR.
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGTERM, &action, nullptr);
    }
    QObject::connect(qApp, &QGuiApplication::commitDataRequest, qApp,
                     [end](QSessionManager&) { end(); });
    // However the loop ends, what is journalled is on disk.
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, qApp, [target] {
        if (target)
            target->FlushJournal();
    });
}

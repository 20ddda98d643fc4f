#pragma once

// Progress of one piece of long work (opening a large file, rebuilding a large tree): nothing
// for work that ends within a moment, then a small progress window through the platform,
// updated a few times a second, gone when the work ends.

#include <QElapsedTimer>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <stdexcept>

class LongWork
{
public:
    // Raised by progress() when the user asked cancellable work to stop.
    class Cancelled : public std::runtime_error
    {
    public:
        Cancelled()
            : std::runtime_error("Cancelled.")
        {}
    };
    enum Stop { MustFinish, CanCancel };

    LongWork(QWidget* parent, const QString& caption, Stop stop = MustFinish);
    ~LongWork();
    LongWork(const LongWork&) = delete;
    LongWork& operator=(const LongWork&) = delete;

    // Raises Cancelled when the work can be cancelled and the user did.
    void progress(std::uint64_t done, std::uint64_t total);

    // How long work runs before its progress shows, in milliseconds (tests set 0).
    static void setShowDelay(int milliseconds);

    // While the progress repaints, the window system may still ask a window to close: the work
    // under way cannot be left half done, so the window closes once the last work ends.
    static bool running();
    static void closeWhenDone(QWidget* window);

private:
    QPointer<QWidget> m_parent;
    QString m_caption;
    Stop m_stop;
    QElapsedTimer m_clock;
    qint64 m_lastShown = -1; // ms on m_clock; -1 while nothing is shown
    int m_lastPercent = -1;
};

/*
 * Times each piece of long work from construction and, once the shared show delay has passed, asks
 * the current platform to show its progress, hiding it again on destruction. A process-wide count
 * of live objects lets a requested window close wait, queued, until the last one is destroyed.
 */
#include "LongWork.h"

#include "Platform.h"

#include <algorithm>

namespace {

int gShowDelay = 500;
constexpr qint64 kRepaintEvery = 100;
int gRunning = 0;
QPointer<QWidget> gCloseWhenDone;

} // namespace

LongWork::LongWork(QWidget* parent, const QString& caption, Stop stop)
    : m_parent(parent)
    , m_caption(caption)
    , m_stop(stop)
{
    m_clock.start();
    ++gRunning;
}

LongWork::~LongWork()
{
    if (m_lastShown >= 0)
        Platform::current().hideProgress();
    if (--gRunning == 0 && gCloseWhenDone) {
        // Queued: the work's caller finishes first.
        QMetaObject::invokeMethod(gCloseWhenDone.data(), &QWidget::close, Qt::QueuedConnection);
        gCloseWhenDone = nullptr;
    }
}

bool LongWork::running()
{
    return gRunning > 0;
}

void LongWork::closeWhenDone(QWidget* window)
{
    gCloseWhenDone = window;
}

void LongWork::progress(std::uint64_t done, std::uint64_t total)
{
    const qint64 now = m_clock.elapsed();
    if (now < gShowDelay)
        return;
    // A zero total counts as finished; done is capped at total, so 30 of 120 gives 25 and 150 of
    // 120 gives 100.
    const int percent = total == 0 ? 100 : static_cast<int>(std::min(done, total) * 100 / total);
    const bool finished = percent == 100;
    // Repaints only on a new percent, and no sooner than 100 ms after the last one unless the work
    // has reached 100.
    if (percent == m_lastPercent
        || (m_lastShown >= 0 && !finished && now - m_lastShown < kRepaintEvery))
        return;
    const bool goOn = Platform::current().showProgress(m_parent, m_caption, percent,
                                                       m_stop == CanCancel);
    m_lastShown = now;
    m_lastPercent = percent;
    if (!goOn && m_stop == CanCancel)
        throw Cancelled();
}

void LongWork::setShowDelay(int milliseconds)
{
    gShowDelay = milliseconds;
}

// The layout pass on every resize, the splitter bar's first placement and its drag. The
// arithmetic lives in LayoutGeometry; this file reads the widgets and applies the result.

#include "frmXMLViewer.h"

#include "DropTextBox.h"
#include "EditingSupport.h"
#include "LayoutGeometry.h"
#include "SplitterBar.h"
#include "SystemColors.h"
#include "TreeControl.h"

#include <QGroupBox>
#include <QLayout>

#include <optional>

namespace {

using editing::BusyPointer;
using editing::FlagScope;
using layout::kTwipsPerPixel;

// Below this the bar could be pulled off the client and the panels would have no room.
constexpr int kMinClientWidth = 100;
constexpr int kMinClientHeight = 30;
// A resize of our own inside a pass reruns it at the new size; bounded in case the window
// system keeps answering with yet another size.
constexpr int kMaxRounds = 3;
// Passes started while an earlier pass lets pending events run.
constexpr int kMaxNestedEventRuns = 2;

// The pass's bookkeeping for one window, held as a hidden child of it.
class LayoutPassState : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    bool running = false;
    bool again = false;
    int eventRuns = 0;
    // The confinement rectangle of the last pass, in client pixels.
    QPoint clipTopLeft, clipBottomRight;
    // The last outer height asked for, and the height the window had when asked (pixels).
    // Asking again from the same height would only repeat a request the window system refused.
    std::optional<std::pair<int, int>> lastRequest;

    static LayoutPassState& of(frmXMLViewer& window)
    {
        auto* state = window.findChild<LayoutPassState*>(QString(), Qt::FindDirectChildrenOnly);
        return state ? *state : *new LayoutPassState(&window);
    }
};

void SetOuterHeight(frmXMLViewer& window, LayoutPassState& state, double twips)
{
    const int current = window.frameGeometry().height();
    const int wanted = layout::RoundHalfEven(twips / kTwipsPerPixel);
    if (state.lastRequest && state.lastRequest->second != current)
        state.lastRequest.reset();
    if (wanted == current || state.lastRequest == std::pair(wanted, current))
        return;
    state.lastRequest = std::pair(wanted, current);
    window.resize(window.width(), window.height() + (wanted - current));
}

// The last pass's confinement rectangle where the client stands on the screen now.
RECT ScreenClip(const frmXMLViewer& w, const LayoutPassState& state)
{
    const QPoint topLeft = w.ClientPointToScreen(state.clipTopLeft.x(), state.clipTopLeft.y());
    const QPoint bottomRight = w.ClientPointToScreen(state.clipBottomRight.x(),
                                                     state.clipBottomRight.y());
    return {topLeft.x(), topLeft.y(), bottomRight.x(), bottomRight.y()};
}

QRect ToRect(const layout::PixelRect& r)
{
    return {r.left, r.top, r.width, r.height};
}

// The pass itself, between showing the hourglass and letting pending events run.
void ApplyLayout(frmXMLViewer& w, LayoutPassState& state)
{
    SplitterBar* bar = w.Splitter[0];
    const QRect frame = w.frameGeometry();

    layout::LayoutInput in;
    in.windowState = w.WindowState();
    in.outerWidth = double(frame.width()) * kTwipsPerPixel;
    in.outerHeight = double(frame.height()) * kTwipsPerPixel;
    in.scaleWidth = w.ScaleWidth();
    in.scaleHeight = w.ScaleHeight();
    in.splitterLeft = bar->x();
    in.splitterTop = bar->y();
    in.splitterWidth = bar->width();
    in.toolBarTop = w.pctToolBar->y();
    in.toolBarHeight = w.pctToolBar->height();

    const layout::LayoutResult r = layout::ComputeLayout(in);
    if (r.minimised)
        return;

    if (r.resetOuterHeight)
        SetOuterHeight(w, state, *r.resetOuterHeight);
    bar->move(r.splitter.left, bar->y());
    w.TreeView1->setGeometry(ToRect(r.tree));
    if (r.fittedOuterHeight)
        SetOuterHeight(w, state, *r.fittedOuterHeight);
    bar->resize(bar->width(), r.splitter.height);
    w.fraProperties->setGeometry(ToRect(r.panels));
    w.txtText->setGeometry(ToRect(r.panels));

    state.clipTopLeft = {r.clipTopLeft.x, r.clipTopLeft.y};
    state.clipBottomRight = {r.clipBottomRight.x, r.clipBottomRight.y};
    w.mSplitterClip = ScreenClip(w, state);

    w.pctToolBar->resize(r.toolBarWidth, w.pctToolBar->height());
}

SplitterBar* Bar(const frmXMLViewer& w, int index)
{
    if (index < 0 || index >= int(w.Splitter.size()))
        return nullptr;
    return w.Splitter[std::size_t(index)];
}

QString BoolText(bool value)
{
    return value ? QStringLiteral("True") : QStringLiteral("False");
}

} // namespace

void frmXMLViewer::PlaceSplitter()
{
    client->setMinimumSize(kMinClientWidth, kMinClientHeight);
    // The window is not shown yet, so its client area has not been laid out: without this the
    // bar would take its height from the client's default size and stay a stub until the first
    // layout pass.
    if (QLayout* frame = layout())
        frame->activate();
    const layout::PixelRect r = layout::InitialSplitter(
        TreeView1->x(), TreeView1->width(), pctToolBar->y(), pctToolBar->height(), ScaleHeight());
    Splitter[0]->setGeometry(ToRect(r));
}

void frmXMLViewer::Form_Resize()
{
    if (WindowState() == 1)
        return;
    LayoutPassState& state = LayoutPassState::of(*this);
    if (state.running) {
        // Our own resize answered at once: finish this pass, then run it again at the new size.
        state.again = true;
        return;
    }

    {
        FlagScope running(state.running, FlagScope::Clear);
        BusyPointer busy;
        for (int round = 0; round < kMaxRounds; ++round) {
            state.again = false;
            ApplyLayout(*this, state);
            if (!state.again)
                break;
        }
    }

    // Repaint at the new places; a resize queued meanwhile runs its own pass in here.
    if (state.eventRuns < kMaxNestedEventRuns) {
        ++state.eventRuns;
        DoEvents();
        --state.eventRuns;
    }
}

void frmXMLViewer::Splitter_MouseDown(int, int Button, int, float, float)
{
    if (Button == 1)
        mSplitterDragging = true;
}

void frmXMLViewer::Splitter_MouseMove(int Index, int Button, int, float x, float)
{
    if (!mSplitterDragging)
        return;
    SplitterBar* bar = Bar(*this, Index);
    if (!bar || Button != 1)
        return;
    if (!layout::TextToBool(bar->Tag.toStdString())) {
        bar->SetBackColor(vbButtonShadow);
        // Moving the window runs no pass; without this the pointer would be held to where the
        // client stood at the last resize.
        const LayoutPassState& state = LayoutPassState::of(*this);
        if (!state.clipBottomRight.isNull())
            mSplitterClip = ScreenClip(*this, state);
        ClipCursor(&mSplitterClip);
        bar->ZOrder();
        bar->Tag = BoolText(true);
    }
    bar->move(layout::RoundHalfEven(bar->x() + double(x) - 2), bar->y());
}

void frmXMLViewer::Splitter_MouseUp(int Index, int Button, int, float, float)
{
    if (Button != 1)
        return;
    SplitterBar* bar = Bar(*this, Index);
    if (!bar)
        return;
    bar->Tag = BoolText(false);
    mSplitterDragging = false;
    ClipCursor(nullptr);
    bar->SetBackColor(vbButtonFace);
    Form_Resize();
}

QPoint frmXMLViewer::ClientPointToScreen(int x, int y) const
{
    QPoint point(x, y);
    ClientToScreen(client, point);
    return point;
}

#include "Layout.moc"

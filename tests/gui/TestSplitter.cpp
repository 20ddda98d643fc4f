// Dragging the splitter bar with real mouse events: idle, pressed, dragging, and back.

#include "TestLayoutFixture.h"

#include "SystemColors.h"

#include <QCursor>
#include <QWindow>

namespace {

class SplitterDrag : public LayoutFixture
{
protected:
    void SetUp() override
    {
        LayoutFixture::SetUp();
        setClientSize(767, 570);
        ASSERT_EQ(bar()->x(), 185);
        platform->clips.clear();
        platform->mousePointers.clear();
    }

    // Mouse events go to the window as the window system sends them, at a client x; while a
    // button is held they reach the bar wherever the pointer is.
    QPoint at(int clientX) { return w().client->mapTo(&w(), QPoint(clientX, 200)); }
    void press(Qt::MouseButton button, int clientX)
    {
        QTest::mousePress(w().windowHandle(), button, {}, at(clientX));
    }
    void moveTo(int clientX) { QTest::mouseMove(w().windowHandle(), at(clientX)); }
    void release(Qt::MouseButton button, int clientX)
    {
        QTest::mouseRelease(w().windowHandle(), button, {}, at(clientX));
    }

    bool idle() { return !w().mSplitterDragging && bar()->Tag != QStringLiteral("True"); }
};

} // namespace

TEST_F(SplitterDrag, LeftDragMovesTheBarLiveAndLaysOutOnRelease)
{
    const QRect treeBefore = w().TreeView1->geometry();

    press(Qt::LeftButton, 187);
    EXPECT_TRUE(w().mSplitterDragging);
    EXPECT_EQ(bar()->Tag, QStringLiteral("0"));
    EXPECT_EQ(bar()->BackColor(), vbButtonFace);
    EXPECT_TRUE(platform->clips.empty());

    moveTo(120);
    // The pointer stays 2 pixels inside the bar's left edge.
    EXPECT_EQ(bar()->x(), 118);
    EXPECT_EQ(bar()->Tag, QStringLiteral("True"));
    EXPECT_EQ(bar()->BackColor(), vbButtonShadow);
    EXPECT_EQ(w().client->children().last(), bar()); // in front of its siblings
    ASSERT_EQ(platform->clips.size(), 1u);
    EXPECT_EQ(platform->activeClip, clipNow());
    EXPECT_EQ(w().mSplitterClip, clipNow());
    // Only the bar moves during the drag.
    EXPECT_EQ(w().TreeView1->geometry(), treeBefore);
    EXPECT_TRUE(platform->mousePointers.empty());

    moveTo(100);
    EXPECT_EQ(bar()->x(), 98);
    EXPECT_EQ(platform->clips.size(), 1u); // confined once, on the first move

    release(Qt::LeftButton, 100);
    EXPECT_TRUE(idle());
    EXPECT_EQ(bar()->Tag, QStringLiteral("False"));
    EXPECT_EQ(bar()->BackColor(), vbButtonFace);
    EXPECT_FALSE(platform->activeClip);
    ASSERT_FALSE(platform->clips.empty());
    EXPECT_FALSE(platform->clips.back());
    EXPECT_EQ(bar()->x(), 98);
    expectLaidOut();
    EXPECT_EQ(w().TreeView1->width(), 88);
}

TEST_F(SplitterDrag, DragToTheRightEdgeIsPulledBackOnRelease)
{
    press(Qt::LeftButton, 187);
    for (int x : {300, 500, 700, 760})
        moveTo(x);
    EXPECT_EQ(bar()->x(), 758);
    release(Qt::LeftButton, 760);
    EXPECT_EQ(bar()->x(), 767 - (2 * border() + 40));
    expectLaidOut();

    // And back to the left again.
    press(Qt::LeftButton, bar()->x() + 3);
    moveTo(400);
    release(Qt::LeftButton, 400);
    EXPECT_EQ(bar()->x(), 398);
    expectLaidOut();
}

TEST_F(SplitterDrag, PressAndReleaseWithoutMovingStillEndsTheDrag)
{
    // As if a drag had been left half-done: shadow colour, pointer confined, bar moved (and in
    // front) without a layout.
    bar()->SetBackColor(vbButtonShadow);
    ClipCursor(&w().mSplitterClip);
    bar()->move(300, bar()->y());
    bar()->ZOrder();

    press(Qt::LeftButton, 302);
    release(Qt::LeftButton, 302);

    EXPECT_TRUE(idle());
    EXPECT_EQ(bar()->BackColor(), vbButtonFace);
    EXPECT_FALSE(platform->activeClip);
    EXPECT_FALSE(platform->clips.back());
    // The layout pass ran: hourglass and back, and the tree follows the bar.
    ASSERT_FALSE(platform->mousePointers.empty());
    EXPECT_EQ(platform->mousePointers.front(), 11);
    EXPECT_EQ(platform->mousePointers.back(), 0);
    EXPECT_EQ(bar()->x(), 300);
    expectLaidOut();
}

TEST_F(SplitterDrag, RightButtonAndChordedDragsMoveNothing)
{
    const auto before = geometries();

    press(Qt::RightButton, 187);
    EXPECT_FALSE(w().mSplitterDragging);
    moveTo(100);
    release(Qt::RightButton, 100);
    EXPECT_EQ(geometries(), before);
    EXPECT_TRUE(platform->clips.empty());
    EXPECT_TRUE(platform->mousePointers.empty());

    // Left and right held together.
    press(Qt::LeftButton, 187);
    press(Qt::RightButton, 187);
    moveTo(100);
    moveTo(300);
    EXPECT_EQ(geometries(), before);
    EXPECT_EQ(bar()->BackColor(), vbButtonFace);
    EXPECT_TRUE(platform->clips.empty());
    release(Qt::RightButton, 300);
    release(Qt::LeftButton, 300);
    EXPECT_TRUE(idle());
    EXPECT_EQ(geometries(), before);
}

TEST_F(SplitterDrag, ConfinementFollowsAWindowMovedSinceTheLastPass)
{
    w().move(w().pos() + QPoint(37, 23));
    ASSERT_TRUE(QTest::qWaitFor([&] { return w().mSplitterClip != clipNow(); }));

    press(Qt::LeftButton, 187);
    moveTo(150);
    EXPECT_EQ(platform->activeClip, clipNow());
    release(Qt::LeftButton, 150);
}

TEST_F(SplitterDrag, DesktopConfinementHoldsTheDragInsideTheRectangle)
{
    // The desktop's own platform this time: it clamps the pointer instead of recording.
    Platform::install(nullptr);
    press(Qt::LeftButton, 187);
    moveTo(300);
    moveTo(900); // far beyond the right edge of the client
    const QPoint pointer = QCursor::pos();
    const int barWhileClamped = bar()->x();
    moveTo(-50); // and beyond the left one
    const int barAtLeft = bar()->x();
    release(Qt::LeftButton, -50);
    Platform::install(platform.get());

    // The rectangle's right and bottom edges are outside it, as on the desktop.
    EXPECT_EQ(pointer.x(), w().client->mapToGlobal(QPoint(747, 0)).x() - 1);
    EXPECT_EQ(barWhileClamped, 746 - 2);
    EXPECT_EQ(barAtLeft, 20 - 2);
    expectLaidOut();
}

TEST_F(SplitterDrag, MovesWithoutAPressDoNothing)
{
    const auto before = geometries();
    Q_EMIT bar()->MouseMove(0, 1, 0, 50.0f, 10.0f); // a move reported with the button down
    moveTo(100);
    EXPECT_EQ(geometries(), before);
    EXPECT_TRUE(platform->clips.empty());
}

// The layout pass on the real window: every resize places the tree, the bar and the panels.

#include "TestLayoutFixture.h"

#include "LayoutGeometry.h"

#include <QGroupBox>

using layout::kTwipsPerPixel;

TEST_F(LayoutFixture, WorkedExampleAtTheInitialClientSize)
{
    setClientSize(767, 570);
    // At 767 by 570 the tree ends at 11 + 549 = 560, ten pixels above the client's bottom. The
    // panels start at 191, the bar's right edge (185 + 6), and are 767 - 191 = 576 wide, so they
    // reach the right edge.
    EXPECT_EQ(w().TreeView1->geometry(), QRect(2, 11, 175, 549)); // 2.5 lands on 2
    EXPECT_EQ(bar()->geometry(), QRect(185, 13, 6, 545));
    EXPECT_EQ(w().fraProperties->geometry(), QRect(191, 11, 576, 549));
    // The text box takes exactly the property frame's rectangle; the two panels share one place.
    EXPECT_EQ(w().txtText->geometry(), QRect(191, 11, 576, 549));
    EXPECT_EQ(w().pctToolBar->width(), 767);

    w().Form_Resize();
    const QPoint near = w().client->mapToGlobal(QPoint(20, 20));
    const QPoint far = w().client->mapToGlobal(QPoint(747, 538));
    // mSplitterClip is the client rectangle from (20, 20) to (747, 538), mapped to screen
    // coordinates.
    EXPECT_EQ(w().mSplitterClip, (RECT{near.x(), near.y(), far.x(), far.y()}));
    EXPECT_EQ(w().ClientPointToScreen(747, 538), far);
}

TEST_F(LayoutFixture, EveryPassShowsTheHourglassAndLeavesTheDefaultPointer)
{
    setClientSize(767, 570);
    platform->mousePointers.clear();
    w().Form_Resize();
    ASSERT_GE(platform->mousePointers.size(), 2u);
    // Within one pass the first pointer set is 11 and the last is 0, so the pass leaves no other
    // pointer behind.
    EXPECT_EQ(platform->mousePointers.front(), 11);
    EXPECT_EQ(platform->mousePointers.back(), 0);
    EXPECT_EQ(platform->mousePointer(), 0);
}

TEST_F(LayoutFixture, TableOfSizes)
{
    struct Case
    {
        int width, height;
        int barLeft; // -1: pulled back to ScaleWidth - (2 * border + 40)
    };
    // The 900 by 700 case follows the 150 by 150 one on purpose: it checks that widening does not
    // move a pulled-back bar.
    for (const Case& c :
         {Case{767, 570, 185}, Case{1000, 300, 185}, Case{300, 200, 185}, Case{213, 400, 185},
          Case{210, 400, -1}, Case{150, 150, -1}, Case{900, 700, -2}}) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
        setClientSize(c.width, c.height);
        const int sw = w().ScaleWidth();
        ASSERT_EQ(sw, c.width);
        ASSERT_EQ(w().ScaleHeight(), c.height);
        // -2: wherever the last case left it (the bar is not moved back by widening).
        if (c.barLeft == -1) {
            EXPECT_EQ(bar()->x(), sw - (2 * border() + 40));
        } else if (c.barLeft >= 0) {
            EXPECT_EQ(bar()->x(), c.barLeft);
        }
        // At every size at least 12 pixels stay between the bar's right edge and ScaleWidth - 10.
        EXPECT_GE(sw - 10 - (bar()->x() + bar()->width()), 12);
        expectLaidOut();
    }
}

TEST_F(LayoutFixture, APassAtAnUnchangedSizeChangesNothing)
{
    for (QSize size : {QSize(767, 570), QSize(210, 400)}) {
        setClientSize(size.width(), size.height());
        const QRect frame = w().frameGeometry();
        const auto before = geometries();
        // A second pass at the same size must move neither the frame nor any child, at a normal
        // and at a narrow size.
        w().Form_Resize();
        settle();
        EXPECT_EQ(w().frameGeometry(), frame);
        EXPECT_EQ(geometries(), before);
    }
}

TEST_F(LayoutFixture, ShortWindowIsResetTo2000Twips)
{
    setClientSize(767, 570);
    // 99 pixels = 1485 twips: below 1500.
    resizeOuterHeight(99);
    // 2000 twips at 15 twips a pixel is 133 pixels, since the division drops the fraction.
    EXPECT_EQ(w().frameGeometry().height() * kTwipsPerPixel, 133 * kTwipsPerPixel); // 2000 twips
    expectLaidOut();

    // Exactly 1500 twips is left alone.
    resizeOuterHeight(100);
    // 100 pixels is exactly 1500 twips, which is not below the limit.
    EXPECT_EQ(w().frameGeometry().height(), 100);
    expectLaidOut();
}

TEST_F(LayoutFixture, NormalWindowEndsTenPixelsBelowTheTree)
{
    setClientSize(640, 480);
    const QRect tree = w().TreeView1->geometry();
    EXPECT_EQ(w().ScaleHeight(), tree.top() + tree.height() + 10);
}

TEST_F(LayoutFixture, MinimisedWindowIsLeftAlone)
{
    setClientSize(767, 570);
    const auto before = geometries();
    platform->mousePointers.clear();
    w().showMinimized();
    settle();
    ASSERT_EQ(w().WindowState(), 1);
    w().Form_Resize();
    // Without a pointer change the pass returned before any placing.
    EXPECT_TRUE(platform->mousePointers.empty());
    EXPECT_EQ(geometries(), before);
}

TEST_F(LayoutFixture, MaximisedWindowIsNotFittedToTheTree)
{
    setClientSize(400, 300);
    w().showMaximized();
    ASSERT_TRUE(QTest::qWaitFor([&] { return w().WindowState() == 2; }));
    settle();
    const QSize maximised = w().client->size();
    ASSERT_GT(maximised.width(), 400);
    expectLaidOut();
    w().Form_Resize();
    settle();
    // Maximised, the pass keeps the client size instead of fitting the height to the tree.
    EXPECT_EQ(w().client->size(), maximised);
    EXPECT_EQ(w().WindowState(), 2);
}

// Form_Load places the bar before the window is shown and before any layout pass: it already
// spans the client area then, instead of being a stub until the first pass.
TEST_F(LayoutFixture, BarHasItsWorkingHeightBeforeTheFirstPass)
{
    frmXMLViewer fresh;
    fresh.Form_Load(QString());
    ASSERT_FALSE(fresh.isVisible());
    EXPECT_GT(fresh.ScaleHeight(), 500);
    // Before any pass the bar is ScaleHeight - 20 tall, at the same place the pass later uses.
    EXPECT_EQ(fresh.Splitter[0]->geometry(), QRect(185, 13, 6, fresh.ScaleHeight() - 20));
}

// The layout pass's arithmetic, driven with window sizes.

#include "LayoutGeometry.h"

#include <gtest/gtest.h>

#include <string>

using namespace layout;

namespace {

// A window whose frame is 4 pixels on each side, with 50 pixels of title and menu bar above the
// client area; the bar at its initial place, the tool strip 1 pixel high at the top.
constexpr int kFrameSide = 4;
constexpr int kChromeHeight = 54;

LayoutInput Window(int clientWidth, int clientHeight, int state = 0, int splitterLeft = 185)
{
    LayoutInput in;
    in.windowState = state;
    in.scaleWidth = clientWidth;
    in.scaleHeight = clientHeight;
    in.outerWidth = (clientWidth + 2 * kFrameSide) * kTwipsPerPixel;
    in.outerHeight = (clientHeight + kChromeHeight) * kTwipsPerPixel;
    in.splitterLeft = splitterLeft;
    in.splitterTop = 13;
    in.splitterWidth = 6;
    in.toolBarTop = 0;
    in.toolBarHeight = 1;
    return in;
}

} // namespace

TEST(LayoutGeometry, RoundingIsHalfToEvenAndDivisionTruncatesTowardZero)
{
    struct Case
    {
        double value;
        int rounded;
    };
    for (const Case& c : {Case{2.5, 2}, Case{3.5, 4}, Case{-2.5, -2}, Case{-3.5, -4},
                          Case{2.4999, 2}, Case{2.5001, 3}, Case{0.5, 0}, Case{1.5, 2}})
        EXPECT_EQ(RoundHalfEven(c.value), c.rounded) << c.value;

    struct DivCase
    {
        double a;
        double b;
        int quotient;
    };
    for (const DivCase& c : {DivCase{11505, 15, 767}, DivCase{11519, 15, 767}, DivCase{7, 2, 3},
                             DivCase{-7, 2, -3},                      // toward zero, not floor
                             DivCase{7.5, 2, 4}, DivCase{6.5, 2, 3},  // operands rounded first
                             DivCase{9, 2.5, 4}, DivCase{5, 0.4, 0}}) // 2.5 -> 2; 0.4 -> 0
        EXPECT_EQ(IntDiv(c.a, c.b), c.quotient) << c.a << " \\ " << c.b;
}

TEST(LayoutGeometry, TagReadsLikeTextToBoolean)
{
    for (const char* text : {"True", "true", " TRUE ", "-1", "1", "2.5"})
        EXPECT_TRUE(TextToBool(text)) << text;
    for (const char* text : {"0", "False", "false", "", "0.0", "yes", "1x"})
        EXPECT_FALSE(TextToBool(text)) << text;
}

TEST(LayoutGeometry, WorkedExampleAtTheInitialClientSize)
{
    const LayoutResult r = ComputeLayout(Window(767, 570));
    ASSERT_FALSE(r.minimised);
    EXPECT_EQ(r.border, kFrameSide);
    // The tree's 2.5 lands on 2: rounded half to even like every other fraction of the pass.
    EXPECT_EQ(RoundHalfEven(kTreeLeft), 2);
    EXPECT_EQ(r.tree, (PixelRect{2, 11, 175, 549}));
    EXPECT_EQ(r.splitter, (PixelRect{185, 13, 6, 545}));
    EXPECT_EQ(r.panels, (PixelRect{191, 11, 576, 549}));
    EXPECT_EQ(r.clipTopLeft, (PixelPoint{20, 20}));
    EXPECT_EQ(r.clipBottomRight, (PixelPoint{747, 538}));
    EXPECT_EQ(r.toolBarWidth, 767);
    EXPECT_FALSE(r.resetOuterHeight);
    // The client already ends 10 pixels below the tree: the fitted height is the current one.
    ASSERT_TRUE(r.fittedOuterHeight);
    EXPECT_EQ(*r.fittedOuterHeight, (570 + kChromeHeight) * kTwipsPerPixel);
}

TEST(LayoutGeometry, TableOfWindows)
{
    struct Case
    {
        const char* name;
        LayoutInput in;
        PixelRect tree, splitter, panels;
        PixelPoint clipFar;
    };
    const Case cases[] = {
        // 300 - 10 - 191 = 99: plenty of room, the bar stays.
        {"narrow but roomy",
         Window(300, 400),
         {2, 11, 175, 379},
         {185, 13, 6, 375},
         {191, 11, 109, 379},
         {280, 368}},
        // 210 - 10 - 191 = 9 < 12: pulled back to 210 - (2 * 4 + 40).
        {"narrow pulls bar back",
         Window(210, 400),
         {2, 11, 152, 379},
         {162, 13, 6, 375},
         {168, 11, 42, 379},
         {190, 368}},
        // 213 - 10 - 191 = 12: exactly enough room, the bar stays.
        {"room of exactly 12",
         Window(213, 400),
         {2, 11, 175, 379},
         {185, 13, 6, 375},
         {191, 11, 22, 379},
         {193, 368}},
        // After a drag to the right edge the pass pulls the bar back as well.
        {"dragged too far right",
         Window(767, 570, 0, 740),
         {2, 11, 709, 549},
         {719, 13, 6, 545},
         {725, 11, 42, 549},
         {747, 538}},
        {"dragged left",
         Window(767, 570, 0, 60),
         {2, 11, 50, 549},
         {60, 13, 6, 545},
         {66, 11, 701, 549},
         {747, 538}},
        {"maximised",
         Window(1920, 1000, 2),
         {2, 11, 175, 979},
         {185, 13, 6, 975},
         {191, 11, 1729, 979},
         {1900, 968}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const LayoutResult r = ComputeLayout(c.in);
        EXPECT_EQ(r.tree, c.tree);
        EXPECT_EQ(r.splitter, c.splitter);
        EXPECT_EQ(r.panels, c.panels);
        EXPECT_EQ(r.clipTopLeft, (PixelPoint{20, 20}));
        EXPECT_EQ(r.clipBottomRight, c.clipFar);
        EXPECT_EQ(r.toolBarWidth, c.in.scaleWidth);
        // The panel rectangle starts right of the bar and reaches the client's right edge.
        EXPECT_EQ(r.panels.left, r.splitter.left + r.splitter.width);
        EXPECT_EQ(r.panels.left + r.panels.width, c.in.scaleWidth);
    }
}

TEST(LayoutGeometry, PullBackUsesTheFrameWidth)
{
    LayoutInput in = Window(210, 400);
    in.outerWidth = (210 + 2 * 9) * kTwipsPerPixel + 14; // 9-pixel frame, a few twips over
    const LayoutResult r = ComputeLayout(in);
    EXPECT_EQ(r.border, 9);
    EXPECT_EQ(r.splitter.left, 210 - (2 * 9 + 40));

    in.outerWidth = 211 * kTwipsPerPixel; // odd difference: (211 - 210) \ 2 = 0
    EXPECT_EQ(ComputeLayout(in).border, 0);
}

TEST(LayoutGeometry, ShortWindowIsResetTo2000Twips)
{
    // 1485 twips outer (99 pixels): below 1500, reset to 2000 (not 1500).
    LayoutInput in = Window(767, 45);
    ASSERT_EQ(in.outerHeight, 1485);
    LayoutResult r = ComputeLayout(in);
    ASSERT_TRUE(r.resetOuterHeight);
    EXPECT_EQ(*r.resetOuterHeight, 2000);
    // The rest of the pass works on the client of the 133-pixel window it asked for.
    EXPECT_EQ(r.scaleHeight, 133 - kChromeHeight);
    EXPECT_EQ(r.tree.height, 133 - kChromeHeight - 21);
    EXPECT_EQ(*r.fittedOuterHeight, 133 * kTwipsPerPixel);

    // Exactly 1500 twips, and anything taller, is left alone.
    for (int clientHeight : {46, 47, 300}) {
        in = Window(767, clientHeight);
        r = ComputeLayout(in);
        EXPECT_FALSE(r.resetOuterHeight) << in.outerHeight;
        EXPECT_EQ(*r.fittedOuterHeight, in.outerHeight);
    }
}

TEST(LayoutGeometry, OnlyTheNormalStateFitsTheHeight)
{
    EXPECT_TRUE(ComputeLayout(Window(767, 570, 0)).fittedOuterHeight);
    EXPECT_FALSE(ComputeLayout(Window(767, 570, 2)).fittedOuterHeight);

    const LayoutResult minimised = ComputeLayout(Window(767, 570, 1));
    EXPECT_TRUE(minimised.minimised);
    EXPECT_FALSE(minimised.resetOuterHeight);
    EXPECT_FALSE(minimised.fittedOuterHeight);
}

TEST(LayoutGeometry, APassAtItsOwnResultChangesNothing)
{
    for (const LayoutInput& start :
         {Window(210, 400), Window(767, 45), Window(767, 570, 0, 740), Window(120, 80, 0, 185)}) {
        LayoutResult first = ComputeLayout(start);
        LayoutInput again = start;
        again.splitterLeft = first.splitter.left;
        const double outer = first.fittedOuterHeight.value_or(start.outerHeight);
        again.scaleHeight += static_cast<int>((outer - start.outerHeight) / kTwipsPerPixel);
        again.outerHeight = outer;
        const LayoutResult second = ComputeLayout(again);
        SCOPED_TRACE(std::to_string(start.scaleWidth) + " x " + std::to_string(start.scaleHeight));
        EXPECT_FALSE(second.resetOuterHeight);
        EXPECT_EQ(second.fittedOuterHeight, again.outerHeight);
        EXPECT_EQ(second.splitter, first.splitter);
        EXPECT_EQ(second.tree, first.tree);
        EXPECT_EQ(second.panels, first.panels);
    }
}

TEST(LayoutGeometry, TinyClientKeepsSizesNonNegative)
{
    for (const LayoutInput& in : {Window(10, 5), Window(0, 0), Window(30, 15, 2)}) {
        const LayoutResult r = ComputeLayout(in);
        for (const PixelRect& rect : {r.tree, r.splitter, r.panels}) {
            EXPECT_GE(rect.width, 0);
            EXPECT_GE(rect.height, 0);
        }
        EXPECT_GE(r.splitter.left, 0);
        EXPECT_GE(r.clipBottomRight.x, r.clipTopLeft.x);
        EXPECT_GE(r.clipBottomRight.y, r.clipTopLeft.y);
    }
}

TEST(LayoutGeometry, InitialSplitterFollowsTheTreesFixedGeometry)
{
    // Tree at 0 with width 2775 twips (185 pixels), tool strip 1 pixel at the top.
    EXPECT_EQ(InitialSplitter(0, 185, 0, 1, 570), (PixelRect{185, 13, 6, 550}));
    EXPECT_EQ(InitialSplitter(0, 185, 0, 1, 10).height, 0);
}

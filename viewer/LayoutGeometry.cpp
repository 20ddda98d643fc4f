#include "LayoutGeometry.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

namespace layout {

namespace {

constexpr double kShortestOuterHeight = 1500; // twips
constexpr double kResetOuterHeight = 2000;    // twips
constexpr int kGap = 10;
constexpr int kMargin = 20;
constexpr int kRoomRightOfBar = 12;
constexpr int kPullBack = 40;
constexpr int kBarShorterThanTree = 4;
constexpr int kBarBelowTree = 2;

bool EqualsIgnoringCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x))
                      == std::tolower(static_cast<unsigned char>(y));
           });
}

} // namespace

std::int32_t RoundHalfEven(double value)
{
    if (std::isnan(value))
        return 0;
    // nearbyint follows the default rounding mode, which is to nearest with ties to even.
    const double r = std::nearbyint(value);
    constexpr double lo = std::numeric_limits<std::int32_t>::min();
    constexpr double hi = std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(std::clamp(r, lo, hi));
}

std::int32_t IntDiv(double a, double b)
{
    const std::int32_t divisor = RoundHalfEven(b);
    if (divisor == 0)
        return 0;
    // C++ integer division already truncates toward zero.
    return static_cast<std::int32_t>(static_cast<std::int64_t>(RoundHalfEven(a)) / divisor);
}

bool TextToBool(std::string_view text)
{
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    if (EqualsIgnoringCase(text, "true"))
        return true;
    if (EqualsIgnoringCase(text, "false"))
        return false;
    double number = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (ec != std::errc() || end != text.data() + text.size())
        return false;
    return number != 0;
}

LayoutResult ComputeLayout(const LayoutInput& in)
{
    LayoutResult r;
    if (in.windowState == 1) {
        r.minimised = true;
        return r;
    }

    double outerHeight = in.outerHeight;
    int scaleHeight = in.scaleHeight;
    if (outerHeight < kShortestOuterHeight) {
        r.resetOuterHeight = kResetOuterHeight;
        // The frame and menu bar keep their size, so the client grows by what the window grows;
        // the rest of the pass works on the size the window is about to have.
        scaleHeight += IntDiv(kResetOuterHeight, in.twipsPerPixelY)
                       - IntDiv(outerHeight, in.twipsPerPixelY);
        outerHeight = kResetOuterHeight;
    }
    r.scaleHeight = scaleHeight;

    r.border = IntDiv(IntDiv(in.outerWidth, in.twipsPerPixelX) - in.scaleWidth, 2);

    int splitterLeft = in.splitterLeft;
    if (in.scaleWidth - kGap - (splitterLeft + in.splitterWidth) < kRoomRightOfBar)
        splitterLeft = in.scaleWidth - (r.border * 2 + kPullBack);
    // Off the left edge the bar could never be grabbed again.
    splitterLeft = std::max(0, splitterLeft);

    const int panelTop = in.toolBarHeight + in.toolBarTop + kGap;
    const int treeHeight = std::max(0, scaleHeight - kMargin - in.toolBarHeight);
    r.tree = {RoundHalfEven(kTreeLeft), panelTop, std::max(0, splitterLeft - kGap), treeHeight};

    if (in.windowState == 0) {
        r.fittedOuterHeight = static_cast<double>(IntDiv(outerHeight, in.twipsPerPixelY)
                                                  - scaleHeight
                                                  + (r.tree.height + r.tree.top + kGap))
                              * in.twipsPerPixelY;
    }

    r.splitter = {splitterLeft, in.splitterTop, in.splitterWidth,
                  std::max(0, treeHeight - kBarShorterThanTree)};
    r.panels = {splitterLeft + in.splitterWidth, panelTop,
                std::max(0, in.scaleWidth - splitterLeft - in.splitterWidth), treeHeight};

    r.clipTopLeft = {kMargin, kMargin};
    // On a tiny window the far corner would lie above or left of the near one.
    r.clipBottomRight = {std::max(kMargin, in.scaleWidth - kMargin),
                         std::max(kMargin, r.splitter.top + r.splitter.height - kMargin)};

    r.toolBarWidth = std::max(0, in.scaleWidth);
    return r;
}

PixelRect InitialSplitter(int treeLeft, int treeWidth, int toolBarTop, int toolBarHeight,
                          int scaleHeight)
{
    return {treeLeft + treeWidth, toolBarHeight + toolBarTop + kGap + kBarBelowTree, 6,
            std::max(0, scaleHeight - kMargin)};
}

} // namespace layout

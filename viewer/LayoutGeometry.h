#pragma once

// The arithmetic of the main window's layout pass, free of any widget, so that it can be driven
// with a table of window sizes. Client positions and sizes are pixels; the window's outer size
// is twips, as the window reports it.

#include <cstdint>
#include <optional>
#include <string_view>

namespace layout {

inline constexpr int kTwipsPerPixel = 15; // 96 dots per inch

// Nearest whole number, halves to even (2.5 -> 2, 3.5 -> 4).
std::int32_t RoundHalfEven(double value);
// a \ b: both operands rounded half to even, then divided with the quotient truncated toward
// zero. b must not round to zero.
std::int32_t IntDiv(double a, double b);
// The usual text-to-boolean reading of a control's Tag: "0", "False" -> false; "True", any
// other number -> true; anything else reads as false.
bool TextToBool(std::string_view text);

struct PixelRect
{
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;
    bool operator==(const PixelRect&) const = default;
};

struct PixelPoint
{
    int x = 0;
    int y = 0;
    bool operator==(const PixelPoint&) const = default;
};

struct LayoutInput
{
    int windowState = 0;    // 0 normal, 1 minimised, 2 maximised
    double outerWidth = 0;  // twips
    double outerHeight = 0; // twips
    int scaleWidth = 0;     // client pixels
    int scaleHeight = 0;    // client pixels
    int twipsPerPixelX = kTwipsPerPixel;
    int twipsPerPixelY = kTwipsPerPixel;
    int splitterLeft = 0;
    int splitterTop = 0;
    int splitterWidth = 6;
    int toolBarTop = 0;
    int toolBarHeight = 1;
};

struct LayoutResult
{
    bool minimised = false;                  // nothing below applies
    std::optional<double> resetOuterHeight;  // the window was too short: new outer height, twips
    std::optional<double> fittedOuterHeight; // outer height fitted to the tree, twips
    int border = 0;                          // one side of the window frame, pixels
    int scaleHeight = 0;                     // client height the rest was computed for
    PixelRect tree;
    PixelRect splitter;
    PixelRect panels;       // fraProperties and txtText alike
    PixelPoint clipTopLeft; // client pixels, before conversion to the screen
    PixelPoint clipBottomRight;
    int toolBarWidth = 0;
};

// The tree's left edge is 10 / 4 = 2.5 pixels; widgets have whole pixels, and the pass rounds
// it like every other fraction, half to even, so the tree stands at 2.
inline constexpr double kTreeLeft = 10.0 / 4;

// One layout pass for the window as described by in. Widths and heights never go below zero,
// however small the client area.
LayoutResult ComputeLayout(const LayoutInput& in);

// Where the splitter bar goes when the window loads, before the first pass: right of the tree
// at its fixed left and width (pixels).
PixelRect InitialSplitter(int treeLeft, int treeWidth, int toolBarTop, int toolBarHeight,
                          int scaleHeight);

} // namespace layout

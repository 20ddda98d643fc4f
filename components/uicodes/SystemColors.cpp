/*
 * Turns a colour value into a QColor. A value with the top bit set names a system colour, looked
 * up in the application's current palette. Any other value is read as blue-green-red bytes.
 */
#include "SystemColors.h"

#include <QApplication>
#include <QPalette>

// The low byte is red: 0x0000FF80 gives red 0x80, green 0xFF and blue 0.
QColor ColorFromOle(std::uint32_t value)
{
    // The palette is read on each call, so palette changes show up the next time a colour is asked
    // for.
    if (value & 0x80000000u) {
        const QPalette pal = QApplication::palette();
        switch (value) {
        case vbInactiveTitleBar:
            // No title-bar colour in Qt: the inactive selection is the closest, a quiet grey.
            return pal.color(QPalette::Inactive, QPalette::Mid);
        case vbWindowBackground:
            return pal.color(QPalette::Active, QPalette::Base);
        case vbButtonFace:
            return pal.color(QPalette::Active, QPalette::Button);
        case vbButtonShadow:
            return pal.color(QPalette::Active, QPalette::Dark);
        // Any other system colour falls back to the active Window colour.
        default:
            return pal.color(QPalette::Active, QPalette::Window);
        }
    }
    // 0x00BBGGRR
    return QColor(int(value & 0xFF), int((value >> 8) & 0xFF), int((value >> 16) & 0xFF));
}

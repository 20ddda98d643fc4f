#pragma once

// Pictures compiled into the program.

#include <QCursor>
#include <QIcon>
#include <QPixmap>

namespace Resources {
// Angle brackets beside three wire-frame cubes, 32 x 32.
QIcon AppIcon();
// "Node", "NodeSelected", "Text" or "TextSelected", 32 x 32.
QPixmap TreeImage(const QString& key);
// The same picture for any screen scale: 32 pixels, and 64 drawn for doubled screens.
QIcon TreeIcon(const QString& key);
// A short vertical bar with arrows left and right; hot spot (15, 12).
QCursor SplitterCursor();
} // namespace Resources

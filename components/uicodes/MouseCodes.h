#pragma once

// Mouse buttons and shift keys as the controls' events report them: buttons 1 left, 2 right,
// 4 middle; shift 1 Shift, 2 Ctrl, 4 Alt.

#include <Qt>

inline int MouseButtonCodes(Qt::MouseButtons buttons)
{
    return (buttons & Qt::LeftButton ? 1 : 0) | (buttons & Qt::RightButton ? 2 : 0)
           | (buttons & Qt::MiddleButton ? 4 : 0);
}

// 0 for any other button.
inline int MouseButtonCode(Qt::MouseButton button)
{
    return MouseButtonCodes(button);
}

inline int ShiftKeyCodes(Qt::KeyboardModifiers modifiers)
{
    return (modifiers & Qt::ShiftModifier ? 1 : 0) | (modifiers & Qt::ControlModifier ? 2 : 0)
           | (modifiers & Qt::AltModifier ? 4 : 0);
}

#pragma once

// System colours named as 0x80000000 + n, and 24-bit colours in blue-green-red byte order.

#include <QColor>

#include <cstdint>

inline constexpr std::uint32_t vbInactiveTitleBar = 0x80000003;
inline constexpr std::uint32_t vbWindowBackground = 0x80000005;
inline constexpr std::uint32_t vbButtonFace = 0x8000000F;
inline constexpr std::uint32_t vbButtonShadow = 0x80000010;

// The colour for a system-colour value or a blue-green-red value.
QColor ColorFromOle(std::uint32_t value);

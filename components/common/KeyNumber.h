#pragma once

// Keys as text: the document and the tree write a key as its decimal number.

#include <cstdint>
#include <optional>
#include <string_view>

namespace keys {

// The number digits spell the one way keys are written: decimal digits only, no sign, no
// leading zero (but "0" itself), at most max; nothing for any other text. Char is char for the
// document's texts and char16_t for the tree's.
template<typename Char>
constexpr std::optional<std::uint32_t> parseKeyNumber(std::basic_string_view<Char> digits,
                                                      std::uint32_t max)
{
    // Ten digits hold every 32-bit number; more would overflow the sum below.
    if (digits.empty() || digits.size() > 10 || (digits[0] == Char('0') && digits.size() > 1))
        return std::nullopt;
    std::uint64_t value = 0;
    for (const Char c : digits) {
        if (c < Char('0') || c > Char('9'))
            return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - Char('0'));
    }
    if (value > max)
        return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

} // namespace keys

// Key numbers as text: one spelling per number, in the document's UTF-8 and the tree's UTF-16.

#include "KeyNumber.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace {

struct KeyText
{
    const char* text;
    std::uint32_t max;
    std::optional<std::uint32_t> number;
};

const KeyText kCases[] = {
    {"0", 10, 0u},
    {"7", 10, 7u},
    {"10", 10, 10u},
    {"11", 10, std::nullopt}, // above max
    {"2147483647", 2147483647u, 2147483647u},
    {"2147483648", 2147483647u, std::nullopt},
    {"4294967294", 0xFFFFFFFEu, 0xFFFFFFFEu},
    {"4294967295", 0xFFFFFFFEu, std::nullopt},
    {"4294967296", 0xFFFFFFFFu, std::nullopt},  // past 32 bits
    {"9999999999", 0xFFFFFFFFu, std::nullopt},  // ten digits, past 32 bits
    {"10000000000", 0xFFFFFFFFu, std::nullopt}, // eleven digits
    {"", 10, std::nullopt},
    {"00", 10, std::nullopt},
    {"07", 10, std::nullopt},
    {"-1", 10, std::nullopt},
    {"+1", 10, std::nullopt},
    {" 1", 10, std::nullopt},
    {"1 ", 10, std::nullopt},
    {"1a", 10, std::nullopt},
    {"k1", 10, std::nullopt},
    {"/", 10, std::nullopt}, // the characters either side of the digits
    {":", 10, std::nullopt},
};

TEST(KeyNumber, OneSpellingPerNumberInBothCharacterTypes)
{
    for (const KeyText& c : kCases) {
        const std::string text(c.text);
        EXPECT_EQ(keys::parseKeyNumber(std::string_view(text), c.max), c.number) << text;
        const std::u16string wide(text.begin(), text.end());
        EXPECT_EQ(keys::parseKeyNumber(std::u16string_view(wide), c.max), c.number) << text;
    }
}

TEST(KeyNumber, DigitsOfOtherScriptsAreNotKeys)
{
    // Arabic-Indic one, fullwidth one, and a character whose low byte is '1'.
    for (const char16_t c : {u'\u0661', u'\uFF11', u'\u0131'}) {
        const std::u16string text{u'1', c};
        EXPECT_EQ(keys::parseKeyNumber(std::u16string_view(text), 0xFFFFFFFFu), std::nullopt);
    }
}

} // namespace

#pragma once

// A new text for a segment, handed out as UTF-8 in blocks with "\r\n" and "\r" read as "\n",
// so that it can be compared with the old text and stored in one pass, without a copy of the
// whole. Private to the component.

#include <cstddef>
#include <string_view>

namespace xmldoc {

// The length of the common start of a and b, n bytes each at most.
std::size_t commonStart(const char* a, const char* b, std::size_t n);

class TextFeed
{
public:
    // Valid UTF-8.
    static TextFeed fromUtf8(std::string_view text);
    // UTF-16; an unpaired surrogate reads as '?', as Qt's conversion to UTF-8 gives it.
    static TextFeed fromUtf16(std::u16string_view text);

    // Writes the next part into out (room for at least 4 bytes); 0 at the end.
    std::size_t next(char* out, std::size_t room);
    // The same, comparing the part with old (oldLength bytes) on the way, while both are read
    // anyway: same gets the length of their common start.
    std::size_t next(char* out, std::size_t room, const char* old, std::size_t oldLength,
                     std::size_t& same);
    // How many last bytes of the whole text, as next() writes it, equal the last bytes of old
    // (oldLength bytes); read from the end without moving on, stopping early at a CR.
    std::size_t commonEnd(const char* old, std::size_t oldLength) const;
    // At most this many bytes in all.
    std::size_t bound() const { return m_utf16 ? 3 * m_wide.size() : m_narrow.size(); }
    // A CR was read so far (the stored text then differs from the one given).
    bool sawCarriageReturn() const { return m_sawCr; }

private:
    std::size_t nextUtf8(char* out, std::size_t room);
    std::size_t nextUtf16(char* out, std::size_t room, const char* old, std::size_t oldLength,
                          std::size_t& same);

    bool m_utf16 = false;
    std::string_view m_narrow;
    std::u16string_view m_wide;
    std::size_t m_pos = 0;
    bool m_sawCr = false;
};

} // namespace xmldoc

/*
 * Keeps a sorted array of the offsets where lines start in a flat UTF-16 text, along with a lazily
 * built prefix count of how many pieces come before each line. reset scans the whole text, while
 * replace patches only the starts that an edit touches. Both mark the piece counts stale, and
 * countPieces rebuilds them on the next piece query. Every cut is recomputed from the characters
 * just before its nominal place, so piece and pieceOf never scan a line from its start.
 */
#include "TextLines.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

bool IsSpace(char16_t c)
{
    return c == u' ' || c == u'\t' || c == 0x3000;
}

bool IsHighSurrogate(char16_t c)
{
    return c >= 0xD800 && c < 0xDC00;
}

} // namespace

void TextLines::reset(std::u16string_view text)
{
    m_starts.assign(1, 0);
    const char16_t* data = text.data();
    const auto size = static_cast<std::ptrdiff_t>(text.size());
    std::ptrdiff_t i = 0;
    // Four characters at a time: a line feed is a zero lane of the block XORed with line feeds.
    constexpr std::uint64_t kFeeds = 0x000A000A000A000AULL, kLow = 0x0001000100010001ULL,
                            kHigh = 0x8000800080008000ULL;
    for (; i + 4 <= size; i += 4) {
        std::uint64_t block;
        std::memcpy(&block, data + i, sizeof block);
        const std::uint64_t x = block ^ kFeeds;
        // The test is zero when no 16-bit lane is zero, that is, when none of the four characters
        // is a line feed, so most blocks are skipped. Otherwise the four characters are checked
        // one by one to find which ones are.
        if (((x - kLow) & ~x & kHigh) == 0)
            continue;
        for (std::ptrdiff_t j = i; j < i + 4; ++j)
            if (data[j] == u'\n')
                m_starts.push_back(j + 1);
    }
    // The last zero to three characters, which do not fill a block.
    for (; i < size; ++i)
        if (data[i] == u'\n')
            m_starts.push_back(i + 1);
    m_length = size;
    m_piecesValid = false;
}

void TextLines::replace(std::u16string_view text, std::ptrdiff_t from, std::ptrdiff_t removed,
                        std::ptrdiff_t added)
{
    // The starts after a removed line end go; later ones move by the difference.
    auto first = std::upper_bound(m_starts.begin(), m_starts.end(), from);
    // Example: in "ab\ncd\nef" (starts 0,3,6), replacing "b\nc" at 1 with "X" erases start 3 and
    // shifts 6 to 4, giving starts 0,4 for "aXd\nef". The shift runs before erase, because erase
    // would invalidate last.
    auto last = std::upper_bound(first, m_starts.end(), from + removed);
    const std::ptrdiff_t delta = added - removed;
    for (auto it = last; it != m_starts.end(); ++it)
        *it += delta;
    first = m_starts.erase(first, last);
    std::vector<std::ptrdiff_t> inserted;
    for (std::ptrdiff_t i = from; i < from + added; ++i)
        if (text[static_cast<std::size_t>(i)] == u'\n')
            inserted.push_back(i + 1);
    m_starts.insert(first, inserted.begin(), inserted.end());
    m_length = static_cast<std::ptrdiff_t>(text.size());
    m_piecesValid = false;
}

TextLines::Range TextLines::line(std::u16string_view, std::ptrdiff_t index) const
{
    const auto i = static_cast<std::size_t>(index);
    const std::ptrdiff_t begin = m_starts[i];
    // A line's end sits one before the next line's start, so the "\n" is excluded; the last line
    // ends at the text's length.
    const std::ptrdiff_t end = i + 1 < m_starts.size() ? m_starts[i + 1] - 1 : m_length;
    return {begin, end};
}

std::ptrdiff_t TextLines::lineOf(std::ptrdiff_t position) const
{
    // The last start at or before position; since a line's "\n" comes before the next start, it
    // belongs to the line it ends.
    const auto after = std::upper_bound(m_starts.begin(), m_starts.end(), position);
    return static_cast<std::ptrdiff_t>(after - m_starts.begin()) - 1;
}

std::ptrdiff_t TextLines::piecesIn(std::ptrdiff_t length)
{
    // An empty line still counts as one piece. For example, 2048 characters make 1 piece, 2049
    // make 2 and 5000 make 3.
    return length <= kPieceSize ? 1 : (length + kPieceSize - 1) / kPieceSize;
}

std::ptrdiff_t TextLines::cut(std::u16string_view text, std::ptrdiff_t begin, std::ptrdiff_t j)
{
    const std::ptrdiff_t nominal = begin + j * kPieceSize;
    // Checks the 256 characters before the nominal place, nearest first, and cuts right after the
    // first space it finds.
    for (std::ptrdiff_t i = nominal; i > nominal - kCutLookBack; --i)
        if (IsSpace(text[static_cast<std::size_t>(i - 1)]))
            return i;
    // No space: never between the halves of a surrogate pair.
    return IsHighSurrogate(text[static_cast<std::size_t>(nominal - 1)]) ? nominal - 1 : nominal;
}

void TextLines::countPieces() const
{
    if (m_piecesValid)
        return;
    // Holds one entry per line plus a final entry for the total. Lines of 10, 5000 and 0
    // characters give 0,1,4,5.
    m_firstPieces.resize(m_starts.size() + 1);
    std::ptrdiff_t count = 0;
    for (std::size_t i = 0; i < m_starts.size(); ++i) {
        m_firstPieces[i] = count;
        const std::ptrdiff_t end = i + 1 < m_starts.size() ? m_starts[i + 1] - 1 : m_length;
        count += piecesIn(end - m_starts[i]);
    }
    m_firstPieces.back() = count;
    m_piecesValid = true;
}

std::ptrdiff_t TextLines::pieceCount() const
{
    countPieces();
    return m_firstPieces.back();
}

std::ptrdiff_t TextLines::firstPiece(std::ptrdiff_t line) const
{
    countPieces();
    return m_firstPieces[static_cast<std::size_t>(line)];
}

TextLines::Range TextLines::piece(std::u16string_view text, std::ptrdiff_t index) const
{
    countPieces();
    const auto after = std::upper_bound(m_firstPieces.begin(), m_firstPieces.end() - 1, index);
    const auto lineIndex = static_cast<std::ptrdiff_t>(after - m_firstPieces.begin()) - 1;
    const Range whole = line(text, lineIndex);
    const std::ptrdiff_t j = index - m_firstPieces[static_cast<std::size_t>(lineIndex)];
    const std::ptrdiff_t count = piecesIn(whole.end - whole.begin);
    const std::ptrdiff_t begin = j == 0 ? whole.begin : cut(text, whole.begin, j);
    const std::ptrdiff_t end = j + 1 == count ? whole.end : cut(text, whole.begin, j + 1);
    return {begin, end};
}

std::ptrdiff_t TextLines::pieceOf(std::u16string_view text, std::ptrdiff_t position) const
{
    const std::ptrdiff_t lineIndex = lineOf(position);
    const Range whole = line(text, lineIndex);
    // The position at a line's end divides to at most count-1, so it lands in the line's last
    // piece, as the header promises.
    const std::ptrdiff_t count = piecesIn(whole.end - whole.begin);
    std::ptrdiff_t j = std::min((position - whole.begin) / kPieceSize, count - 1);
    // A cut lies at most kCutLookBack before its nominal place, so the guess is off by one at
    // most.
    if (j + 1 < count && position >= cut(text, whole.begin, j + 1))
        ++j;
    else if (j > 0 && position < cut(text, whole.begin, j))
        --j;
    return firstPiece(lineIndex) + j;
}

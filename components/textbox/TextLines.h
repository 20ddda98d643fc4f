#pragma once

// Where the lines of a flat UTF-16 text start, and how a line too long to lay out in one go is
// cut into pieces. A piece is what the box hands to the text layout at once: a whole line up to
// kPieceSize characters, otherwise a stretch of about that size, cut after a space near its
// nominal end when there is one. Every cut is found from the text around it alone, so any piece
// of any line is found without reading the line from its start.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

class TextLines
{
public:
    static constexpr std::ptrdiff_t kPieceSize = 2048;
    // How far before a nominal cut a space is looked for.
    static constexpr std::ptrdiff_t kCutLookBack = 256;

    struct Range
    {
        std::ptrdiff_t begin = 0;
        std::ptrdiff_t end = 0; // the line end ("\n") or the end of the text is not in it
    };

    // Indexes text in one pass.
    void reset(std::u16string_view text);
    // text had removed characters at from replaced by added characters; text is the result.
    void replace(std::u16string_view text, std::ptrdiff_t from, std::ptrdiff_t removed,
                 std::ptrdiff_t added);

    std::ptrdiff_t lineCount() const { return static_cast<std::ptrdiff_t>(m_starts.size()); }
    Range line(std::u16string_view text, std::ptrdiff_t index) const;
    // The line holding position (a line end belongs to the line it ends).
    std::ptrdiff_t lineOf(std::ptrdiff_t position) const;

    // Pieces, numbered across the whole text.
    std::ptrdiff_t pieceCount() const;
    Range piece(std::u16string_view text, std::ptrdiff_t index) const;
    // The piece holding position: a cut belongs to the piece it starts, a line end to the
    // line's last piece.
    std::ptrdiff_t pieceOf(std::u16string_view text, std::ptrdiff_t position) const;
    // The first piece of a line.
    std::ptrdiff_t firstPiece(std::ptrdiff_t line) const;

private:
    static std::ptrdiff_t piecesIn(std::ptrdiff_t length);
    // The start of piece j (j >= 1) of the line starting at begin.
    static std::ptrdiff_t cut(std::u16string_view text, std::ptrdiff_t begin, std::ptrdiff_t j);
    void countPieces() const;

    std::vector<std::ptrdiff_t> m_starts{0};
    std::ptrdiff_t m_length = 0;
    // m_firstPieces[i]: the pieces before line i; built when asked after a change.
    mutable std::vector<std::ptrdiff_t> m_firstPieces;
    mutable bool m_piecesValid = false;
};

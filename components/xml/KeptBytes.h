#pragma once

// An edit of a text or attribute value keeps the original bytes of the parts it did not change:
// entity and character references, CDATA sections, comments, PIs, line ends and the file's
// encoding stay as they were before and after the edited range, and only the changed characters
// are written new. Private to the component.

#include "DocumentState.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace xmldoc {

// One indivisible stretch of original content: a run of characters, a line end, a reference,
// a CDATA delimiter, a comment or PI.
struct ContentAtom
{
    std::uint32_t begin = 0; // bytes in the source
    std::uint32_t end = 0;
    std::uint32_t textLen = 0; // UTF-8 bytes of the text it stands for
    bool markup = false;       // a comment or PI
    bool run = false;          // characters that stand for themselves: may be cut between two
};

// Reads source bytes of content (or of an attribute value between its quotes) as a parser does,
// one atom at a time.
class ContentReader
{
public:
    ContentReader(const Source& source, std::uint32_t begin, std::uint32_t end, bool inCData,
                  bool attributeValue);
    // The next atom, its text appended to text when given; false at the end or when the bytes
    // cannot be read back (an entity whose replacement is not known, markup in a value).
    bool next(ContentAtom& atom, std::string* text = nullptr);
    bool failed() const { return m_failed; }
    // Inside a CDATA section after the atoms read so far.
    bool inCData() const { return m_inCData; }
    // The byte where the text of a run atom reaches textOffset (a character boundary).
    std::uint32_t cutRun(const ContentAtom& atom, std::size_t textOffset) const;

private:
    bool at(std::uint32_t pos, std::string_view ascii) const;
    std::uint32_t find(std::uint32_t pos, std::string_view ascii) const;
    bool reference(ContentAtom& atom, std::string* text);

    const Source& m_source;
    std::string_view m_bytes;
    unsigned m_unit;
    std::uint32_t m_pos;
    std::uint32_t m_end;
    bool m_inCData;
    bool m_attribute;
    bool m_failed = false;
};

// The text the pieces stand for, or nothing when some Raw piece cannot be read back; Raw pieces
// then read are marked verified.
std::optional<std::string> piecesText(const DocumentState& st, std::vector<Piece>& pieces,
                                      bool attributeValue);

// The comments and PIs among pieces, with their offsets in the text.
void markupOfPieces(const DocumentState& st, const std::vector<Piece>& pieces,
                    std::vector<std::pair<std::size_t, Piece>>& out);

// An edit of a text of oldLen bytes into one of newLen bytes, now at copy in the arena, the two
// sharing their first `prefix` and last `suffix` bytes (prefix + suffix at most the shorter
// length, both at character boundaries).
struct TextEdit
{
    std::size_t oldLen = 0;
    std::size_t newLen = 0;
    std::size_t prefix = 0;
    std::size_t suffix = 0;
    Str copy;
};

// The pieces of the new text: the parts of before (whose Raw pieces are verified) outside the
// edited range as they were, the new characters as Text (CData inside a CDATA section), and the
// comments and PIs of the replaced part after them. Nothing when a Raw piece cannot be read.
// wholeCData: the text was one CDATA section.
std::optional<std::vector<Piece>> keepAround(const DocumentState& st,
                                             const std::vector<Piece>& before, const TextEdit& edit,
                                             bool attributeValue, bool wholeCData);

// A range [begin, end) of an old text replaced by newLen bytes.
struct TextRange
{
    std::size_t begin = 0;
    std::size_t end = 0;
    std::size_t newLen = 0;
};

// The same for several edits at once (sorted, apart, each at character boundaries), the new text
// being at copy: only the replaced ranges are written new.
std::optional<std::vector<Piece>> keepAroundAll(const DocumentState& st,
                                                const std::vector<Piece>& before,
                                                std::size_t oldLen,
                                                const std::vector<TextRange>& ranges, Str copy,
                                                bool attributeValue, bool wholeCData);

// Replaces ranges of segment s's text (as keepAroundAll takes them), giving it the text stored;
// raises no event.
void replaceInSegment(DocumentState& st, std::uint32_t s, const std::vector<TextRange>& ranges,
                      const std::string& stored);
// Gives the attribute at position (from 1) of element e the value; with ranges, those are what
// changed in it.
void storeValue(DocumentState& st, std::uint32_t e, std::uint32_t position,
                const std::string& value, const std::vector<TextRange>* ranges);

// True when pieces are only new text (no original bytes are left to keep).
bool onlyNewText(const std::vector<Piece>& pieces);

// Moves prefix and suffix back to character boundaries of text (prefix + suffix <= sizes).
void toCharacterBoundaries(std::string_view text, std::size_t oldLen, std::size_t& prefix,
                           std::size_t& suffix);

} // namespace xmldoc

#pragma once

// What edited fields held before their first edit, so that an edit taken back (the same text,
// value or name again) writes the loaded bytes again instead of a fresh spelling of them: a
// character reference stays a reference, a CDATA section or an entity reference stays as it was.
// Private to the component; kept apart from the records, which stay small.

#include "DocumentState.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace xmldoc {

struct LoadedValues
{
    struct SegmentBefore
    {
        Segment segment;
        std::uint8_t flags = 0;
        SegmentExtra extra;        // when flags has sgExtra
        std::vector<Piece> pieces; // when extra.pieces >= 0
        std::string text;
    };
    std::unordered_map<std::uint32_t, SegmentBefore> segments; // by segment index
    std::unordered_map<std::uint32_t, std::string> names;      // by element index
    // By element index and the attribute's position in its source tag.
    std::unordered_map<std::uint64_t, std::string> values;
};

// Segment s (an index) is about to change from text, its text now.
void rememberSegment(DocumentState& st, std::uint32_t s, std::string text);
// When text is what segment s held before its first edit, puts that back and returns true.
bool restoreSegment(DocumentState& st, std::uint32_t s, std::string_view text);
// What segment s held before its first edit; nullptr when that is not remembered.
const LoadedValues::SegmentBefore* loadedSegment(const DocumentState& st, std::uint32_t s);
// Segment s still has the records remembered for it (as loaded, or put back), so its text is
// the loaded one.
bool holdsLoadedText(const DocumentState& st, std::uint32_t s);
// Puts back what segment s held before its first edit, its text being the loaded one again.
void restoreLoadedSegment(DocumentState& st, std::uint32_t s);

// A text replaced old, the two sharing their first `shared` bytes; old shares its first
// oldShared bytes with loaded (npos: not known). How many first bytes text shares with loaded,
// read as far as needed; npos when that would take reading both through while their lengths
// already tell them apart.
std::size_t sharedWithLoaded(std::string_view text, std::string_view loaded, std::size_t shared,
                             std::size_t oldShared);
// The items of an element were merged or split: their earlier state no longer fits.
void forgetSegments(DocumentState& st);

// Element e, read from a file, is about to be renamed. After the rename: true when the name is
// the loaded one again, which is then written as it was.
void rememberName(DocumentState& st, std::uint32_t e);
bool isLoadedName(const DocumentState& st, std::uint32_t e, std::string_view name);

// Attribute attr of element e is about to change. Afterwards: true when the attribute at source
// position origPos has its loaded value again.
void rememberValue(DocumentState& st, std::uint32_t e, const Attr& attr);
bool isLoadedValue(const DocumentState& st, std::uint32_t e, std::int32_t origPos,
                   std::string_view value);

} // namespace xmldoc

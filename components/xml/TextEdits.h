#pragma once

// Editing the text of segments (the attribute values' edits are declared in KeptBytes.h). Private
// to the component.

#include "DocumentState.h"
#include "TextFeed.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace xmldoc {


// The content of a segment as pieces.
std::vector<Piece> piecesOf(DocumentState& st, std::uint32_t s);
void setPieces(DocumentState& st, std::uint32_t s, std::vector<Piece> pieces);
// Gives the live segment the text; true when the text held a carriage return.
bool storeText(DocumentState& st, XMLKey key, std::uint32_t segment, TextFeed feed);
// The same for the text with `removed` UTF-16 units at `position` replaced with inserted.
bool storeTextRange(DocumentState& st, XMLKey key, std::uint32_t segment, std::size_t position,
                    std::size_t removed, std::u16string_view inserted);

} // namespace xmldoc

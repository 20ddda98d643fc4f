#pragma once

// Keys name one element or one text segment, unique across both kinds within a document and
// never reused. The tree shows them as "k" followed by the decimal key.

#include <cstdint>
#include <string>
#include <string_view>

using XMLKey = std::int32_t;

// What a tree key starts with, before the decimal key.
inline constexpr char kTreeKeyPrefix = 'k';

// "k" + decimal text.
std::string TreeKeyFromKey(XMLKey key);
// Accepts exactly "k" followed by a key as the document writes it: an optional minus sign and
// decimal digits without leading zeros, within XMLKey's range; anything else raises XMLError
// ("Not a node key: ...").
XMLKey KeyFromTreeKey(std::string_view treeKey);
// The same for a bare decimal key text (no "k").
XMLKey KeyFromText(std::string_view text);

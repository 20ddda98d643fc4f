#include "XMLKey.h"

#include "XMLDocument.h"

#include <charconv>

std::string TreeKeyFromKey(XMLKey key)
{
    return kTreeKeyPrefix + std::to_string(key);
}

XMLKey KeyFromText(std::string_view text)
{
    XMLKey value = 0;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    // from_chars takes a leading '-' but no '+' or blanks, which is what we want.
    const auto [end, ec] = std::from_chars(first, last, value);
    if (text.empty() || ec != std::errc() || end != last)
        throw XMLError("Not a node key: \"" + std::string(text) + "\"");
    return value;
}

XMLKey KeyFromTreeKey(std::string_view treeKey)
{
    if (treeKey.empty() || treeKey.front() != kTreeKeyPrefix)
        throw XMLError("Not a node key: \"" + std::string(treeKey) + "\"");
    return KeyFromText(treeKey.substr(1));
}

/*
 * Converts node keys between integers and text. TreeKeyFromKey puts the prefix before the decimal
 * key. KeyFromTreeKey checks and strips that prefix, then KeyFromText parses a signed decimal
 * within XMLKey's range; any other text raises XMLError.
 */
#include "XMLKey.h"

#include "XMLDocument.h"

#include "KeyNumber.h"

#include <limits>

std::string TreeKeyFromKey(XMLKey key)
{
    return kTreeKeyPrefix + std::to_string(key);
}

XMLKey KeyFromText(std::string_view text)
{
    const bool negative = !text.empty() && text.front() == '-';
    const std::uint32_t max = std::numeric_limits<XMLKey>::max();
    // A negative key may reach max + 1, so "-2147483648" parses: its magnitude 2147483648 is
    // negated in 64 bits, which fits XMLKey.
    const std::optional<std::uint32_t> magnitude = keys::parseKeyNumber(
        negative ? text.substr(1) : text, negative ? max + 1 : max);
    // This also refuses "-0", leaving zero only one text form.
    if (!magnitude || (negative && *magnitude == 0))
        throw XMLError("Not a node key: \"" + std::string(text) + "\"");
    return negative ? static_cast<XMLKey>(-std::int64_t{*magnitude})
                    : static_cast<XMLKey>(*magnitude);
}

XMLKey KeyFromTreeKey(std::string_view treeKey)
{
    if (treeKey.empty() || treeKey.front() != kTreeKeyPrefix)
        throw XMLError("Not a node key: \"" + std::string(treeKey) + "\"");
    return KeyFromText(treeKey.substr(1));
}

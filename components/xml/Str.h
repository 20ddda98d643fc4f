#pragma once

#include <cstdint>

namespace xmldoc {

// A string in the document's arena.
struct Str
{
    std::uint32_t off = 0;
    std::uint32_t len = 0;
};

} // namespace xmldoc

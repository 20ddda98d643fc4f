#pragma once

// Large documents for tests: a root with many children, as large as a test needs.

#include <cstddef>
#include <string>
#include <string_view>

namespace testdocs {

// child(0), child(1), ... one after another, until they take at least bytes.
template<typename Child>
std::string repeated(std::size_t bytes, Child&& child)
{
    std::string out;
    out.reserve(bytes + 256);
    for (int i = 0; out.size() < bytes; ++i)
        out += child(i);
    return out;
}

// child(0) .. child(count - 1), one after another.
template<typename Child>
std::string times(int count, Child&& child)
{
    std::string out;
    for (int i = 0; i < count; ++i)
        out += child(i);
    return out;
}

// <root>, children made as repeated makes them, </root>.
template<typename Child>
std::string largeDocument(std::string_view root, std::size_t bytes, Child&& child)
{
    std::string out = "<" + std::string(root) + ">";
    out += repeated(bytes, child);
    return out + "</" + std::string(root) + ">";
}

} // namespace testdocs

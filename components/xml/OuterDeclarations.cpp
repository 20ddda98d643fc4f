// The namespace declarations an element's XML needs to be read on its own.

#include "OuterDeclarations.h"

#include "DocumentState.h"
#include "ItemWalk.h"
#include "NamespaceScope.h"

#include <algorithm>

using namespace xmldoc;

namespace {

// The prefix an element or attribute name uses ("" for none).
std::string_view PrefixOf(std::string_view name)
{
    const std::size_t colon = name.find(':');
    return colon == std::string_view::npos ? std::string_view() : name.substr(0, colon);
}

// The prefix an attribute declares: "" for xmlns, "p" for xmlns:p; false for other attributes.
bool DeclaredPrefix(std::string_view attribute, std::string_view& prefix)
{
    if (attribute == "xmlns") {
        prefix = {};
        return true;
    }
    if (attribute.substr(0, 6) == "xmlns:") {
        prefix = attribute.substr(6);
        return true;
    }
    return false;
}
} // namespace

namespace xmldoc {

// The declarations an element's XML needs to stand on its own: of the prefixes (and the
// default namespace) it and its descendants use, those declared above it and not inside it,
// with the values in scope there. Written as attributes for its start tag.
std::string OuterDeclarations(const DocumentState& st, std::uint32_t element)
{
    if (st.parentOf(element) == kNone)
        return {}; // nothing above the root
    std::vector<std::string_view> needed;
    const auto need = [&](std::string_view prefix) {
        if (prefix == "xml" || prefix == "xmlns")
            return;
        if (std::find(needed.begin(), needed.end(), prefix) == needed.end())
            needed.push_back(prefix);
    };
    // Depth first; declared holds the prefixes declared on the path from element down.
    std::vector<std::string_view> declared;
    ItemWalk<std::size_t> walk(st); // with declared's size before each element's own
    const auto enter = [&](std::uint32_t e) {
        const std::size_t mark = declared.size();
        const Element& el = st.elements[e];
        const std::uint32_t count = st.attrCount(e);
        for (std::uint32_t i = 0; i < count; ++i) {
            std::string_view prefix;
            if (DeclaredPrefix(st.str(st.attrs[el.attrBegin + i].name), prefix))
                declared.push_back(prefix);
        }
        const auto inside = [&](std::string_view prefix) {
            return std::find(declared.begin(), declared.end(), prefix) != declared.end();
        };
        if (const std::string_view prefix = PrefixOf(st.nameOf(el)); !inside(prefix))
            need(prefix);
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::string_view name = st.str(st.attrs[el.attrBegin + i].name);
            std::string_view ignored;
            // An unprefixed attribute is in no namespace: it uses no declaration.
            if (DeclaredPrefix(name, ignored) || PrefixOf(name).empty())
                continue;
            if (!inside(PrefixOf(name)))
                need(PrefixOf(name));
        }
        walk.enter(e, mark);
    };
    enter(element);
    for (ItemWalk<std::size_t>::Step item; walk.next(item);) {
        if (item.kind == item.Child)
            enter(item.item);
        else if (item.kind == item.Leave)
            declared.resize(walk.data());
    }

    std::string out;
    for (const std::string_view prefix : needed) {
        // The nearest declaration above the element.
        for (std::uint32_t up = st.parentOf(element); up != kNone; up = st.parentOf(up)) {
            const Element& el = st.elements[up];
            const Attr* found = nullptr;
            for (std::uint32_t i = 0, n = st.attrCount(up); i < n && !found; ++i) {
                std::string_view declaredPrefix;
                const Attr& attr = st.attrs[el.attrBegin + i];
                if (DeclaredPrefix(st.str(attr.name), declaredPrefix) && declaredPrefix == prefix)
                    found = &attr;
            }
            if (!found)
                continue;
            const std::string_view uri = st.str(found->value);
            // An empty default namespace is no namespace: nothing to declare.
            if (prefix.empty() && uri.empty())
                break;
            out += prefix.empty() ? std::string(" xmlns") : " xmlns:" + std::string(prefix);
            out += "=\"";
            for (const char c : uri) {
                switch (c) {
                case '&':
                    out += "&amp;";
                    break;
                case '<':
                    out += "&lt;";
                    break;
                case '"':
                    out += "&quot;";
                    break;
                case '\t':
                    out += "&#9;";
                    break;
                case '\n':
                    out += "&#10;";
                    break;
                case '\r':
                    out += "&#13;";
                    break;
                default:
                    out += c;
                }
            }
            out += '"';
            break;
        }
    }
    return out;
}
} // namespace xmldoc

// The checks before a save: every name, character and namespace declaration that is written
// anew must read back as it is.

#include "DocumentState.h"
#include "ItemWalk.h"
#include "NamespaceScope.h"

#include <expat.h>

#include <unordered_set>

namespace xmldoc {
namespace {

// --- Validation ------------------------------------------------------------------------------

// Built by appending: GCC 12 at -O3 takes `"literal" + std::string(...)` for an overlapping
// memcpy and warns (-Wrestrict, a false alarm), which stops a Release build.
std::string enclosed(char open, std::string_view s, std::string_view close)
{
    std::string out;
    // The reserved size is exact: one byte for open, then s and close. For example, '<', "a:b" and
    // "/>" give "<a:b/>", six bytes.
    out.reserve(1 + s.size() + close.size());
    out += open;
    out += s;
    out += close;
    return out;
}

std::string quoted(std::string_view s)
{
    return enclosed('"', s, "\"");
}

// Expat accepts exactly what it will read back; the name is known to hold only name characters.
bool expatAcceptsName(std::string_view name)
{
    // Each call makes and frees its own parser. If the parser cannot be created, the name counts
    // as rejected, so a save refuses rather than passes.
    XML_Parser parser = XML_ParserCreate("UTF-8");
    if (!parser)
        return false;
    // The name becomes a one-element document such as "<a:b/>". It is parsed in a single final
    // call, so it passes only if Expat reads it as complete and well formed.
    const std::string doc = enclosed('<', name, "/>");
    const bool ok = XML_Parse(parser, doc.data(), static_cast<int>(doc.size()), 1) == XML_STATUS_OK;
    XML_ParserFree(parser);
    return ok;
}

bool validName(std::string_view name)
{
    // The && short-circuits, so Expat only sees names isQName already accepted. This is the
    // precondition stated above expatAcceptsName.
    return isQName(name) && expatAcceptsName(name);
}

// The first character XML 1.0 cannot hold, or 0.
char32_t badChar(std::string_view utf8)
{
    std::size_t pos = 0;
    while (pos < utf8.size()) {
        char32_t cp = 0;
        // Bytes that do not decode are reported as U+FFFD. A NUL is reported as 0xFFFFFFFF,
        // because 0 already means the text is fine; charName turns it back into 0 for the message.
        if (!decodeUtf8(utf8, pos, cp))
            return 0xFFFD;
        if (!isXmlChar(cp))
            return cp == 0 ? 0xFFFFFFFF : cp;
    }
    return 0;
}

char32_t unencodable(const Encoding& enc, std::string_view utf8)
{
    std::size_t pos = 0;
    // The encoded bytes collect in scratch only to learn whether the encoding can hold each code
    // point; they are never used.
    std::string scratch;
    while (pos < utf8.size()) {
        char32_t cp = 0;
        if (!decodeUtf8(utf8, pos, cp))
            return 0xFFFD;
        if (!enc.append(scratch, cp))
            return cp;
    }
    return 0;
}

std::string charName(char32_t cp)
{
    return hexCodePoint(cp == 0xFFFFFFFF ? 0 : cp);
}

} // namespace
std::string elementNameFault(std::string_view name)
{
    // An empty result means no fault, and callers test it with empty(). A valid name such as "p:x"
    // returns {}.
    if (validName(name))
        return {};
    return "the element name " + quoted(name) + " is not a valid XML name.";
}

std::string attributeNameFault(std::string_view name, std::string_view element)
{
    if (validName(name))
        return {};
    return "the attribute name " + quoted(name) + " of the element " + quoted(element)
           + " is not a valid XML name.";
}
void validateForSave(const DocumentState& st)
{
    // Element 0 is the root. A root whose name has zero length stands for a document with no root
    // element.
    const Element& root = st.elements[0];
    if (st.names[root.name].len == 0)
        throw XMLError("Cannot save: the document has no root element.");
    const Encoding& enc = *st.encoding;

    // Namespace scope, kept only when names changed since load.
    NamespaceScope scope;

    // The walk carries one size_t per element: the scope mark taken before that element binds
    // anything. Leave hands it back so scope.leave drops exactly that element's declarations.
    ItemWalk<std::size_t> walk(st); // with the scope's mark before each element's declarations
    const auto enter = [&](std::uint32_t e) {
        const Element& el = st.elements[e];
        const std::string_view name = st.nameOf(el);
        const std::uint32_t attrCount = st.attrCount(e);
        const std::string what = "the element " + quoted(name);
        const std::size_t mark = scope.mark();
        // Names are checked only for a renamed element, a new one (kNoSource), or any element once
        // namesEdited is set. Validity is tested only on rename, while encodability is tested in
        // all three cases.
        if ((el.flags & elRenamed) || el.src == kNoSource || st.namesEdited) {
            if (el.flags & elRenamed)
                if (const std::string fault = elementNameFault(name); !fault.empty())
                    throw XMLError("Cannot save: " + fault);
            if (const char32_t cp = unencodable(enc, name))
                throw XMLError("Cannot save: the element name " + quoted(name)
                               + " cannot be written in " + enc.name + " (" + charName(cp) + ").");
        }
        // names catches a repeated attribute name as written. expanded holds URI, NUL, local name,
        // so xmlns:a="u" and xmlns:b="u" make a:x and b:x both "u\0x", which is a clash.
        std::unordered_set<std::string_view> names;
        std::unordered_set<std::string> expanded;
        for (std::uint32_t i = 0; i < attrCount; ++i) {
            const Attr& a = st.attrs[el.attrBegin + i];
            const std::string_view an = st.str(a.name);
            // A name is written anew when it was added, or when its element is (an import
            // into an encoding that cannot hold all of it).
            if (a.origPos < 0 || a.renamed || el.src == kNoSource) {
                if (a.origPos < 0 || a.renamed) {
                    if (const std::string fault = attributeNameFault(an, name); !fault.empty())
                        throw XMLError("Cannot save: " + fault);
                }
                if (const char32_t cp = unencodable(enc, an))
                    throw XMLError("Cannot save: the attribute name " + quoted(an) + " of " + what
                                   + " cannot be written in " + enc.name + " (" + charName(cp)
                                   + ").");
            }
            // Value characters are checked when the value changed, the attribute was added, or the
            // element is new. Otherwise the value is written as its original bytes.
            if (a.changed || a.origPos < 0 || el.src == kNoSource) {
                if (const char32_t cp = badChar(st.str(a.value)))
                    throw XMLError("Cannot save: the value of the attribute " + quoted(an) + " of "
                                   + what + " holds a character XML 1.0 cannot hold ("
                                   + charName(cp) + ").");
            }
            // Duplicate names can only arise from editing names, so the set is filled only when
            // namesEdited is set.
            if (st.namesEdited && !names.insert(an).second)
                throw XMLError("Cannot save: " + what + " has the attribute " + quoted(an)
                               + " twice.");
            if (st.namesEdited) {
                const std::string value(st.str(a.value));
                if (an == "xmlns") {
                    if (value == kXmlNamespace || value == kXmlnsNamespace)
                        throw XMLError("Cannot save: " + what
                                       + " declares a reserved default namespace.");
                    // The empty prefix stands for the default namespace in the scope.
                    scope.bind(std::string(), value);
                } else if (an.substr(0, 6) == "xmlns:") {
                    const std::string prefix(an.substr(6));
                    // Refused: declaring the prefix xmlns, an empty URI, binding to the xmlns
                    // namespace, or pairing xml with any other URI (either way round). xmlns:xml
                    // with kXmlNamespace passes, since both sides of != are true.
                    if (prefix == "xmlns" || value.empty() || value == kXmlnsNamespace
                        || (prefix == "xml") != (value == kXmlNamespace))
                        throw XMLError("Cannot save: the namespace declaration " + quoted(an)
                                       + " of " + what + " is not allowed.");
                    scope.bind(prefix, value);
                }
            }
        }
        // This runs after every declaration on the element is bound, so an element's own xmlns
        // attributes apply to its own name and attributes.
        if (st.namesEdited) {
            const auto colon = name.find(':');
            if (colon != std::string_view::npos) {
                const std::string prefix(name.substr(0, colon));
                // The prefix xmlns is refused on an element name even if the scope would resolve
                // it.
                if (prefix == "xmlns" || !scope.resolve(prefix))
                    throw XMLError("Cannot save: the prefix " + quoted(prefix) + " of " + what
                                   + " is not declared.");
            }
            for (std::uint32_t i = 0; i < attrCount; ++i) {
                const std::string_view an = st.str(st.attrs[el.attrBegin + i].name);
                const auto c = an.find(':');
                // Unprefixed attributes are in no namespace, and xmlns: declarations were handled
                // above, so neither takes part in the prefix or expanded-name checks.
                if (c == std::string_view::npos || an.substr(0, 6) == "xmlns:")
                    continue;
                const std::string prefix(an.substr(0, c));
                const std::string* uri = scope.resolve(prefix);
                if (!uri)
                    throw XMLError("Cannot save: the prefix " + quoted(prefix)
                                   + " of the attribute " + quoted(an) + " of " + what
                                   + " is not declared.");
                if (!expanded.insert(*uri + '\0' + std::string(an.substr(c + 1))).second)
                    throw XMLError("Cannot save: " + what + " has two attributes named "
                                   + quoted(an.substr(c + 1)) + " in one namespace.");
            }
        }
        // Entered only after the checks pass, so the element's children are walked with its
        // bindings in scope.
        walk.enter(e, mark);
    };

    // The root is always entered, whatever its flags, so its declarations reach the scope.
    enter(0);
    for (ItemWalk<std::size_t>::Step item; walk.next(item);) {
        if (item.kind == item.Leave) {
            scope.leave(walk.data());
            continue;
        }
        if (item.kind == item.Child) {
            // Nothing changed below it: it is written as the parsed bytes it was read from,
            // which hold nothing to refuse unless a namespace declaration above it changed.
            const Element& child = st.elements[item.item];
            // An untouched child is skipped only while namesEdited is false. Once a declaration
            // changes anywhere, every element is entered so its prefixes are resolved again.
            if (!st.namesEdited && child.src != kNoSource && !(child.flags & elDirty))
                continue;
            enter(item.item);
            continue;
        }
        const Element& el = st.elements[walk.element()];
        const std::uint32_t s = item.item;
        char32_t cp = 0;
        // In edited content only Text and CData pieces are checked, and the first bad character
        // found is kept. Raw and Markup pieces are written from their bytes and are not checked.
        if (const std::int32_t pieces = st.segPieces(s); pieces >= 0) {
            for (const Piece& p : st.pieceLists[pieces]) {
                if ((p.kind == Piece::Text || p.kind == Piece::CData) && !cp)
                    cp = badChar(std::string_view(st.arena.data() + p.begin, p.end - p.begin));
            }
        } else if (st.segSrc(s) == kNone) {
            cp = badChar(st.segmentText(s));
        }
        if (cp)
            throw XMLError("Cannot save: the text of segment " + std::to_string(st.segKey(s))
                           + " in the element " + quoted(st.nameOf(el))
                           + " holds a character XML 1.0 cannot hold (" + charName(cp) + ").");
    }
}
} // namespace xmldoc

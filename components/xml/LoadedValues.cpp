#include "LoadedValues.h"

#include <memory>
#include <utility>

namespace xmldoc {

namespace {

LoadedValues& loadedOf(DocumentState& st)
{
    if (!st.loaded)
        st.loaded = std::make_shared<LoadedValues>();
    return *st.loaded;
}

std::uint64_t attrKey(std::uint32_t e, std::int32_t origPos)
{
    return (std::uint64_t{e} << 32) | static_cast<std::uint32_t>(origPos);
}

} // namespace

void rememberSegment(DocumentState& st, std::uint32_t s, std::string text)
{
    LoadedValues& loaded = loadedOf(st);
    if (loaded.segments.count(s))
        return;
    LoadedValues::SegmentBefore before;
    before.segment = st.segments[s];
    if (before.segment.extra != kNone) {
        before.extra = st.extras[before.segment.extra];
        if (before.extra.pieces >= 0)
            before.pieces = st.pieceLists[before.extra.pieces];
    }
    before.text = std::move(text);
    loaded.segments.emplace(s, std::move(before));
    // Typing must not overwrite in place an arena slot the remembered state still points to.
    st.tailValid = false;
}

bool restoreSegment(DocumentState& st, std::uint32_t s, std::string_view text)
{
    if (!st.loaded)
        return false;
    const auto found = st.loaded->segments.find(s);
    if (found == st.loaded->segments.end() || found->second.text != text)
        return false;
    const LoadedValues::SegmentBefore& before = found->second;
    Segment& seg = st.segments[s];
    if (before.segment.extra != kNone) {
        // The edit changed the same extra record (and piece list) in place.
        st.extras[before.segment.extra] = before.extra;
        if (before.extra.pieces >= 0)
            st.pieceLists[before.extra.pieces] = before.pieces;
    }
    seg = before.segment;
    // The arena slot of the typed text is no longer the tail of a field being typed into.
    st.tailValid = false;
    return true;
}

void forgetSegments(DocumentState& st)
{
    if (st.loaded)
        st.loaded->segments.clear();
}

void rememberName(DocumentState& st, std::uint32_t e)
{
    const Element& el = st.elements[e];
    if ((el.flags & elRenamed) || el.src == kNoSource)
        return;
    loadedOf(st).names.emplace(e, std::string(st.str(el.name)));
}

bool isLoadedName(const DocumentState& st, std::uint32_t e, std::string_view name)
{
    if (!st.loaded)
        return false;
    const auto found = st.loaded->names.find(e);
    return found != st.loaded->names.end() && found->second == name;
}

void rememberValue(DocumentState& st, std::uint32_t e, const Attr& attr)
{
    if (attr.origPos < 0 || attr.changed || st.elements[e].src == kNoSource)
        return;
    loadedOf(st).values.emplace(attrKey(e, attr.origPos), std::string(st.str(attr.value)));
}

bool isLoadedValue(const DocumentState& st, std::uint32_t e, std::int32_t origPos,
                   std::string_view value)
{
    if (!st.loaded)
        return false;
    const auto found = st.loaded->values.find(attrKey(e, origPos));
    return found != st.loaded->values.end() && found->second == value;
}

} // namespace xmldoc

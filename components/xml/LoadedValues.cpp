#include "LoadedValues.h"

#include "TextFeed.h"

#include <algorithm>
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
    before.flags = st.segFlags[s];
    if (const SegmentExtra* extra = st.extraOf(s)) {
        before.extra = *extra;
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
    const LoadedValues::SegmentBefore* before = loadedSegment(st, s);
    if (!before || before->text != text)
        return false;
    restoreLoadedSegment(st, s);
    return true;
}

const LoadedValues::SegmentBefore* loadedSegment(const DocumentState& st, std::uint32_t s)
{
    if (!st.loaded)
        return nullptr;
    const auto found = st.loaded->segments.find(s);
    return found == st.loaded->segments.end() ? nullptr : &found->second;
}

bool holdsLoadedText(const DocumentState& st, std::uint32_t s)
{
    const LoadedValues::SegmentBefore* before = loadedSegment(st, s);
    if (!before)
        return false;
    const Segment& seg = st.segments[s];
    const Segment& was = before->segment;
    if (st.segFlags[s] != before->flags || seg.begin != was.begin || seg.end != was.end)
        return false;
    const SegmentExtra* now = st.extraOf(s);
    if (!now)
        return true;
    // The loaded text's bytes are never written over: the slot typed over in place is always
    // one handed out after the segment was remembered. A piece list is not compared: not known.
    const SegmentExtra& extra = *now;
    return extra.src == before->extra.src && extra.text.off == before->extra.text.off
           && extra.text.len == before->extra.text.len && extra.pieces < 0
           && before->extra.pieces < 0;
}

void restoreLoadedSegment(DocumentState& st, std::uint32_t s)
{
    const LoadedValues::SegmentBefore& before = st.loaded->segments.at(s);
    if (before.flags & sgExtra) {
        // The edit changed the same extra record (and piece list) in place.
        *st.extras.find(s) = before.extra;
        if (before.extra.pieces >= 0)
            st.pieceLists[before.extra.pieces] = before.pieces;
    }
    st.segments[s] = before.segment;
    st.segFlags[s] = before.flags;
    // The arena slot of the typed text is no longer the tail of a field being typed into.
    st.tailValid = false;
}

std::size_t sharedWithLoaded(std::string_view text, std::string_view loaded, std::size_t shared,
                             std::size_t oldShared)
{
    if (oldShared == std::string_view::npos) {
        if (text.size() != loaded.size())
            return std::string_view::npos;
        return commonStart(text.data(), loaded.data(), text.size());
    }
    // Where text parts from old before old parts from loaded, or the other way round, text
    // parts from loaded there too; only where both part at once can it meet loaded again.
    if (shared != oldShared)
        return std::min(shared, oldShared);
    const std::size_t both = std::min(text.size(), loaded.size());
    return shared >= both
               ? both
               : shared + commonStart(text.data() + shared, loaded.data() + shared, both - shared);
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
    loadedOf(st).names.emplace(e, std::string(st.nameOf(el)));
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

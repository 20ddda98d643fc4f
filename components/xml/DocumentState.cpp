// The records' own operations: keys, names, the arena, items and events.

#include "DocumentState.h"

#include "History.h"
#include "ItemWalk.h"
#include "KeptBytes.h"
#include "LoadedValues.h"

#include <algorithm>
#include <cstring>

using namespace xmldoc;

namespace xmldoc {

DocumentState::DocumentState()
{
    // The constructor gets its starting shape from reset, so a new state and a reset one match:
    // element 0 and name 0 already exist and the key range is empty.
    reset();
}

void DocumentState::reset()
{
    fileName.clear();
    fileStamp.reset();
    loading = false;
    namesEdited = false;
    loaded.reset();
    history.reset();
    tailValid = false;
    clearTailMark();
    hasFile = false;
    sources.clear();
    prologEnd = epilogBegin = 0;
    encoding = Encoding::utf8();
    lineEnd.assign(1, '\n'); // `= "\n"` here trips GCC 12's -Wrestrict false alarm
    // Given back, not only emptied: a load that ran out of memory must leave that memory free.
    const auto release = [](auto& container) {
        // Swapping with a fresh empty container of the same type hands the old storage to the
        // temporary, which frees it at the end of the statement; clear() would keep the capacity.
        std::remove_reference_t<decltype(container)>().swap(container);
    };
    release(arena);
    release(elements);
    // Element 0 is always the root, so elementKey, parentOf and findKey can treat index 0 as the
    // root without checking that the array has any elements.
    elements.emplace_back();
    rootKey = 0;
    release(names);
    names.emplace_back();
    release(manyAttrs);
    release(importParents);
    release(attrs);
    release(segments);
    release(segFlags);
    release(segKeyStep);
    segKeys.clear();
    release(pool);
    extras = SegmentExtras();
    release(ownLists);
    release(pieceLists);
    release(valuePieces);
    // Keys handed out before this reset fall below firstKey, so findKey rejects them instead of
    // matching the new records.
    firstKey = nextKey; // keys are never reused by one document object
}

Str DocumentState::intern(std::string_view text)
{
    tailValid = false;
    // The check comes before appending, so the offset and length put in the Str stay below
    // kMaxArena and fit in 32 bits.
    if (arena.size() + text.size() > kMaxArena)
        throw XMLError("The document is too large.");
    const Str s{static_cast<std::uint32_t>(arena.size()), static_cast<std::uint32_t>(text.size())};
    appendArena(text.data(), text.size());
    return s;
}

std::uint32_t DocumentState::addName(Str name)
{
    // A name index has to stay below kNone, the value used to mean "none".
    if (names.size() >= kNone)
        throw XMLError("The document is too large.");
    names.push_back(name);
    return static_cast<std::uint32_t>(names.size() - 1);
}

void DocumentState::setAttrCount(std::uint32_t element, std::uint32_t count)
{
    Element& e = elements[element];
    // A count of 255 or more is stored in manyAttrs, because 0xFF is the marker value: a count of
    // 300 sets attrCount to 0xFF with manyAttrs[element] = 300, and a later count of 3 erases that
    // entry.
    if (count >= kManyAttrs) {
        manyAttrs[element] = count;
        e.attrCount = kManyAttrs;
    } else {
        if (e.attrCount == kManyAttrs)
            manyAttrs.erase(element);
        e.attrCount = static_cast<std::uint8_t>(count);
    }
}

Str DocumentState::replace(Str old, std::string_view text)
{
    // The slot is reused only when old is exactly the last slot handed out and nothing follows it:
    // with tail {100, 5} and an arena of 105 bytes, the arena drops back to 100 and the new text
    // starts there.
    if (tailValid && old.off == tail.off && old.len == tail.len
        && std::size_t(tail.off) + tail.len == arena.size())
        arena.resize(tail.off);
    tail = intern(text);
    // This must come after intern, which clears tailValid.
    tailValid = true;
    tailSegment = kNone;
    clearTailMark();
    return tail;
}

std::vector<std::uint32_t>& DocumentState::ownItems(std::uint32_t element)
{
    Element& e = elements[element];
    // On the first change, the element's items are copied out of the shared pool into ownLists;
    // from then on items() reads the copy.
    if (!(e.flags & elOwnList)) {
        const std::uint32_t* first = pool.data() + e.listOff;
        ownLists[element].assign(first, first + e.itemCount);
        e.flags |= elOwnList;
    }
    return ownLists[element];
}

XMLKey DocumentState::allocateKey()
{
    // Keys stop below INT32_MAX, so nextKey++ never overflows.
    if (nextKey == INT32_MAX)
        throw XMLError("The document has run out of keys.");
    return nextKey++;
}

std::uint32_t DocumentState::findKey(XMLKey key) const
{
    if (key < firstKey || key >= nextKey)
        return kNone;
    // The root's key is held on its own, not derived from a segment, so it is tested first.
    if (rootKey == key)
        return 0;
    // The first segment whose key is not below key.
    const std::uint32_t low = segKeys.lowerBound(0, static_cast<std::uint32_t>(segments.size()),
                                                 key,
                                                 [this](std::uint32_t s) { return segKeyStep[s]; });
    if (low == segments.size())
        return kNone;
    const XMLKey found = segKey(low);
    if (found == key)
        return low | kSegmentBit;
    // The key before a first segment's is its element's.
    const std::uint32_t owner = segments[low].owner;
    // An element's key is one less than its first segment's key. For key 41, the search finds the
    // segment with key 42; if that is segment 0 of its owner, the key belongs to the owner. The
    // root is excluded because its key is held separately.
    if (found == key + 1 && owner != 0 && segment(owner, 0) == low)
        return owner;
    return kNone;
}

std::uint32_t DocumentState::lookupKey(XMLKey key) const
{
    const std::uint32_t v = findKey(key);
    if (v == kNone)
        return kNone;
    // findKey also finds removed items; their alive bit is clear, so they are reported as unknown
    // here.
    const bool alive = (v & kSegmentBit) ? (segFlags[v & ~kSegmentBit] & sgAlive)
                                         : (elements[v].flags & elAlive);
    return alive ? v : kNone;
}

void DocumentState::nodeAdded(const std::string& relative, int relationship, XMLKey key,
                              std::string_view name)
{
    if (listener)
        listener->NodeAdded(relative, relationship, key, std::string(name));
}

void DocumentState::textAdded(const std::string& relative, int relationship, XMLKey key)
{
    if (listener)
        listener->TextAdded(relative, relationship, key, kTextSegmentLabel);
}

void DocumentState::nodeRemoved(XMLKey key)
{
    if (listener)
        listener->NodeRemoved(key);
}

void DocumentState::textChanged(XMLKey key)
{
    if (listener)
        listener->TextChanged(key);
}

void DocumentState::textRemoved(XMLKey key)
{
    if (listener)
        listener->TextRemoved(key);
}

std::string normaliseLineEnds(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    // Both "\r\n" and a lone "\r" become "\n": "a\r\r\nb" gives "a\n\nb".
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

void requireUtf8(std::string_view text, const char* what)
{
    if (!validUtf8(text))
        throw XMLError(std::string("The ") + what + " is not valid UTF-8 text.");
}

std::uint32_t indexOfItem(const DocumentState& st, std::uint32_t element, std::uint32_t item,
                          bool segment)
{
    const std::uint32_t* items = st.items(element);
    const std::uint32_t n = st.elements[element].itemCount;
    // Items alternate segment, child, segment, so segments sit at even positions and children at
    // odd ones; the loop starts on the right parity and steps by two.
    for (std::uint32_t i = segment ? 0 : 1; i < n; i += 2) {
        if (items[i] == item)
            return i;
    }
    throw XMLError("The document is damaged: an item is missing from its parent.");
}
bool segmentEmpty(const DocumentState& st, std::uint32_t s)
{
    if (const std::int32_t pieces = st.segPieces(s); pieces >= 0) {
        // Any piece with bytes, or any CDATA piece, makes the segment non-empty. An empty CDATA
        // section still writes its markup.
        for (const Piece& p : st.pieceLists[pieces]) {
            if (p.begin != p.end || p.kind == Piece::CData)
                return false;
        }
        return true;
    }
    // A segment that points into a source is empty only when its byte range is empty.
    if (st.segSrc(s) != kNone)
        return st.segments[s].begin == st.segments[s].end;
    return st.segText(s).len == 0 && !(st.segFlags[s] & sgCData);
}

std::uint32_t DocumentState::startLen(const Element& e) const
{
    // For an empty-element tag, endBegin already marks where the tag ends.
    if (e.flags & elEmptyTag)
        return e.endBegin - e.startBegin;
    // Up to the first '>' outside an attribute value.
    const Source& source = sources[e.src];
    const Encoding& enc = *source.encoding;
    // A '>' inside a quoted attribute value does not end the tag, so the scan tracks the open
    // quote.
    std::uint32_t quote = 0;
    std::size_t pos = e.startBegin;
    for (; pos < source.bytes.size(); pos += enc.unit()) {
        const std::uint32_t u = enc.unitAt(source.bytes, pos);
        if (quote) {
            if (u == quote)
                quote = 0;
        } else if (u == '"' || u == '\'') {
            quote = u;
        } else if (u == '>') {
            break;
        }
    }
    // The length includes the '>' unit: in UTF-8, with startBegin 10 and '>' at 14, the result is
    // 5.
    return static_cast<std::uint32_t>(pos + enc.unit() - e.startBegin);
}

std::uint32_t DocumentState::endLen(const Element& e) const
{
    if (e.flags & elEmptyTag)
        return 0;
    const Source& source = sources[e.src];
    const Encoding& enc = *source.encoding;
    std::size_t pos = e.endBegin;
    while (pos < source.bytes.size() && enc.unitAt(source.bytes, pos) != '>')
        pos += enc.unit();
    return static_cast<std::uint32_t>(pos + enc.unit() - e.endBegin);
}
void setSubtreeAlive(DocumentState& st, std::uint32_t element, bool alive)
{
    const auto set = [alive](std::uint8_t& flags, std::uint8_t bit) {
        flags = alive ? static_cast<std::uint8_t>(flags | bit)
                      : static_cast<std::uint8_t>(flags & ~bit);
    };
    set(st.elements[element].flags, elAlive);
    // The walk enters every child element it meets, so every segment and element in the subtree
    // gets the new alive bit.
    ItemWalk<> walk(st);
    walk.enter(element);
    for (ItemWalk<>::Step item; walk.next(item);) {
        if (item.kind == item.Segment) {
            set(st.segFlags[item.item], sgAlive);
        } else if (item.kind == item.Child) {
            set(st.elements[item.item].flags, elAlive);
            walk.enter(item.item);
        }
    }
}

} // namespace xmldoc

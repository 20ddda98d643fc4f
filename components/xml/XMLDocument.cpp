#include "XMLDocument.h"

#include "AtomicFile.h"
#include "DocumentState.h"
#include "History.h"
#include "KeptBytes.h"
#include "LoadEvents.h"
#include "LoadedValues.h"
#include "TextFeed.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

using namespace xmldoc;

namespace xmldoc {

DocumentState::DocumentState()
{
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
    hasFile = false;
    sources.clear();
    prologEnd = epilogBegin = 0;
    encoding = Encoding::utf8();
    lineEnd = "\n";
    // Given back, not only emptied: a load that ran out of memory must leave that memory free.
    const auto release = [](auto& container) {
        std::remove_reference_t<decltype(container)>().swap(container);
    };
    release(arena);
    release(elements);
    elements.emplace_back();
    rootKey = 0;
    release(names);
    names.emplace_back();
    release(manyAttrs);
    release(importParents);
    release(attrs);
    release(segments);
    release(segFlags);
    release(segKeyBase);
    release(segKeyStep);
    release(farKeys);
    release(pool);
    extras = SegmentExtras();
    release(ownLists);
    release(pieceLists);
    release(valuePieces);
    keyBase = nextKey; // keys are never reused by one document object
}

Str DocumentState::intern(std::string_view text)
{
    tailValid = false;
    if (arena.size() + text.size() > kMaxArena)
        throw XMLError("The document is too large.");
    const Str s{static_cast<std::uint32_t>(arena.size()), static_cast<std::uint32_t>(text.size())};
    appendArena(text.data(), text.size());
    return s;
}

std::uint32_t DocumentState::addName(Str name)
{
    if (names.size() >= kNone)
        throw XMLError("The document is too large.");
    names.push_back(name);
    return static_cast<std::uint32_t>(names.size() - 1);
}

void DocumentState::setAttrCount(std::uint32_t element, std::uint32_t count)
{
    Element& e = elements[element];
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
    if (tailValid && old.off == tail.off && old.len == tail.len
        && std::size_t(tail.off) + tail.len == arena.size())
        arena.resize(tail.off);
    tail = intern(text);
    tailValid = true;
    tailSegment = kNone;
    return tail;
}

std::vector<std::uint32_t>& DocumentState::ownItems(std::uint32_t element)
{
    Element& e = elements[element];
    if (!(e.flags & elOwnList)) {
        const std::uint32_t* first = pool.data() + e.listOff;
        ownLists[element].assign(first, first + e.itemCount);
        e.flags |= elOwnList;
    }
    return ownLists[element];
}

XMLKey DocumentState::allocateKey()
{
    if (nextKey == INT32_MAX)
        throw XMLError("The document has run out of keys.");
    return nextKey++;
}

std::uint32_t DocumentState::findKey(XMLKey key) const
{
    if (key < keyBase || key >= nextKey)
        return kNone;
    if (rootKey == key)
        return 0;
    // The first segment whose key is not below key.
    auto low = std::uint32_t{0};
    auto high = static_cast<std::uint32_t>(segments.size());
    while (low < high) {
        const std::uint32_t middle = low + (high - low) / 2;
        if (segKey(middle) < key)
            low = middle + 1;
        else
            high = middle;
    }
    if (low == segments.size())
        return kNone;
    const XMLKey found = segKey(low);
    if (found == key)
        return low | kSegmentBit;
    // The key before a first segment's is its element's.
    const std::uint32_t owner = segments[low].owner;
    if (found == key + 1 && owner != 0 && segment(owner, 0) == low)
        return owner;
    return kNone;
}

std::uint32_t DocumentState::lookupKey(XMLKey key) const
{
    const std::uint32_t v = findKey(key);
    if (v == kNone)
        return kNone;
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

} // namespace xmldoc

namespace {

DocumentState& stateOf(const std::shared_ptr<DocumentState>& state)
{
    if (!state)
        throw XMLError("There is no document.");
    return *state;
}

std::uint32_t checkElement(const std::shared_ptr<DocumentState>& state, std::uint32_t element,
                           std::uint32_t generation)
{
    DocumentState& st = stateOf(state);
    if (generation != st.generation || element >= st.elements.size()
        || !(st.elements[element].flags & elAlive))
        throw XMLError("The element no longer exists in the document.");
    return element;
}

void refuseWhileLoading(const DocumentState& st)
{
    if (st.loading)
        throw XMLError("The document cannot be changed while it is being loaded.");
}

struct PlacedMarkup
{
    std::size_t offset; // in the segment's text
    Piece piece;
};

// The comments and PIs of a stretch of source bytes that was one segment, with their offsets.
void collectMarkup(const DocumentState& st, std::uint32_t src, std::uint32_t begin,
                   std::uint32_t end, std::size_t base, std::vector<PlacedMarkup>& out)
{
    const std::vector<MarkupSpan>& spans = st.sources[src].markup;
    auto it = std::lower_bound(spans.begin(), spans.end(), begin,
                               [](const MarkupSpan& m, std::uint32_t b) { return m.begin < b; });
    for (; it != spans.end() && it->end <= end; ++it)
        out.push_back(PlacedMarkup{base + it->textOffset,
                                   Piece{Piece::Markup, 0, src, it->begin, it->end, 0}});
}

// A segment's comments and PIs, in order, with their offsets in its text.
std::vector<PlacedMarkup> markupOf(const DocumentState& st, std::uint32_t s)
{
    std::vector<PlacedMarkup> out;
    if (const std::int32_t pieces = st.segPieces(s); pieces >= 0) {
        std::size_t offset = 0;
        for (const Piece& p : st.pieceLists[pieces]) {
            switch (p.kind) {
            case Piece::Text:
            case Piece::CData:
                offset += p.end - p.begin;
                break;
            case Piece::Markup:
                out.push_back(PlacedMarkup{offset, p});
                break;
            case Piece::Raw:
                if (p.flags & (pfPlain | pfVerified)) {
                    // Perhaps a part of a segment: its markup is found by reading it.
                    std::vector<std::pair<std::size_t, Piece>> found;
                    markupOfPieces(st, {p}, found);
                    for (const auto& [at, piece] : found)
                        out.push_back(PlacedMarkup{offset + at, piece});
                } else {
                    collectMarkup(st, p.src, p.begin, p.end, offset, out);
                }
                offset += p.textLen;
                break;
            }
        }
    } else if (const std::uint32_t src = st.segSrc(s); src != kNone) {
        collectMarkup(st, src, st.segments[s].begin, st.segments[s].end, 0, out);
    }
    return out;
}

// The content of a segment as pieces.
std::vector<Piece> piecesOf(DocumentState& st, std::uint32_t s)
{
    if (const std::int32_t pieces = st.segPieces(s); pieces >= 0)
        return st.pieceLists[pieces];
    std::vector<Piece> out;
    const Segment& seg = st.segments[s];
    const bool cdata = (st.segFlags[s] & sgCData) != 0;
    if (const std::uint32_t src = st.segSrc(s); src != kNone) {
        if (seg.begin != seg.end)
            out.push_back(Piece{Piece::Raw, 0, src, seg.begin, seg.end,
                                static_cast<std::uint32_t>(st.segmentText(s).size())});
    } else {
        // No bytes of its own: its text is in the arena.
        const Str copy = st.segText(s);
        if (copy.len != 0 || cdata) {
            out.push_back(Piece{cdata ? Piece::CData : Piece::Text, 0, kNone, copy.off,
                                copy.off + copy.len, 0});
        }
    }
    return out;
}

void setPieces(DocumentState& st, std::uint32_t s, std::vector<Piece> pieces)
{
    SegmentExtra& extra = st.makeExtra(s);
    if (extra.pieces >= 0) {
        st.pieceLists[extra.pieces] = std::move(pieces);
    } else {
        st.pieceLists.push_back(std::move(pieces));
        extra.pieces = static_cast<std::int32_t>(st.pieceLists.size() - 1);
    }
}

std::uint32_t indexOfItem(const DocumentState& st, std::uint32_t element, std::uint32_t item,
                          bool segment)
{
    const std::uint32_t* items = st.items(element);
    const std::uint32_t n = st.elements[element].itemCount;
    for (std::uint32_t i = segment ? 0 : 1; i < n; i += 2) {
        if (items[i] == item)
            return i;
    }
    throw XMLError("The document is damaged: an item is missing from its parent.");
}

// Keys named by a caller (SetKey, AddText) must come from NewKey and be unused.
XMLKey claimKey(DocumentState& st, XMLKey key)
{
    if (key < st.keyBase || key >= st.nextKey || st.findKey(key) != kNone)
        throw XMLError("The key " + std::to_string(key) + " is not a free key of this document.");
    return key;
}

FileStamp writeAtomically(const DocumentState& st, const std::string& path)
{
    try {
        AtomicFile file(path);
        writeDocument(st, file.Descriptor(), path);
        return file.Commit();
    } catch (const AtomicFileError& error) {
        throw XMLError("Cannot save \"" + path + "\": " + error.what() + ".");
    }
}

// Every character of the root element's bytes can be written in the encoding.
bool canHold(const Encoding& target, const DocumentState& imported)
{
    const Source& source = imported.sources[0];
    if (source.encoding->sameAs(target) || target.unicode())
        return true;
    const Element& root = imported.elements[0];
    const std::string_view bytes(source.bytes.data(), root.endBegin + imported.endLen(root));
    std::size_t pos = root.startBegin;
    std::string scratch;
    while (pos < bytes.size()) {
        char32_t cp = 0;
        if (!source.encoding->next(bytes, pos, cp) || !target.append(scratch, cp))
            return false;
        scratch.clear();
    }
    return true;
}


// A segment's content before an edit, as pieces; textLen is the length of its text. A segment
// that is its own bytes in the file is one Raw piece, plain when the bytes are the text.
std::vector<Piece> editablePieces(const DocumentState& st, std::uint32_t s, std::size_t textLen)
{
    if (const std::int32_t pieces = st.segPieces(s); pieces >= 0)
        return st.pieceLists[pieces];
    const Segment& seg = st.segments[s];
    const std::uint8_t flags = st.segFlags[s];
    if (const std::uint32_t src = st.segSrc(s); src != kNone) {
        if (seg.begin == seg.end)
            return {};
        Piece raw{Piece::Raw, 0, src, seg.begin, seg.end, static_cast<std::uint32_t>(textLen)};
        if ((flags & sgTextInSource) && !(flags & sgTextCrLf))
            raw.flags = pfPlain | pfVerified;
        return {raw};
    }
    const Str copy = st.segText(s);
    if (copy.len == 0 && !(flags & sgCData))
        return {};
    const Piece::Kind kind = (flags & sgCData) ? Piece::CData : Piece::Text;
    return {Piece{kind, 0, kNone, copy.off, copy.off + copy.len, 0}};
}

bool allVerified(const std::vector<Piece>& pieces)
{
    return std::all_of(pieces.begin(), pieces.end(), [](const Piece& p) {
        return p.kind != Piece::Raw || (p.flags & (pfPlain | pfVerified));
    });
}

// The segment now holds the text at edit.copy: the parts of before outside the edited range
// keep their bytes (KeptBytes.h).
void storeKept(DocumentState& st, std::uint32_t s, Str copy, std::optional<std::vector<Piece>> kept)
{
    st.markDirty(st.segments[s].owner);
    st.segFlags[s] &= static_cast<std::uint8_t>(~(sgTextInSource | sgTextCrLf | sgRun));
    SegmentExtra& extra = st.makeExtra(s);
    extra.text = copy;
    extra.src = kNone;
    if (!kept || onlyNewText(*kept)) {
        if (extra.pieces >= 0)
            st.pieceLists[extra.pieces].clear();
        extra.pieces = -1;
        return;
    }
    setPieces(st, s, std::move(*kept));
}

void storeEdited(DocumentState& st, std::uint32_t s, const std::vector<Piece>& before,
                 const TextEdit& edit)
{
    std::optional<std::vector<Piece>> kept;
    if (!before.empty())
        kept = keepAround(st, before, edit, false, (st.segFlags[s] & sgCData) != 0);
    storeKept(st, s, edit.copy, std::move(kept));
}

// The whole new text at once, for a segment whose text is its file bytes read with other line
// ends, or whose bytes have not been read back yet.
void storeWhole(DocumentState& st, std::uint32_t s, const std::string& stored)
{
    const std::string old = st.segmentText(s);
    if (stored != old && restoreSegment(st, s, stored)) {
        // Back to the text it was loaded with: written as loaded again.
    } else if (stored != old) {
        rememberSegment(st, s, old);
        std::vector<Piece> before = editablePieces(st, s, old.size());
        bool readable = allVerified(before);
        if (!readable) {
            const std::optional<std::string> text = piecesText(st, before, false);
            readable = text && *text == old;
        }
        if (readable) {
            std::size_t prefix = commonStart(old.data(), stored.data(),
                                             std::min(old.size(), stored.size()));
            std::size_t suffix = 0;
            while (suffix < old.size() - prefix && suffix < stored.size() - prefix
                   && old[old.size() - 1 - suffix] == stored[stored.size() - 1 - suffix])
                ++suffix;
            toCharacterBoundaries(stored, old.size(), prefix, suffix);
            const Str copy = st.replace(st.makeExtra(s).text, stored);
            storeEdited(st, s, before, TextEdit{old.size(), stored.size(), prefix, suffix, copy});
            return;
        }
        // Bytes that cannot be read back (an entity declared outside the file): the text is
        // written new, its comments and PIs kept.
        std::vector<PlacedMarkup> markup = markupOf(st, s);
        const Str copy = st.replace(st.makeExtra(s).text, stored);
        st.markDirty(st.segments[s].owner);
        st.segFlags[s] &= static_cast<std::uint8_t>(~(sgTextInSource | sgTextCrLf | sgRun));
        SegmentExtra& extra = st.makeExtra(s);
        extra.text = copy;
        if (markup.empty()) {
            extra.src = kNone;
            if (extra.pieces >= 0)
                st.pieceLists[extra.pieces].clear();
            extra.pieces = -1;
        } else {
            // Comments and PIs keep their place in the unchanged text before and after the
            // edit; one inside the replaced part goes after the new text of that part.
            std::size_t prefix = 0;
            while (prefix < old.size() && prefix < stored.size() && old[prefix] == stored[prefix])
                ++prefix;
            std::size_t suffix = 0;
            while (suffix < old.size() - prefix && suffix < stored.size() - prefix
                   && old[old.size() - 1 - suffix] == stored[stored.size() - 1 - suffix])
                ++suffix;
            for (PlacedMarkup& m : markup) {
                if (m.offset <= prefix)
                    continue;
                m.offset = m.offset >= old.size() - suffix ? m.offset - old.size() + stored.size()
                                                           : stored.size() - suffix;
            }
            const Piece::Kind kind = (st.segFlags[s] & sgCData) ? Piece::CData : Piece::Text;
            std::vector<Piece> pieces;
            std::size_t done = 0;
            for (const PlacedMarkup& m : markup) {
                // Never split a UTF-8 sequence.
                std::size_t at = std::max(done, std::min<std::size_t>(m.offset, stored.size()));
                while (at < stored.size()
                       && (static_cast<unsigned char>(stored[at]) & 0xC0) == 0x80)
                    ++at;
                if (at > done)
                    pieces.push_back(Piece{kind, 0, kNone,
                                           copy.off + static_cast<std::uint32_t>(done),
                                           copy.off + static_cast<std::uint32_t>(at), 0});
                pieces.push_back(m.piece);
                done = at;
            }
            if (done < stored.size() || pieces.empty())
                pieces.push_back(Piece{kind, 0, kNone, copy.off + static_cast<std::uint32_t>(done),
                                       copy.off + copy.len, 0});
            setPieces(st, s, std::move(pieces));
        }
    }
}

constexpr std::size_t kFeedBlock = 16384;

// Stores the new text of a plain segment while comparing it with the old, block by block, in
// one pass: in place when the old text is the field's own slot at the arena's tail (where
// only the blocks that differ are written), else after the arena's end. False, having read
// nothing, when the segment needs storeWhole.
bool storeStreaming(DocumentState& st, std::uint32_t s, TextFeed& feed, bool allowInPlace)
{
    const std::uint8_t flags = st.segFlags[s];
    if (flags & sgTextCrLf)
        return false;
    // The content before the edit; bytes not read back yet take the whole path.
    const std::vector<Piece> before = editablePieces(st, s, st.segText(s).len);
    if (!allVerified(before))
        return false;
    // Overwriting the old text is only allowed once what it was loaded as is remembered.
    const LoadedValues::SegmentBefore* loaded = loadedSegment(st, s);
    const SegmentExtra* fieldExtra = st.extraOf(s);
    const Str field = fieldExtra ? fieldExtra->text : Str{};
    const bool inPlace = allowInPlace && loaded && fieldExtra && !(flags & sgTextInSource)
                         && st.tailValid && field.off == st.tail.off && field.len == st.tail.len
                         && std::size_t(field.off) + field.len == st.arena.size();
    const std::size_t base = inPlace ? field.off : st.arena.size();
    const std::size_t needed = base + feed.bound();
    if (needed > kMaxArena)
        return false; // storeWhole refuses it with the usual message
    // Reserved first: no growth while the old text is read or overwritten.
    if (needed > st.arena.capacity())
        st.arena.reserve(std::max(needed, st.arena.capacity() + st.arena.capacity() / 4 + 65536));
    const Str oldText = st.segText(s);
    const char* old = ((flags & sgTextInSource) ? st.sources[st.segSrc(s)].bytes.data()
                                                : st.arena.data())
                      + oldText.off;
    // How many last bytes it shares with the old, read before the old is written over.
    const std::size_t sharedEnd = feed.commonEnd(old, oldText.len);
    // How many first bytes the new text shares with the old: known at the first difference.
    constexpr std::size_t unknown = std::string_view::npos;
    std::size_t shared = unknown;
    std::size_t length = 0;
    char block[kFeedBlock];
    for (;;) {
        // The old bytes at the same place, compared while the block is converted; in place,
        // a block that matches them is not written.
        const std::size_t left = length < oldText.len ? oldText.len - length : 0;
        const char* was = left == 0 ? nullptr
                          : inPlace ? st.arena.data() + base + length
                                    : old + length;
        std::size_t same = 0;
        const std::size_t n = inPlace || shared == unknown
                                  ? feed.next(block, sizeof block, was, left, same)
                                  : feed.next(block, sizeof block);
        if (n == 0)
            break;
        const std::size_t over = std::min(n, left);
        if (same < over || (over < n && shared == unknown))
            shared = std::min(shared, length + same);
        if (inPlace) {
            if (same < over)
                std::memcpy(st.arena.data() + base + length + same, block + same, over - same);
            if (over < n)
                st.arena.append(block + over, n - over);
        } else {
            st.arena.append(block, n);
        }
        length += n;
    }
    shared = std::min(shared, length);
    if (shared == length && length == oldText.len) {
        if (!inPlace)
            st.arena.resize(base);
        return true;
    }
    // Whether it is the loaded text again, from what is known of how the old one compared with
    // it: typing something and taking it back reads neither the loaded text nor the new one.
    const std::string_view loadedText = loaded ? std::string_view(loaded->text)
                                               : std::string_view(old, oldText.len);
    const std::size_t oldShared = !loaded                          ? oldText.len
                                  : inPlace && st.tailSegment == s ? st.tailLoadedShared
                                  : holdsLoadedText(st, s)         ? loadedText.size()
                                                                   : unknown;
    const std::string_view typed(st.arena.data() + base, length);
    const std::size_t sharedLoaded = sharedWithLoaded(typed, loadedText, shared, oldShared);
    if (loaded && sharedLoaded == length && length == loadedText.size()) {
        // Back to the text it was loaded with: written as loaded again. Nothing refers to the
        // bytes just written at the arena's end.
        restoreLoadedSegment(st, s);
        st.arena.resize(base);
        return true;
    }
    if (!loaded)
        rememberSegment(st, s, std::string(old, oldText.len)); // not overwritten: not in place
    st.arena.resize(base + length);
    const Str copy{static_cast<std::uint32_t>(base), static_cast<std::uint32_t>(length)};
    st.tail = copy;
    st.tailValid = true;
    st.tailSegment = s;
    st.tailLoadedShared = sharedLoaded;
    std::size_t prefix = shared;
    std::size_t suffix = sharedEnd;
    toCharacterBoundaries(typed, oldText.len, prefix, suffix);
    storeEdited(st, s, before, TextEdit{oldText.len, length, prefix, suffix, copy});
    return true;
}

// The segment's text is the arena's tail, typed into just before: the keystroke can change
// it in place, the step keeping only the range it changed.
bool typingInPlace(const DocumentState& st, std::uint32_t s)
{
    if (st.segFlags[s] & (sgTextInSource | sgTextCrLf))
        return false;
    const SegmentExtra* extra = st.extraOf(s);
    // Kept bytes around an earlier keystroke are kept around this one too, once read back.
    return extra && extra->src == kNone
           && (extra->pieces < 0 || allVerified(st.pieceLists[extra->pieces]))
           && loadedSegment(st, s) && st.tailValid && extra->text.off == st.tail.off
           && extra->text.len == st.tail.len
           && std::size_t(extra->text.off) + extra->text.len == st.arena.size();
}

// How many last bytes a and b (n bytes each at least) share, n at most.
std::size_t commonEnd(const char* a, const char* b, std::size_t n)
{
    std::size_t same = 0;
    while (same + 8 <= n) {
        std::uint64_t x = 0;
        std::uint64_t y = 0;
        std::memcpy(&x, a - same - 8, 8);
        std::memcpy(&y, b - same - 8, 8);
        if (x != y)
            break;
        same += 8;
    }
    while (same < n
           && a[-1 - static_cast<std::ptrdiff_t>(same)]
                  == b[-1 - static_cast<std::ptrdiff_t>(same)])
        ++same;
    return same;
}

// A keystroke into the text typingInPlace allows: the changed range is replaced in place and
// kept in the step as it was.
// text shares its first p bytes with the old text.
void storeInPlace(DocumentState& st, std::uint32_t s, std::string_view text, std::size_t p)
{
    const Str field = st.extraOf(s)->text;
    const char* old = st.arena.data() + field.off;
    const std::size_t m = field.len;
    const std::size_t n = text.size();
    if (p == m && m == n)
        return;
    const std::size_t q = commonEnd(old + m, text.data() + n, std::min(m, n) - p);
    History& history = historyOf(st);
    if (history.done == history.steps.size() && !history.steps.empty()) {
        const Step& last = history.steps.back();
        if (last.open && last.typing == typingText(s) && last.typedBegin != kNone
            && (p > last.typedEnd || m - q < last.typedBegin))
            history.endTyping();
    }
    const std::uint32_t owner = st.segments[s].owner;
    recordDirtyChain(st, owner);
    // Kept bytes around the keystroke: the pieces it changes are kept in the step, or the whole
    // record when none are left. The new pieces are worked out first: the keystroke's text
    // goes in place, at the same offset.
    const std::int32_t pieces = st.extraOf(s)->pieces;
    std::optional<std::vector<Piece>> kept;
    if (pieces >= 0) {
        std::size_t prefix = p;
        std::size_t suffix = q;
        toCharacterBoundaries(text, m, prefix, suffix);
        kept = keepAround(st, st.pieceLists[pieces],
                          TextEdit{m, n, prefix, suffix, Str{field.off, std::uint32_t(n)}}, false,
                          (st.segFlags[s] & sgCData) != 0);
        if (kept && !onlyNewText(*kept))
            recordPieces(st, s, st.pieceLists[pieces], *kept, std::int64_t(n) - std::int64_t(m));
        else
            recordSegment(st, s);
    }
    recordTextRange(st, s, p, q, std::string_view(old + p, m - p - q));
    if (Step* step = recordingStep(st)) {
        step->typedBegin = static_cast<std::uint32_t>(p);
        step->typedEnd = static_cast<std::uint32_t>(n - q);
    }
    replaceTextRange(st, s, p, q, text.substr(p, n - p - q));
    st.markDirty(owner);
    if (pieces >= 0)
        storeKept(st, s, st.extraOf(s)->text, std::move(kept));
    // Typed back to the text it was loaded with: written as loaded again. The typed bytes stay
    // in the arena, where the step's range finds them. How the text compares with the loaded
    // one is followed from keystroke to keystroke, as storeStreaming does.
    const LoadedValues::SegmentBefore* loaded = loadedSegment(st, s);
    const std::size_t oldShared = st.tailSegment == s ? st.tailLoadedShared
                                                      : std::string_view::npos;
    const Str now = st.extraOf(s)->text;
    const std::size_t sharedLoaded = loaded ? sharedWithLoaded(
                                         std::string_view(st.arena.data() + now.off, now.len),
                                         loaded->text, p, oldShared)
                                            : std::string_view::npos;
    st.tail = now;
    st.tailValid = true;
    st.tailSegment = s;
    st.tailLoadedShared = sharedLoaded;
    if (loaded && sharedLoaded == n && n == loaded->text.size()) {
        // Back to the loaded text within the step that left it: the step forgets the typing,
        // and the slot typed into goes back to the arena, as without a history.
        const bool dropped = dropChangesBackToLoaded(st, s, loaded->segment, loaded->flags,
                                                     loaded->extra);
        if (!dropped)
            recordSegment(st, s);
        restoreLoadedSegment(st, s);
        if (dropped && std::size_t(now.off) + now.len == st.arena.size())
            st.arena.resize(now.off);
    }
}

// SetText once the key is known to be a live segment.
bool storeText(DocumentState& st, XMLKey key, std::uint32_t segment, TextFeed feed)
{
    Recording recording(st, "Typing", typingText(segment));
    if (typingInPlace(st, segment)) {
        History& history = historyOf(st);
        if (history.typedRoom < feed.bound() + kFeedBlock) {
            // With room to spare: typing grows the text a character at a time.
            history.typedRoom = feed.bound() + feed.bound() / 4 + kFeedBlock;
            history.typed.reset();
            history.typed.reset(new char[history.typedRoom]);
        }
        // Converted and compared with the old text in one pass, until they first differ.
        char* typed = history.typed.get();
        const Str field = st.extraOf(segment)->text;
        const char* old = st.arena.data() + field.off;
        constexpr std::size_t unknown = std::string_view::npos;
        std::size_t shared = unknown;
        std::size_t length = 0;
        for (;;) {
            const std::size_t left = length < field.len ? field.len - length : 0;
            std::size_t same = 0;
            const std::size_t n = shared == unknown
                                      ? feed.next(typed + length, kFeedBlock,
                                                  left ? old + length : nullptr, left, same)
                                      : feed.next(typed + length, kFeedBlock);
            if (n == 0)
                break;
            if (shared == unknown && (same < std::min(n, left) || n > left))
                shared = length + std::min(same, left);
            length += n;
        }
        storeInPlace(st, segment, std::string_view(typed, length),
                     std::min({shared, length, std::size_t(field.len)}));
    } else {
        recordDirtyChain(st, st.segments[segment].owner);
        recordSegment(st, segment);
        // The old text's slot stays as the step keeps it.
        if (!storeStreaming(st, segment, feed, false)) {
            std::string stored;
            char block[kFeedBlock];
            while (const std::size_t n = feed.next(block, sizeof block))
                stored.append(block, n);
            st.tailValid = false;
            storeWhole(st, segment, stored);
        }
    }
    recordItems(st, {segment | kSegmentBit, 0}, {segment | kSegmentBit, 0});
    st.textChanged(key);
    return feed.sawCarriageReturn();
}

// An import can announce millions of items: each waits in a few bytes, its relative's key as a
// number (the first event's relative is given apart).
struct PendingEvent
{
    XMLKey relative;
    XMLKey key;
    std::uint32_t element; // for the name of an element
    std::uint8_t relationship;
    bool text;
};

// Takes an import back out unless it is committed: a failure part-way (memory, a listener that
// throws) leaves the document as it was. Records are only appended, so cutting each array back to
// its old length undoes them; nothing here allocates.
class ImportUndo
{
public:
    ImportUndo(DocumentState& st, std::uint32_t owner, std::uint32_t insertAt)
        : m_st(st)
        , m_owner(owner)
        , m_insertAt(insertAt)
        , m_elements(st.elements.size())
        , m_attrs(st.attrs.size())
        , m_segments(st.segments.size())
        , m_extras(st.extras.orderedCount())
        , m_pool(st.pool.size())
        , m_names(st.names.size())
        , m_arena(st.arena.size())
        , m_sources(st.sources.size())
        , m_flags(st.elements[owner].flags)
        , m_itemCount(st.elements[owner].itemCount)
        , m_capacities{st.elements.capacity(), st.attrs.capacity(),     st.segments.capacity(),
                       st.extras.capacity(),   st.pool.capacity(),      st.arena.capacity(),
                       st.segFlags.capacity(), st.segKeyStep.capacity()}
    {
        // markDirty stops at the first element already marked.
        m_clean = owner;
        while (m_clean != kNone && !(st.elements[m_clean].flags & elDirty))
            m_clean = st.parentOf(m_clean);
    }
    // An import forgets what edited segments held when loaded. It is set aside here so that a
    // rollback can bring it back.
    void forgetLoadedSegments()
    {
        if (m_st.loaded)
            m_st.loaded->segments.swap(m_loadedSegments);
        m_loadedSetAside = true;
    }
    void commit() { m_committed = true; }
    ~ImportUndo()
    {
        if (m_committed)
            return;
        if (m_loadedSetAside && m_st.loaded)
            m_st.loaded->segments.swap(m_loadedSegments);
        if (m_st.loaded) { // what a listener's edits of the new elements remembered
            std::erase_if(m_st.loaded->names,
                          [this](const auto& name) { return name.first >= m_elements; });
            std::erase_if(m_st.loaded->values,
                          [this](const auto& value) { return (value.first >> 32) >= m_elements; });
        }
        // Before the owner's items go back: its parent is found through them.
        for (std::uint32_t e = m_owner; e != m_clean; e = m_st.parentOf(e))
            m_st.elements[e].flags &= static_cast<std::uint8_t>(~elDirty);
        Element& owner = m_st.elements[m_owner];
        if (owner.flags & elOwnList) {
            if (m_flags & elOwnList) {
                auto& items = m_st.ownLists.find(m_owner)->second;
                if (items.size() > m_itemCount) // the insert of the two new items went through
                    items.erase(items.begin() + m_insertAt, items.begin() + m_insertAt + 2);
            } else {
                m_st.ownLists.erase(m_owner);
            }
        }
        owner.flags = m_flags;
        owner.itemCount = m_itemCount;
        m_st.elements.erase(m_st.elements.begin() + static_cast<std::ptrdiff_t>(m_elements),
                            m_st.elements.end());
        m_st.attrs.erase(m_st.attrs.begin() + static_cast<std::ptrdiff_t>(m_attrs),
                         m_st.attrs.end());
        std::erase_if(m_st.manyAttrs,
                      [this](const auto& count) { return count.first >= m_elements; });
        std::erase_if(m_st.importParents,
                      [this](const auto& parent) { return parent.first >= m_elements; });
        m_st.names.resize(m_names);
        m_st.segments.erase(m_st.segments.begin() + static_cast<std::ptrdiff_t>(m_segments),
                            m_st.segments.end());
        if (m_st.segFlags.size() > m_segments)
            m_st.segFlags.resize(m_segments);
        if (m_st.segKeyStep.size() > m_segments)
            m_st.segKeyStep.resize(m_segments);
        const std::size_t blocks = (m_segments + kKeyBlock - 1) / kKeyBlock;
        if (m_st.segKeyBase.size() > blocks)
            m_st.segKeyBase.resize(blocks);
        std::erase_if(m_st.farKeys, [this](const auto& key) { return key.first >= m_segments; });
        m_st.extras.truncate(m_extras);
        m_st.pool.erase(m_st.pool.begin() + static_cast<std::ptrdiff_t>(m_pool), m_st.pool.end());
        m_st.arena.resize(m_arena);
        while (m_st.sources.size() > m_sources)
            m_st.sources.pop_back();
        m_st.tailValid = false;
        // What the import made the arrays grow by goes back too. shrink_to_fit gives up
        // quietly when it cannot allocate, so this still throws nothing.
        if (m_st.elements.capacity() != m_capacities[0])
            m_st.elements.shrink_to_fit();
        if (m_st.attrs.capacity() != m_capacities[1])
            m_st.attrs.shrink_to_fit();
        if (m_st.segments.capacity() != m_capacities[2])
            m_st.segments.shrink_to_fit();
        if (m_st.extras.capacity() != m_capacities[3])
            m_st.extras.shrinkToFit();
        if (m_st.segFlags.capacity() != m_capacities[6])
            m_st.segFlags.shrink_to_fit();
        if (m_st.segKeyStep.capacity() != m_capacities[7])
            m_st.segKeyStep.shrink_to_fit();
        if (m_st.pool.capacity() != m_capacities[4])
            m_st.pool.shrink_to_fit();
        if (m_st.arena.capacity() != m_capacities[5])
            m_st.arena.shrink_to_fit();
    }
    ImportUndo(const ImportUndo&) = delete;
    ImportUndo& operator=(const ImportUndo&) = delete;

private:
    DocumentState& m_st;
    std::uint32_t m_owner;
    std::uint32_t m_insertAt; // item position of the new element in the owner's list
    std::size_t m_elements, m_attrs, m_segments, m_extras, m_pool, m_names, m_arena, m_sources;
    std::uint8_t m_flags;
    std::uint32_t m_itemCount;
    std::size_t m_capacities[8];
    std::uint32_t m_clean = kNone;
    std::unordered_map<std::uint32_t, LoadedValues::SegmentBefore> m_loadedSegments;
    bool m_loadedSetAside = false;
    bool m_committed = false;
};

} // namespace

// --- XMLDocument ---------------------------------------------------------------------------------

XMLDocument::XMLDocument(std::shared_ptr<DocumentState> state, std::uint32_t element,
                         std::uint32_t generation)
    : m_state(std::move(state))
    , m_element(element)
    , m_generation(generation)
{}

XMLDocument XMLDocument::Create()
{
    auto state = std::make_shared<DocumentState>();
    const std::uint32_t generation = state->generation;
    return XMLDocument(std::move(state), 0, generation);
}

void XMLDocument::SetListener(XMLDocumentEvents* listener)
{
    stateOf(m_state).listener = listener;
}

void XMLDocument::SetProgress(Progress progress)
{
    stateOf(m_state).progress = std::move(progress);
}

void XMLDocument::SetParseOnSecondThread(bool on)
{
    stateOf(m_state).parseOnSecondThread = on;
}

void XMLDocument::LoadFile(const std::string& path)
{
    DocumentState& st = stateOf(m_state);
    refuseWhileLoading(st);
    st.reset();
    ++st.generation;
    m_element = 0;
    m_generation = st.generation;
    st.loading = true;
    try {
        // Taken before reading: a change made while it loads shows as a change.
        std::optional<FileStamp> stamp = FileStamp::Of(path);
        try {
            if (st.parseOnSecondThread) {
                parseFileWithEventsOnThisThread(st, path);
            } else {
                EventRaiser events(st);
                parseFile(st, path, &events);
            }
        } catch (const std::bad_alloc&) {
            throw XMLError(NotEnoughMemoryToOpen(path));
        }
        st.hasFile = true;
        st.fileStamp = stamp;
    } catch (...) {
        st.reset();
        ++st.generation;
        m_generation = st.generation;
        throw;
    }
    st.loading = false;
    st.fileName = path;
}

void XMLDocument::SaveFile(const std::string& path)
{
    DocumentState& st = stateOf(m_state);
    refuseWhileLoading(st);
    const std::string target = path.empty() ? st.fileName : path;
    if (target.empty())
        throw XMLError("The document has no file name yet.");
    validateForSave(st);
    st.fileStamp = writeAtomically(st, target);
    st.fileName = target;
    History& history = historyOf(st);
    history.endTyping(); // typing on is a change from the saved state
    history.savedId = history.topId();
}

std::string XMLDocument::FileName() const
{
    return stateOf(m_state).fileName;
}

bool XMLDocument::FileChangedOnDisk() const
{
    const DocumentState& st = stateOf(m_state);
    if (st.fileName.empty() || !st.fileStamp)
        return false;
    const std::optional<FileStamp> now = FileStamp::Of(st.fileName);
    return now && *now != *st.fileStamp;
}

bool XMLDocument::FileDeletedOnDisk() const
{
    const DocumentState& st = stateOf(m_state);
    if (st.fileName.empty() || !st.fileStamp)
        return false;
    struct stat info = {};
    return ::stat(st.fileName.c_str(), &info) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

namespace {
void importFile(DocumentState& st, const std::string& path, XMLKey key, std::uint32_t target);
}

void XMLDocument::ImportFile(const std::string& path, XMLKey key)
{
    DocumentState& st = stateOf(m_state);
    refuseWhileLoading(st);
    const std::uint32_t target = st.lookupKey(key);
    if (target == kNone)
        throw XMLError("No element or text segment has the key " + std::to_string(key) + ".");

    try {
        importFile(st, path, key, target);
    } catch (const std::bad_alloc&) {
        throw XMLError(NotEnoughMemoryToOpen(path));
    }
}

namespace {

// Where an imported element goes in the owner's items; the new empty segment follows it.
struct ImportPlace
{
    std::uint32_t owner = 0;
    std::uint32_t insertAt = 0; // item position of the new element
    bool afterSegment = false;  // false: after the last item of the element the key names
};

ImportPlace findImportPlace(const DocumentState& st, std::uint32_t target)
{
    if (target & kSegmentBit) {
        const std::uint32_t s = target & ~kSegmentBit;
        const std::uint32_t owner = st.segments[s].owner;
        return {owner, indexOfItem(st, owner, s, true) + 1, true};
    }
    if (st.elements[target].itemCount == 0)
        throw XMLError("The element has no text segment to import after.");
    return {target, st.elements[target].itemCount, false};
}

// Where the copied records start in ours, and whether they keep their bytes (in source src).
struct ImportedRecords
{
    bool raw = false;
    std::uint16_t src = kNoSource;
    std::uint32_t elementBase = 0;
    std::uint32_t segmentBase = 0;
};

// Throws before anything changes when the records cannot be taken in.
ImportedRecords planImportedRecords(const DocumentState& st, const DocumentState& imported,
                                    bool declaresEntities)
{
    ImportedRecords at;
    // The imported bytes are kept (converted to the document's encoding, comments and all) when
    // the document's encoding can hold every character of the imported element and no entity of
    // the imported file's own DTD is referred to; otherwise the element is written from its data.
    at.raw = !declaresEntities && canHold(*st.encoding, imported);
    if (at.raw && st.sources.size() >= kNoSource)
        throw XMLError("Too many files have been imported into this document.");
    at.src = at.raw ? static_cast<std::uint16_t>(st.sources.size()) : kNoSource;
    at.elementBase = static_cast<std::uint32_t>(st.elements.size());
    at.segmentBase = static_cast<std::uint32_t>(st.segments.size());
    if (at.elementBase + imported.elements.size() >= kSegmentBit
        || at.segmentBase + imported.segments.size() + 1 >= kSegmentBit)
        throw XMLError("The document has too many items.");
    return at;
}

// Room for more records at once, still growing by half again at least: a document that takes
// many small imports must not copy its arrays at every one.
template<typename Records>
void reserveMore(Records& records, std::size_t more)
{
    if (records.size() + more > records.capacity())
        records.reserve(
            std::max(records.size() + more, records.capacity() + records.capacity() / 2));
}

void copyImportedElements(DocumentState& st, const DocumentState& imported, std::uint32_t owner,
                          const ImportedRecords& at)
{
    std::unordered_map<std::uint32_t, Str> names; // imported arena offset -> ours
    const auto name = [&](Str s) {
        const auto it = names.find(s.off);
        if (it != names.end())
            return it->second;
        const Str copy = st.intern(imported.str(s));
        names.emplace(s.off, copy);
        return copy;
    };
    std::unordered_map<std::uint32_t, std::uint32_t> nameIds; // imported -> ours
    const auto nameId = [&](std::uint32_t id) {
        const auto it = nameIds.find(id);
        if (it != nameIds.end())
            return it->second;
        const std::uint32_t copy = st.addName(name(imported.names[id]));
        nameIds.emplace(id, copy);
        return copy;
    };

    // Grown a record at a time, the arrays would be copied over and over, old and new copies
    // held at once.
    reserveMore(st.elements, imported.elements.size());
    reserveMore(st.attrs, imported.attrs.size());
    reserveMore(st.pool, imported.pool.size());
    for (std::size_t i = 0; i < imported.elements.size(); ++i) {
        Element e = imported.elements[i];
        e.name = nameId(e.name);
        const std::uint32_t attrBegin = static_cast<std::uint32_t>(st.attrs.size());
        const std::uint32_t attrCount = imported.attrCount(static_cast<std::uint32_t>(i));
        for (std::uint32_t a = 0; a < attrCount; ++a) {
            Attr attr = imported.attrs[e.attrBegin + a];
            attr.name = name(attr.name);
            attr.value = st.intern(imported.str(attr.value));
            st.attrs.push_back(attr);
        }
        e.attrBegin = attrBegin;
        const std::uint32_t* items = imported.items(static_cast<std::uint32_t>(i));
        e.listOff = static_cast<std::uint32_t>(st.pool.size());
        for (std::uint32_t k = 0; k < e.itemCount; ++k)
            st.pool.push_back(items[k] + (k % 2 ? at.elementBase : at.segmentBase));
        if (at.raw && e.src != kNoSource) {
            e.src = at.src;
        } else {
            e.src = kNoSource;
            e.flags &= static_cast<std::uint8_t>(~elEmptyTag);
        }
        if (i == 0)
            e.flags |= elImportRoot;
        st.elements.push_back(e);
        if (i == 0)
            st.importParents[at.elementBase] = owner;
        if (attrCount >= kManyAttrs)
            st.setAttrCount(static_cast<std::uint32_t>(st.elements.size() - 1), attrCount);
    }
}

void copyImportedSegments(DocumentState& st, const DocumentState& imported,
                          const ImportedRecords& at)
{
    const std::size_t count = imported.segments.size();
    reserveMore(st.segments, count + 1); // and the one after the import
    reserveMore(st.segFlags, count + 1);
    reserveMore(st.segKeyStep, count + 1);
    st.extras.reserveMore(count + 1);
    for (std::uint32_t i = 0; i < imported.segments.size(); ++i) {
        Segment copy = imported.segments[i];
        copy.owner += at.elementBase;
        const bool rawSegment = at.raw && imported.segSrc(i) != kNone;
        const Str text = !rawSegment ? st.intern(imported.segmentText(i))
                         : (imported.segFlags[i] & sgTextInSource)
                             ? Str{}
                             : st.intern(imported.str(imported.segText(i)));
        const std::uint32_t s = st.addSegment(copy, 0); // keyed by keyImportedTree
        st.segFlags[s] = imported.segFlags[i] & static_cast<std::uint8_t>(~sgExtra);
        SegmentExtra& extra = st.makeExtra(s);
        extra.src = rawSegment ? at.src : kNone;
        extra.text = text;
        if (!rawSegment)
            st.segFlags[s] &= static_cast<std::uint8_t>(~(sgTextInSource | sgTextCrLf));
    }
}

// Appends the imported records; nothing refers to them yet.
void copyImported(DocumentState& st, DocumentState& imported, std::uint32_t owner,
                  const ImportedRecords& at)
{
    copyImportedElements(st, imported, owner, at);
    copyImportedSegments(st, imported, at);
    if (at.raw)
        st.sources.push_back(std::move(imported.sources[0]));
}

// Keys the copied tree from element root down in the order a rebuild walks it, and lists the
// events that announce it in that order.
std::vector<PendingEvent> keyImportedTree(DocumentState& st, std::uint32_t root,
                                          int rootRelationship, std::size_t items)
{
    std::vector<PendingEvent> events;
    events.reserve(items + 1); // and the segment after the import
    struct Frame
    {
        std::uint32_t element;
        std::uint32_t item;
        XMLKey key;
    };
    std::vector<Frame> stack;
    // An element's key is the one before its first segment's, which is keyed next.
    const auto enter = [&](std::uint32_t e, XMLKey relative, int relationship) {
        const XMLKey key = st.allocateKey();
        events.push_back({relative, key, e, static_cast<std::uint8_t>(relationship), false});
        stack.push_back({e, 0, key});
    };
    enter(root, 0, rootRelationship);
    while (!stack.empty()) {
        Frame& f = stack.back();
        const Element& el = st.elements[f.element];
        if (f.item >= el.itemCount) {
            stack.pop_back();
            continue;
        }
        const std::uint32_t item = st.items(f.element)[f.item];
        const bool isChild = f.item % 2 == 1;
        ++f.item;
        if (isChild) {
            enter(item, f.key, xmlChild);
        } else {
            const XMLKey key = st.allocateKey();
            st.setSegKey(item, key);
            events.push_back({f.key, key, kNone, xmlChild, true});
        }
    }
    return events;
}

// Appends the keyed empty segment of owner that is to follow the new element; returns its index.
std::uint32_t appendFollowingSegment(DocumentState& st, std::uint32_t owner)
{
    Segment s;
    s.owner = owner;
    const std::uint32_t index = st.addSegment(s, st.allocateKey());
    st.makeExtra(index).src = kNone;
    return index;
}

// Puts the new element and the segment after it into the owner's items.
void spliceImport(DocumentState& st, ImportUndo& undo, const ImportPlace& place,
                  std::uint32_t element, std::uint32_t segment)
{
    st.markDirty(place.owner);
    undo.forgetLoadedSegments();
    std::vector<std::uint32_t>& items = st.ownItems(place.owner);
    const std::uint32_t inserted[2] = {element, segment};
    items.insert(items.begin() + place.insertAt, inserted, inserted + 2);
    st.elements[place.owner].itemCount = static_cast<std::uint32_t>(items.size());
}

void announce(DocumentState& st, const std::vector<PendingEvent>& events,
              const std::string& firstRelative)
{
    for (std::size_t i = 0; i < events.size(); ++i) {
        const PendingEvent& ev = events[i];
        const std::string relative = i == 0 ? firstRelative : st.keyText(ev.relative);
        if (ev.text)
            st.textAdded(relative, ev.relationship, ev.key);
        else
            st.nodeAdded(relative, ev.relationship, ev.key, st.nameOf(st.elements[ev.element]));
    }
}

void importFile(DocumentState& st, const std::string& path, XMLKey key, std::uint32_t target)
{
    DocumentState imported;
    imported.progress = st.progress; // reading the file is most of an import's time
    const bool declaresEntities = parseFile(imported, path, nullptr);
    const ImportPlace place = findImportPlace(st, target);
    ImportUndo undo(st, place.owner, place.insertAt);
    const ImportedRecords at = planImportedRecords(st, imported, declaresEntities);
    copyImported(st, imported, place.owner, at);
    const std::size_t items = imported.elements.size() + imported.segments.size();
    imported = DocumentState(); // copied: its memory goes back before the events are listed

    const XMLKey ownerKey = st.elementKey(place.owner);
    const std::string firstRelative = place.afterSegment ? std::to_string(key)
                                                         : st.keyText(ownerKey);
    const auto relationship = static_cast<std::uint8_t>(place.afterSegment ? xmlNext : xmlChild);
    std::vector<PendingEvent> events = keyImportedTree(st, at.elementBase, relationship, items);
    const std::uint32_t following = appendFollowingSegment(st, place.owner);
    events.push_back({place.afterSegment ? st.elementKey(at.elementBase) : ownerKey,
                      st.segKey(following), kNone, relationship, true});

    // markDirty is about to mark these; kept for the step once the import went through.
    std::vector<ElementChange> chain;
    for (std::uint32_t x = place.owner; x != kNone && !(st.elements[x].flags & elDirty);
         x = st.parentOf(x))
        chain.push_back({x, st.elements[x].name, st.elements[x].flags});
    if (chain.empty() || chain.front().element != place.owner)
        chain.insert(chain.begin(),
                     {place.owner, st.elements[place.owner].name, st.elements[place.owner].flags});
    spliceImport(st, undo, place, at.elementBase, following);
    announce(st, events, firstRelative);
    undo.commit();

    try {
        Recording recording(st, "Import");
        for (const ElementChange& before : chain)
            recordElementAs(st, before);
        recordSplice(st,
                     SpliceChange{place.owner, place.insertAt, at.elementBase, following, true});
        recordItems(st, {target, 0}, {at.elementBase, 0});
    } catch (...) {
        // Out of memory for the step: the import went through and stays, and the earlier steps,
        // which no longer fit a document without it, go.
        st.history.reset();
    }
}

} // namespace

XMLKey XMLDocument::NewKey()
{
    return stateOf(m_state).allocateKey();
}

XMLDocument XMLDocument::GetNode(XMLKey key) const
{
    DocumentState& st = stateOf(m_state);
    const std::uint32_t v = st.lookupKey(key);
    if (v == kNone || (v & kSegmentBit) || !(st.elements[v].flags & elAlive))
        return XMLDocument();
    return XMLDocument(m_state, v, st.generation);
}

std::string XMLDocument::GetText(XMLKey key) const
{
    DocumentState& st = stateOf(m_state);
    const std::uint32_t v = st.lookupKey(key);
    if (v == kNone || !(v & kSegmentBit))
        throw XMLError("No text segment has the key " + std::to_string(key) + ".");
    return st.segmentText(v & ~kSegmentBit);
}

bool XMLDocument::SetText(XMLKey key, const std::string& text)
{
    DocumentState& st = stateOf(m_state);
    refuseWhileLoading(st);
    const std::uint32_t v = st.lookupKey(key);
    if (v == kNone || !(v & kSegmentBit))
        throw XMLError("No text segment has the key " + std::to_string(key) + ".");
    requireUtf8(text, "text");
    return storeText(st, key, v & ~kSegmentBit, TextFeed::fromUtf8(text));
}

bool XMLDocument::SetText(XMLKey key, std::u16string_view text)
{
    DocumentState& st = stateOf(m_state);
    refuseWhileLoading(st);
    const std::uint32_t v = st.lookupKey(key);
    if (v == kNone || !(v & kSegmentBit))
        throw XMLError("No text segment has the key " + std::to_string(key) + ".");
    return storeText(st, key, v & ~kSegmentBit, TextFeed::fromUtf16(text));
}

void XMLDocument::RemoveNode(XMLDocument& node)
{
    DocumentState& st = stateOf(m_state);
    refuseWhileLoading(st);
    if (node.m_state != m_state)
        throw XMLError("The element does not belong to this document.");
    const std::uint32_t e = checkElement(node.m_state, node.m_element, node.m_generation);
    if (e == 0)
        throw XMLError("The root element cannot be removed.");
    const std::uint32_t parent = st.parentOf(e);
    const std::uint32_t at = indexOfItem(st, parent, e, false);
    const std::uint32_t before = st.items(parent)[at - 1];
    const std::uint32_t after = st.items(parent)[at + 1];

    const XMLKey elementKey = st.elementKey(e);
    const XMLKey survivorKey = st.segKey(before);
    const XMLKey mergedKey = st.segKey(after);
    const bool textChanges = st.segText(after).len != 0;

    Recording recording(st, "Cut Node");
    recordDirtyChain(st, parent);
    recordSegment(st, before);
    recordSegment(st, after);
    if (st.elements[e].src == kNoSource) {
        const std::uint32_t* list = st.items(parent);
        for (std::uint32_t i = 0; i < st.elements[parent].itemCount; i += 2) {
            if (st.segFlags[list[i]] & sgRun)
                recordSegment(st, list[i]);
        }
    }
    recordSplice(st, SpliceChange{parent, at, e, after, false});
    recordItems(st, {e, 0}, {before | kSegmentBit, 0});
    forgetSegments(st);

    // Merge the segment after the element into the one before it, keeping both as written.
    {
        if (segmentEmpty(st, after)) {
            // nothing to take over
        } else if (segmentEmpty(st, before)) {
            // The one before takes the place, flags and extra of the one after.
            Segment& a = st.segments[before];
            a.begin = st.segments[after].begin;
            a.end = st.segments[after].end;
            if (const SegmentExtra* extra = st.extraOf(after)) {
                const SegmentExtra taken = *extra;
                st.makeExtra(before) = taken;
            }
            st.segFlags[before] = st.segFlags[after];
            st.segFlags[after] &= static_cast<std::uint8_t>(~sgExtra);
        } else {
            std::string text = st.segmentText(before);
            text += st.segmentText(after);
            std::vector<Piece> pieces = piecesOf(st, before);
            const std::vector<Piece> more = piecesOf(st, after);
            pieces.insert(pieces.end(), more.begin(), more.end());
            const Str copy = st.intern(text);
            st.segFlags[before] = sgAlive | (st.segFlags[before] & sgExtra);
            st.makeExtra(before).text = copy;
            setPieces(st, before, std::move(pieces));
        }
    }
    st.markDirty(parent);
    if (st.elements[e].src == kNoSource) {
        // The stretch of an entity reference no longer holds what the file holds there.
        const std::uint32_t* list = st.items(parent);
        for (std::uint32_t i = 0; i < st.elements[parent].itemCount; i += 2)
            st.segFlags[list[i]] &= static_cast<std::uint8_t>(~sgRun);
    }
    std::vector<std::uint32_t>& items = st.ownItems(parent);
    items.erase(items.begin() + at, items.begin() + at + 2);
    st.elements[parent].itemCount = static_cast<std::uint32_t>(items.size());

    st.segFlags[after] &= static_cast<std::uint8_t>(~sgAlive);
    std::vector<std::uint32_t> stack{e};
    while (!stack.empty()) {
        const std::uint32_t x = stack.back();
        stack.pop_back();
        Element& el = st.elements[x];
        el.flags &= static_cast<std::uint8_t>(~elAlive);
        const std::uint32_t* list = st.items(x);
        for (std::uint32_t i = 0; i < el.itemCount; ++i) {
            if (i % 2) {
                stack.push_back(list[i]);
            } else {
                st.segFlags[list[i]] &= static_cast<std::uint8_t>(~sgAlive);
            }
        }
    }
    node = XMLDocument();

    st.nodeRemoved(elementKey);
    st.textRemoved(mergedKey);
    if (textChanges)
        st.textChanged(survivorKey);
}

bool XMLDocument::CanUndo() const
{
    const DocumentState& st = stateOf(m_state);
    return st.history && st.history->done > 0;
}

bool XMLDocument::CanRedo() const
{
    const DocumentState& st = stateOf(m_state);
    return st.history && st.history->done < st.history->steps.size();
}

std::string XMLDocument::UndoName() const
{
    return CanUndo() ? m_state->history->steps[m_state->history->done - 1].name : std::string();
}

std::string XMLDocument::RedoName() const
{
    return CanRedo() ? m_state->history->steps[m_state->history->done].name : std::string();
}

namespace {

XMLStep shownStep(const DocumentState& st, const std::string& name, StepItem item)
{
    XMLStep shown;
    shown.Name = name;
    if (item.item == kNone)
        return shown;
    if (item.item & kSegmentBit) {
        const std::uint32_t s = item.item & ~kSegmentBit;
        if (st.segFlags[s] & sgAlive)
            shown.Text = st.segKey(s);
    } else if (st.elements[item.item].flags & elAlive) {
        shown.Element = st.elementKey(item.item);
        shown.Attribute = item.attribute;
    }
    return shown;
}

XMLStep undoOrRedo(DocumentState& st, bool undo)
{
    refuseWhileLoading(st);
    History& h = historyOf(st);
    if (h.groupDepth > 0)
        throw XMLError("A step cannot be undone or redone while another is being made.");
    if (undo ? h.done == 0 : h.done == h.steps.size())
        return {};
    const std::string name = h.steps[undo ? h.done - 1 : h.done].name;
    const StepItem item = applyStep(st, undo);
    return shownStep(st, name, item);
}

} // namespace

XMLStep XMLDocument::Undo()
{
    return undoOrRedo(stateOf(m_state), true);
}

XMLStep XMLDocument::Redo()
{
    return undoOrRedo(stateOf(m_state), false);
}

void XMLDocument::BeginStep(const std::string& name)
{
    History& h = historyOf(stateOf(m_state));
    if (h.groupDepth++ == 0) {
        h.groupName = name;
        h.groupStep = 0;
    }
}

void XMLDocument::EndStep()
{
    History& h = historyOf(stateOf(m_state));
    if (h.groupDepth == 0)
        throw XMLError("EndStep without BeginStep.");
    if (--h.groupDepth == 0)
        h.groupStep = 0;
}

void XMLDocument::EndTyping()
{
    DocumentState& st = stateOf(m_state);
    if (st.history)
        st.history->endTyping();
}

bool XMLDocument::AtSavedState() const
{
    const DocumentState& st = stateOf(m_state);
    return !st.history || st.history->topId() == st.history->savedId;
}

std::string XMLDocument::Key() const
{
    const std::uint32_t e = checkElement(m_state, m_element, m_generation);
    return m_state->keyText(m_state->elementKey(e));
}

void XMLDocument::SetKey(const std::string& key)
{
    const std::uint32_t e = checkElement(m_state, m_element, m_generation);
    DocumentState& st = *m_state;
    if (e != 0 || st.hasFile || st.rootKey != 0)
        throw XMLError("Only the root of a new document can be given a key.");
    const XMLKey k = claimKey(st, KeyFromText(key));
    st.rootKey = k;
    st.history.reset(); // a new document's history starts once it is built
}

std::string XMLDocument::Name() const
{
    const std::uint32_t e = checkElement(m_state, m_element, m_generation);
    return std::string(m_state->nameOf(m_state->elements[e]));
}

void XMLDocument::SetName(const std::string& name)
{
    const std::uint32_t e = checkElement(m_state, m_element, m_generation);
    DocumentState& st = *m_state;
    refuseWhileLoading(st);
    requireUtf8(name, "name");
    if (st.nameOf(st.elements[e]) == name)
        return;
    Recording recording(st, "Rename");
    recordDirtyChain(st, e);
    recordNamesEdited(st);
    recordItems(st, {e, 0}, {e, 0});
    // The old name's slot stays as the step keeps it.
    st.tailValid = false;
    rememberName(st, e);
    st.elements[e].name = st.addName(st.replace(st.names[st.elements[e].name], name));
    st.elements[e].flags |= elRenamed;
    if (isLoadedName(st, e, name))
        st.elements[e].flags &= static_cast<std::uint8_t>(~elRenamed);
    st.markDirty(e);
    st.namesEdited = true;
}

std::string XMLDocument::NameFault(const std::string& name) const
{
    checkElement(m_state, m_element, m_generation);
    return elementNameFault(name);
}

void XMLDocument::AddText(int index, XMLKey key)
{
    const std::uint32_t e = checkElement(m_state, m_element, m_generation);
    DocumentState& st = *m_state;
    if (e != 0 || st.hasFile)
        throw XMLError("Text segments can only be added to the root of a new document.");
    if (st.elements[0].itemCount != 0 || index != 0)
        throw XMLError("The root already has its text segment " + std::to_string(index) + ".");
    claimKey(st, key);
    Segment seg;
    seg.owner = 0;
    const std::uint32_t s = st.addSegment(seg, key);
    st.makeExtra(s).src = kNone;
    std::vector<std::uint32_t>& items = st.ownItems(0);
    items.push_back(s);
    st.elements[0].itemCount = 1;
    st.markDirty(0);
    st.history.reset();
}

std::string XMLDocument::TextKey(int index) const
{
    const std::uint32_t e = checkElement(m_state, m_element, m_generation);
    const DocumentState& st = *m_state;
    if (index < 0 || static_cast<std::uint32_t>(index) >= st.segmentCount(e))
        throw XMLError("The element has no text segment " + std::to_string(index) + ".");
    return st.keyText(st.segKey(st.segment(e, static_cast<std::uint32_t>(index))));
}

void XMLDocument::Walk(const std::function<XMLWalkStep(const XMLWalkItem&)>& visit) const
{
    const std::uint32_t top = checkElement(m_state, m_element, m_generation);
    const DocumentState& st = *m_state;
    struct Frame
    {
        std::uint32_t element;
        XMLKey key;
        std::uint32_t item; // the next of its items
    };
    std::vector<Frame> stack;
    const auto enter = [&](std::uint32_t e, XMLKey parent) {
        const XMLKey key = st.elementKey(e);
        const XMLWalkStep step = visit({key, parent, true, st.nameOf(st.elements[e])});
        if (step == XMLWalkStep::Next)
            stack.push_back({e, key, 0});
        return step != XMLWalkStep::Stop;
    };
    const std::uint32_t above = st.parentOf(top);
    if (!enter(top, above == kNone ? 0 : st.elementKey(above)))
        return;
    while (!stack.empty()) {
        Frame& f = stack.back();
        const Element& el = st.elements[f.element];
        if (f.item >= el.itemCount) {
            stack.pop_back();
            continue;
        }
        const std::uint32_t item = st.items(f.element)[f.item];
        const bool isChild = f.item % 2 == 1;
        ++f.item;
        if (isChild) {
            if (!enter(item, f.key)) // f is invalid from here
                return;
            continue;
        }
        const XMLWalkStep step = visit({st.segKey(item), f.key, false, {}});
        if (step == XMLWalkStep::Stop)
            return;
        if (step == XMLWalkStep::SkipRest)
            stack.pop_back();
    }
}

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
    struct Frame
    {
        std::uint32_t element;
        std::uint32_t next = 0; // child index
        std::size_t mark = 0;   // declared's size before this element's own
    };
    std::vector<Frame> stack;
    const auto enter = [&](std::uint32_t e) {
        const Frame frame{e, 0, declared.size()};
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
        stack.push_back(frame);
    };
    enter(element);
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next < st.childCount(top.element)) {
            enter(st.child(top.element, top.next++)); // top is invalid from here
            continue;
        }
        declared.resize(top.mark);
        stack.pop_back();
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

} // namespace

std::string XMLDocument::XML() const
{
    const std::uint32_t e = checkElement(m_state, m_element, m_generation);
    std::string xml = writeElement(*m_state, e);
    // Copied out of its document, the element keeps the namespaces it uses.
    const std::string declarations = OuterDeclarations(*m_state, e);
    if (!declarations.empty())
        xml.insert(1 + m_state->nameOf(m_state->elements[e]).size(), declarations);
    return xml;
}

namespace {

// An attribute value's content before an edit: its pieces, or its bytes in the file when they
// read back to it; nothing when there are no bytes to keep.
std::optional<std::vector<Piece>> valueBefore(const DocumentState& st, std::uint32_t e,
                                              const Attr& attr, std::string_view value)
{
    if (attr.origPos < 0)
        return std::nullopt;
    if (attr.changed) {
        const ValuePieces* kept = valuePiecesOf(st, e, attr);
        return kept ? std::optional(kept->pieces) : std::nullopt;
    }
    const Element& el = st.elements[e];
    if (el.src == kNoSource)
        return std::nullopt;
    const auto [begin, end] = sourceValueBytes(st, e, attr.origPos);
    std::vector<Piece> pieces{
        Piece{Piece::Raw, 0, el.src, begin, end, static_cast<std::uint32_t>(value.size())}};
    const std::optional<std::string> text = piecesText(st, pieces, true);
    if (!text || *text != value)
        return std::nullopt;
    return pieces;
}

// After an edit of attr's value from old: the parts the edit left alone keep their bytes.
void keepValueBytes(DocumentState& st, std::uint32_t e, const Attr& attr,
                    const std::optional<std::vector<Piece>>& before, std::string_view old,
                    const std::vector<TextRange>* ranges = nullptr)
{
    if (attr.origPos < 0)
        return;
    const std::uint64_t key = valuePiecesKey(e, attr.origPos);
    std::optional<std::vector<Piece>> kept;
    if (attr.changed && before && ranges) {
        kept = keepAroundAll(st, *before, old.size(), *ranges, attr.value, true, false);
    } else if (attr.changed && before) {
        const std::string_view now = st.str(attr.value);
        std::size_t prefix = commonStart(old.data(), now.data(), std::min(old.size(), now.size()));
        std::size_t suffix = 0;
        while (suffix < old.size() - prefix && suffix < now.size() - prefix
               && old[old.size() - 1 - suffix] == now[now.size() - 1 - suffix])
            ++suffix;
        toCharacterBoundaries(now, old.size(), prefix, suffix);
        kept = keepAround(st, *before, TextEdit{old.size(), now.size(), prefix, suffix, attr.value},
                          true, false);
    }
    if (kept && !onlyNewText(*kept))
        st.valuePieces[key] = ValuePieces{
            attr.value, std::hash<std::string_view>()(st.str(attr.value)), std::move(*kept)};
    else
        st.valuePieces.erase(key);
}

} // namespace

namespace xmldoc {

void storeValue(DocumentState& st, std::uint32_t e, std::uint32_t position,
                const std::string& value, const std::vector<TextRange>* ranges)
{
    Element& el = st.elements[e];
    Attr& attr = st.attrs[el.attrBegin + position - 1];
    if (st.str(attr.value) == value)
        return;
    recordDirtyChain(st, e);
    recordNamesEdited(st);
    recordItems(st, {e, static_cast<int>(position)}, {e, static_cast<int>(position)});
    // Keystrokes into the value rewrite its slot, but not the one from before the step.
    if (recordAttrs(st, e))
        st.tailValid = false;
    const std::string old(st.str(attr.value));
    const std::optional<std::vector<Piece>> before = valueBefore(st, e, attr, old);
    rememberValue(st, e, attr);
    attr.value = st.replace(attr.value, value);
    attr.changed = !isLoadedValue(st, e, attr.origPos, value);
    keepValueBytes(st, e, attr, before, old, ranges);
    el.flags |= elAttrsChanged;
    st.markDirty(e);
    if (st.str(attr.name).substr(0, 5) == "xmlns")
        st.namesEdited = true;
}

void replaceInSegment(DocumentState& st, std::uint32_t s, const std::vector<TextRange>& ranges,
                      const std::string& stored)
{
    const std::string old = st.segmentText(s);
    if (stored == old)
        return;
    std::vector<Piece> before = editablePieces(st, s, old.size());
    bool readable = allVerified(before);
    if (!readable) {
        const std::optional<std::string> text = piecesText(st, before, false);
        readable = text && *text == old;
    }
    recordDirtyChain(st, st.segments[s].owner);
    recordSegment(st, s);
    recordItems(st, {s | kSegmentBit, 0}, {s | kSegmentBit, 0});
    // The old text's slot stays as the step keeps it.
    st.tailValid = false;
    if (!readable || restoreSegment(st, s, stored)) {
        storeWhole(st, s, stored);
        return;
    }
    rememberSegment(st, s, old);
    const Str copy = st.replace(st.makeExtra(s).text, stored);
    std::optional<std::vector<Piece>> kept;
    if (!before.empty())
        kept = keepAroundAll(st, before, old.size(), ranges, copy, false,
                             (st.segFlags[s] & sgCData) != 0);
    storeKept(st, s, copy, std::move(kept));
}

} // namespace xmldoc

void XMLDocument::SetPropertyValue(int position, const std::string& value)
{
    const std::uint32_t e = checkElement(m_state, m_element, m_generation);
    DocumentState& st = *m_state;
    refuseWhileLoading(st);
    if (position < 1 || static_cast<std::uint32_t>(position) > st.attrCount(e))
        throw XMLError("The element has no attribute at position " + std::to_string(position)
                       + ".");
    requireUtf8(value, "value");
    Recording recording(st, "Edit Value", typingValue(e, position));
    storeValue(st, e, static_cast<std::uint32_t>(position), value, nullptr);
}

XMLDocument XMLDocument::Parent() const
{
    const std::uint32_t e = checkElement(m_state, m_element, m_generation);
    const std::uint32_t parent = m_state->parentOf(e);
    if (parent == kNone)
        return XMLDocument();
    return XMLDocument(m_state, parent, m_generation);
}

XMLNodes XMLDocument::Children() const
{
    const std::uint32_t e = checkElement(m_state, m_element, m_generation);
    return XMLNodes(m_state, e, m_generation);
}

XMLProperties XMLDocument::Properties() const
{
    const std::uint32_t e = checkElement(m_state, m_element, m_generation);
    return XMLProperties(m_state, e, m_generation);
}

// --- XMLNodes ------------------------------------------------------------------------------------

XMLNodes::XMLNodes(std::shared_ptr<DocumentState> state, std::uint32_t element,
                   std::uint32_t generation)
    : m_state(std::move(state))
    , m_element(element)
    , m_generation(generation)
{}

int XMLNodes::Count() const
{
    const std::uint32_t e = checkElement(m_state, m_element, m_generation);
    return static_cast<int>(m_state->childCount(e));
}

XMLDocument XMLNodes::Item(int index) const
{
    const std::uint32_t e = checkElement(m_state, m_element, m_generation);
    if (index < 1 || static_cast<std::uint32_t>(index) > m_state->childCount(e))
        throw XMLError("The element has no child element " + std::to_string(index) + ".");
    return XMLDocument(m_state, m_state->child(e, static_cast<std::uint32_t>(index) - 1),
                       m_generation);
}

// --- XMLProperties -------------------------------------------------------------------------------

XMLProperties::XMLProperties(std::shared_ptr<DocumentState> state, std::uint32_t element,
                             std::uint32_t generation)
    : m_state(std::move(state))
    , m_element(element)
    , m_generation(generation)
{}

int XMLProperties::Count() const
{
    const std::uint32_t e = checkElement(m_state, m_element, m_generation);
    return static_cast<int>(m_state->attrCount(e));
}

namespace {
int findAttribute(const DocumentState& st, std::uint32_t e, std::string_view name)
{
    const Element& el = st.elements[e];
    const std::uint32_t count = st.attrCount(e);
    for (std::uint32_t i = 0; i < count; ++i) {
        if (st.str(st.attrs[el.attrBegin + i].name) == name)
            return static_cast<int>(i);
    }
    return -1;
}

// Moves an element's attributes to the end of the array, where they can grow and shrink.
void ownAttributes(DocumentState& st, std::uint32_t e)
{
    Element& el = st.elements[e];
    const std::uint32_t count = st.attrCount(e);
    if (el.attrBegin + count == st.attrs.size())
        return;
    const auto begin = static_cast<std::uint32_t>(st.attrs.size());
    for (std::uint32_t i = 0; i < count; ++i)
        st.attrs.push_back(st.attrs[el.attrBegin + i]);
    el.attrBegin = begin;
}
} // namespace

bool XMLProperties::Exists(const std::string& name) const
{
    const std::uint32_t e = checkElement(m_state, m_element, m_generation);
    return findAttribute(*m_state, e, name) >= 0;
}

XMLProperty XMLProperties::Add(const std::string& name, const std::string& value)
{
    const std::uint32_t e = checkElement(m_state, m_element, m_generation);
    DocumentState& st = *m_state;
    refuseWhileLoading(st);
    requireUtf8(name, "name");
    requireUtf8(value, "value");
    if (findAttribute(st, e, name) >= 0)
        throw XMLError("The element already has an attribute \"" + name + "\".");
    Recording recording(st, "Add Attribute");
    recordDirtyChain(st, e);
    recordNamesEdited(st);
    recordAttrs(st, e);
    recordItems(st, {e, 0}, {e, static_cast<int>(st.attrCount(e)) + 1});
    ownAttributes(st, e);
    Attr a;
    a.name = st.intern(name);
    a.value = st.intern(value);
    a.changed = true;
    st.attrs.push_back(a);
    st.setAttrCount(e, st.attrCount(e) + 1);
    Element& el = st.elements[e];
    el.flags |= elAttrsChanged;
    st.markDirty(e);
    st.namesEdited = true;
    return XMLProperty(name, value);
}

void XMLProperties::Rename(int position, const std::string& name)
{
    const std::uint32_t e = checkElement(m_state, m_element, m_generation);
    DocumentState& st = *m_state;
    refuseWhileLoading(st);
    if (position < 1 || static_cast<std::uint32_t>(position) > st.attrCount(e))
        throw XMLError("The element has no attribute at position " + std::to_string(position)
                       + ".");
    requireUtf8(name, "name");
    if (st.str(st.attrs[st.elements[e].attrBegin + position - 1].name) == name)
        return;
    if (findAttribute(st, e, name) >= 0)
        throw XMLError("The element already has an attribute \"" + name + "\".");
    Recording recording(st, "Rename");
    recordDirtyChain(st, e);
    recordNamesEdited(st);
    recordAttrs(st, e);
    recordItems(st, {e, position}, {e, position});
    const Str stored = st.intern(name);
    Attr& attr = st.attrs[st.elements[e].attrBegin + position - 1];
    attr.name = stored;
    attr.renamed = true;
    st.elements[e].flags |= elAttrsChanged;
    st.markDirty(e);
    st.namesEdited = true;
}

std::string XMLProperties::NameFault(const std::string& name) const
{
    const std::uint32_t e = checkElement(m_state, m_element, m_generation);
    return attributeNameFault(name, m_state->nameOf(m_state->elements[e]));
}

XMLProperty XMLProperties::Item(const std::string& name) const
{
    const std::uint32_t e = checkElement(m_state, m_element, m_generation);
    const int i = findAttribute(*m_state, e, name);
    if (i < 0)
        throw XMLError("The element has no attribute \"" + name + "\".");
    return Item(i + 1);
}

XMLProperty XMLProperties::Item(int position) const
{
    const std::uint32_t e = checkElement(m_state, m_element, m_generation);
    const DocumentState& st = *m_state;
    const Element& el = st.elements[e];
    if (position < 1 || static_cast<std::uint32_t>(position) > st.attrCount(e))
        throw XMLError("The element has no attribute at position " + std::to_string(position)
                       + ".");
    const Attr& a = st.attrs[el.attrBegin + static_cast<std::uint32_t>(position) - 1];
    return XMLProperty(std::string(st.str(a.name)), std::string(st.str(a.value)));
}

void XMLProperties::Remove(int position)
{
    const std::uint32_t e = checkElement(m_state, m_element, m_generation);
    DocumentState& st = *m_state;
    refuseWhileLoading(st);
    if (position < 1 || static_cast<std::uint32_t>(position) > st.attrCount(e))
        throw XMLError("The element has no attribute at position " + std::to_string(position)
                       + ".");
    Recording recording(st, "Remove Attribute");
    recordDirtyChain(st, e);
    recordNamesEdited(st);
    recordAttrs(st, e);
    recordItems(st, {e, position}, {e, 0});
    ownAttributes(st, e);
    Element& el = st.elements[e];
    st.attrs.erase(st.attrs.begin() + el.attrBegin + static_cast<std::uint32_t>(position) - 1);
    st.setAttrCount(e, st.attrCount(e) - 1);
    el.flags |= elAttrsChanged;
    st.markDirty(e);
    st.namesEdited = true;
}

// Editing text: segments and attribute values take new text while the parts an edit left alone
// keep their bytes in the file.

#include "TextEdits.h"

#include "DocumentState.h"
#include "Encoding.h"
#include "History.h"
#include "KeptBytes.h"
#include "LoadedValues.h"
#include "TextFeed.h"

#include <algorithm>
#include <cstring>

using namespace xmldoc;

namespace {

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
} // namespace

namespace xmldoc {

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
} // namespace xmldoc

namespace {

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
    st.clearTailMark();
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

bool isContinuationByte(char c)
{
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// A keystroke into the text typingInPlace allows: the changed range is replaced in place and
// kept in the step as it was. The new text is the old one's first p and last q bytes (all the
// two share at either end) around middle, which is not in the arena.
void storeInPlace(DocumentState& st, std::uint32_t s, std::size_t p, std::size_t q,
                  std::string_view middle)
{
    const Str field = st.extraOf(s)->text;
    const char* old = st.arena.data() + field.off;
    const std::size_t m = field.len;
    const std::size_t n = p + middle.size() + q;
    if (p == m && m == n)
        return;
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
        // Back to character boundaries of the new text, which is only read around the edit.
        const auto at = [&](std::size_t i) {
            return i < p ? old[i] : i < n - q ? middle[i - p] : old[m - (n - i)];
        };
        std::size_t prefix = p;
        std::size_t suffix = q;
        while (prefix > 0 && prefix < n && isContinuationByte(at(prefix)))
            --prefix;
        while (suffix > 0 && isContinuationByte(at(n - suffix)))
            --suffix;
        kept = keepAround(st, st.pieceLists[pieces],
                          TextEdit{m, n, prefix, suffix, Str{field.off, std::uint32_t(n)}}, false,
                          (st.segFlags[s] & sgCData) != 0);
        if (kept && !onlyNewText(*kept))
            recordPieces(st, s, st.pieceLists[pieces], *kept, std::int64_t(n) - std::int64_t(m));
        else
            recordSegment(st, s, true);
    }
    recordTextRange(st, s, p, q, std::string_view(old + p, m - p - q));
    if (Step* step = recordingStep(st)) {
        step->typedBegin = static_cast<std::uint32_t>(p);
        step->typedEnd = static_cast<std::uint32_t>(n - q);
    }
    replaceTextRange(st, s, p, q, middle);
    if (st.tailMarkBytes > p)
        st.clearTailMark();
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

} // namespace

namespace xmldoc {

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
        const std::size_t p = std::min({shared, length, std::size_t(field.len)});
        const std::size_t q = commonEnd(old + field.len, typed + length,
                                        std::min<std::size_t>(field.len, length) - p);
        storeInPlace(st, segment, p, q, std::string_view(typed + p, length - p - q));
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

} // namespace xmldoc

namespace {

bool isHighSurrogate(char16_t c)
{
    return c >= 0xD800 && c <= 0xDBFF;
}

bool isLowSurrogate(char16_t c)
{
    return c >= 0xDC00 && c <= 0xDFFF;
}

// UTF-8 of text, an unpaired surrogate read as '?' as TextFeed reads it.
std::string toUtf8(std::u16string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (isHighSurrogate(text[i]) && i + 1 < text.size() && isLowSurrogate(text[i + 1])) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = '?';
        }
        appendUtf8(out, c);
    }
    return out;
}

// UTF-16 of valid UTF-8.
std::u16string toUtf16(std::string_view text)
{
    std::u16string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        const std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
        for (std::size_t j = 1; j < len && i + j < text.size(); ++j)
            c = (c << 6) | (static_cast<unsigned char>(text[i + j]) & 0x3F);
        if (c >= 0x10000) {
            out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
        i += len;
    }
    return out;
}

// Walks valid UTF-8 from byte `from` on by `units` UTF-16 units: the byte reached, or npos when
// the text ends first or the walk would stop inside a character of two units.
std::size_t advanceUnits(std::string_view text, std::size_t from, std::size_t units)
{
    std::size_t i = from;
    while (units > 0) {
        // Eight ASCII bytes at a time: most text is.
        if (units >= 8 && i + 8 <= text.size()) {
            std::uint64_t word = 0;
            std::memcpy(&word, text.data() + i, 8);
            if ((word & 0x8080808080808080ull) == 0) {
                i += 8;
                units -= 8;
                continue;
            }
        }
        if (i >= text.size())
            return std::string_view::npos;
        const auto b = static_cast<unsigned char>(text[i]);
        const std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        const std::size_t width = len == 4 ? 2 : 1;
        if (width > units)
            return std::string_view::npos;
        units -= width;
        i += len;
    }
    return i;
}

// The same walk backwards from byte `from` (a character's first byte).
std::size_t retreatUnits(std::string_view text, std::size_t from, std::size_t units)
{
    std::size_t i = from;
    while (units > 0) {
        if (units >= 8 && i >= 8) {
            std::uint64_t word = 0;
            std::memcpy(&word, text.data() + i - 8, 8);
            if ((word & 0x8080808080808080ull) == 0) {
                i -= 8;
                units -= 8;
                continue;
            }
        }
        if (i == 0)
            return std::string_view::npos;
        std::size_t len = 1;
        while (len < 4 && len < i && isContinuationByte(text[i - len]))
            ++len;
        const std::size_t width = len == 4 ? 2 : 1;
        if (width > units)
            return std::string_view::npos;
        units -= width;
        i -= len;
    }
    return i;
}

// The byte where UTF-16 unit `position` begins, walked from the last keystroke's mark, which
// keeps typing far into a long text from reading it all from the start at each keystroke.
std::size_t byteOfUnit(const DocumentState& st, std::string_view text, std::size_t position)
{
    const std::size_t markBytes = st.tailMarkBytes;
    const std::size_t markUnits = st.tailMarkUnits;
    if (markBytes == 0 || markBytes > text.size())
        return advanceUnits(text, 0, position);
    const std::size_t at = position >= markUnits
                               ? advanceUnits(text, markBytes, position - markUnits)
                               : retreatUnits(text, markBytes, markUnits - position);
    // Halfway into a character of two units from the mark's side: the whole walk tells.
    return at == std::string_view::npos ? advanceUnits(text, 0, position) : at;
}

} // namespace

namespace xmldoc {

bool storeTextRange(DocumentState& st, XMLKey key, std::uint32_t segment, std::size_t position,
                    std::size_t removed, std::u16string_view inserted)
{
    const auto outside = [] { return XMLError("The edit is outside the text."); };
    const std::string ins = toUtf8(inserted);
    Recording recording(st, "Typing", typingText(segment));
    // Only a text typed into in place is edited where it is; any other is given the whole
    // edited text once, which makes it one typed into in place.
    if (typingInPlace(st, segment) && ins.find('\r') == std::string::npos) {
        const Str field = st.extraOf(segment)->text;
        const std::string_view oldText(st.arena.data() + field.off, field.len);
        const std::size_t a = byteOfUnit(st, oldText, position);
        const std::size_t b = a == std::string_view::npos ? a : advanceUnits(oldText, a, removed);
        if (a != std::string_view::npos && b != std::string_view::npos) {
            // The text typed into here came through a feed: it holds no CR, so the edit stores
            // as it is. Where it meets the old text is found as the whole text's comparison
            // would find it, reading the old text only from the edit on.
            const char* old = oldText.data();
            const std::size_t m = oldText.size();
            const std::size_t k = ins.size();
            const std::size_t n = m - (b - a) + k;
            const std::size_t shorter = std::min(m, n);
            std::size_t p = a + commonStart(old + a, ins.data(), std::min(k, m - a));
            if (p == a + k && p < shorter)
                p += commonStart(old + p, old + p - k + (b - a), shorter - p);
            p = std::min(p, shorter);
            const std::size_t limit = shorter - p;
            const std::size_t tail = m - b;
            std::size_t q = std::min(tail, limit);
            if (q == tail) {
                std::size_t j = 0;
                while (j < k && q < limit && ins[k - 1 - j] == old[m - 1 - q]) {
                    ++j;
                    ++q;
                }
                if (j == k && q < limit)
                    q += commonEnd(old + m - q, old + n - q, limit - q);
            }
            std::string middle;
            middle.reserve(n - p - q);
            for (std::size_t i = p; i < n - q; ++i)
                middle += i < a ? old[i] : i < a + k ? ins[i - a] : old[i - a - k + b];
            storeInPlace(st, segment, p, q, middle);
            if (typingInPlace(st, segment)) {
                st.tailMarkUnits = position + inserted.size();
                st.tailMarkBytes = a + k;
            }
            recordItems(st, {segment | kSegmentBit, 0}, {segment | kSegmentBit, 0});
            st.textChanged(key);
            return false;
        }
    }
    const std::string oldText = st.segmentText(segment);
    const std::size_t a = advanceUnits(oldText, 0, position);
    const std::size_t b = a == std::string::npos ? a : advanceUnits(oldText, a, removed);
    if (a == std::string::npos || b == std::string::npos) {
        // The edit ends inside a character of two units (or outside the text): its halves are
        // read as the whole text in UTF-16 reads them.
        std::u16string whole = toUtf16(oldText);
        if (position > whole.size() || removed > whole.size() - position)
            throw outside();
        whole.replace(position, removed, inserted);
        return storeText(st, key, segment, TextFeed::fromUtf16(whole));
    }
    std::string whole;
    whole.reserve(oldText.size() - (b - a) + ins.size());
    whole.append(oldText, 0, a).append(ins).append(oldText, b);
    const bool sawCarriageReturn = storeText(st, key, segment, TextFeed::fromUtf8(whole));
    // Stored as given and now typed into in place: the next keystroke walks from this one's end.
    if (!sawCarriageReturn && typingInPlace(st, segment)) {
        st.tailMarkUnits = position + inserted.size();
        st.tailMarkBytes = a + ins.size();
    }
    return sawCarriageReturn;
}

} // namespace xmldoc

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

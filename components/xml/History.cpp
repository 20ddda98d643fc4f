/*
 * Keeps undo and redo for a DocumentState. Before an edit changes anything, it calls a record
 * function; through recordingStep, that function finds or opens the Step at the top of the
 * history. It then stores what the element, attributes, segment, text range, piece list or item
 * splice held before the change, and held and lastOfSegment limit this to one record per thing per
 * step. applyStep applies a step's changes in reverse order for undo and in order for redo. Each
 * apply swaps the document's state with the stored one, so the same record then serves the
 * opposite direction, and listener events are raised only after every change of the step is back.
 */
#include "History.h"

#include "ItemWalk.h"
#include "LoadedValues.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace xmldoc {

// The history is created on first use, so every function here can count on one existing.
History& historyOf(DocumentState& st)
{
    if (!st.history)
        st.history = std::make_shared<History>();
    return *st.history;
}

// Saves the operation already being recorded and makes this one current. The destructor puts the
// saved one back, so when nested Recordings end, the outer operation is current again.
Recording::Recording(DocumentState& st, const char* name, std::uint64_t typing)
    : m_history(historyOf(st))
    , m_name(m_history.opName)
    , m_typing(m_history.opTyping)
    , m_step(m_history.opStep)
{
    m_history.opName = name;
    m_history.opTyping = typing;
    // opStep is cleared, so the first record of this operation looks for its step afresh.
    m_history.opStep = 0;
}

Recording::~Recording()
{
    m_history.opName = m_name;
    m_history.opTyping = m_typing;
    m_history.opStep = m_step;
}

// Tells the listener to release each element that a step from first onwards took out, because
// those steps are about to be dropped and could bring none of them back. Nothing happens without a
// history or a listener.
void releaseSteps(DocumentState& st, std::size_t first)
{
    const History* h = st.history.get();
    if (!h || !st.listener)
        return;
    // Only the elements out of the document now: a step that put one back has nothing kept.
    for (std::size_t i = first; i < h->steps.size(); ++i)
        for (const Change& change : h->steps[i].changes)
            if (const auto* splice = std::get_if<SpliceChange>(&change); splice && !splice->present)
                st.listener->NodeReleased(st.elementKey(splice->element));
}

namespace {

// Opens a step on top of the history. It releases and drops the steps that undo left for redo,
// appends the new step and makes it the last one done. held and lastOfSegment describe only the
// current step, so they start empty.
Step& newStep(DocumentState& st, History& h, const std::string& name, std::uint64_t typing)
{
    h.endTyping();
    releaseSteps(st, h.done);
    h.steps.resize(h.done); // a new edit drops what could be redone
    Step step;
    step.name = name;
    step.id = h.nextId++;
    step.typing = typing;
    // A step with a nonzero typing value stays open, so later keystrokes with the same value can
    // join it.
    step.open = typing != 0;
    h.steps.push_back(std::move(step));
    h.done = h.steps.size();
    h.held.clear();
    h.lastOfSegment.clear();
    return h.steps.back();
}

// Puts the kind above the index, so one set can tell records of different kinds apart: heldKey(1,
// 5) is 0x100000005. Kind 0 is an element, 1 its attributes and 2 the names-edited value.
std::uint64_t heldKey(int kind, std::uint32_t index)
{
    return (std::uint64_t(kind) << 32) | index;
}

} // namespace

// Returns the step a record goes into, or nullptr when nothing is recorded: while a step is being
// applied, while loading, or outside both a Recording and a group.
Step* recordingStep(DocumentState& st)
{
    History& h = historyOf(st);
    if (h.applying || st.loading)
        return nullptr;
    const bool atTop = h.done == h.steps.size() && !h.steps.empty();
    // Inside a group, every record goes into the group's one step while that step is still on top;
    // otherwise a new step named after the group is opened.
    if (h.groupDepth > 0) {
        if (h.groupStep != 0 && atTop && h.steps.back().id == h.groupStep)
            return &h.steps.back();
        Step& step = newStep(st, h, h.groupName, 0);
        h.groupStep = step.id;
        return &step;
    }
    if (!h.opName)
        return nullptr;
    // Joins the top step when it is this operation's step, or when it is an open typing step with
    // the same nonzero typing value, so a run of keystrokes becomes one step.
    if (atTop
        && (h.steps.back().id == h.opStep
            || (h.opTyping != 0 && h.steps.back().open && h.steps.back().typing == h.opTyping))) {
        h.opStep = h.steps.back().id;
        return &h.steps.back();
    }
    Step& step = newStep(st, h, h.opName, h.opTyping);
    h.opStep = step.id;
    return &step;
}

// Keeps the element's name and flags once per step, before its first change; returns true only
// when this call kept them.
bool recordElement(DocumentState& st, std::uint32_t element)
{
    Step* step = recordingStep(st);
    if (!step || !st.history->held.insert(heldKey(0, element)).second)
        return false;
    const Element& e = st.elements[element];
    step->changes.emplace_back(ElementChange{element, e.name, e.flags});
    return true;
}

// Like recordElement, but keeps the given state instead of the element's current one, again once
// per step.
void recordElementAs(DocumentState& st, const ElementChange& before)
{
    Step* step = recordingStep(st);
    if (step && st.history->held.insert(heldKey(0, before.element)).second)
        step->changes.emplace_back(before);
}

// Keeps the element, then each element from it upward until one that carries elDirty or the root
// is reached; an ancestor that is already dirty ends the walk and is not kept.
void recordDirtyChain(DocumentState& st, std::uint32_t element)
{
    recordElement(st, element);
    for (std::uint32_t x = element; x != kNone && !(st.elements[x].flags & elDirty);
         x = st.parentOf(x))
        recordElement(st, x);
}

// Keeps a copy of the element's attribute slice once per step. For each attribute with an origPos,
// it also keeps the attribute's value pieces, or nullopt where there are none, so undo can restore
// or remove them.
bool recordAttrs(DocumentState& st, std::uint32_t element)
{
    Step* step = recordingStep(st);
    if (!step || !st.history->held.insert(heldKey(1, element)).second)
        return false;
    const std::uint32_t begin = st.elements[element].attrBegin;
    AttrsChange change;
    change.element = element;
    change.attrs.assign(st.attrs.begin() + begin, st.attrs.begin() + begin + st.attrCount(element));
    for (const Attr& attr : change.attrs) {
        if (attr.origPos < 0)
            continue;
        const auto kept = st.valuePieces.find(valuePiecesKey(element, attr.origPos));
        change.valuePieces.emplace_back(attr.origPos, kept == st.valuePieces.end()
                                                          ? std::nullopt
                                                          : std::optional(kept->second));
    }
    step->changes.emplace_back(std::move(change));
    return true;
}

namespace {

// Copies everything a segment holds: its record, its flags, its extra data and, when it has one,
// its piece list.
SegmentChange segmentNow(const DocumentState& st, std::uint32_t s)
{
    SegmentChange change;
    change.segment = s;
    change.record = st.segments[s];
    change.flags = st.segFlags[s];
    if (const SegmentExtra* extra = st.extraOf(s)) {
        change.extra = *extra;
        if (extra->pieces >= 0)
            change.pieces = st.pieceLists[static_cast<std::size_t>(extra->pieces)];
    }
    return change;
}

} // namespace

void recordSegment(DocumentState& st, std::uint32_t s, bool textByRange)
{
    Step* step = recordingStep(st);
    if (!step)
        return;
    History& h = *st.history;
    // A segment's record is kept once, unless a range of its text was kept since: the range
    // must then be taken back first, from the record as it is now.
    const auto last = h.lastOfSegment.find(s);
    if (last != h.lastOfSegment.end()
        && std::holds_alternative<SegmentChange>(step->changes[last->second]))
        return;
    // The index is noted so that a later record of this segment in the same step finds this
    // change.
    step->changes.emplace_back(segmentNow(st, s));
    std::get<SegmentChange>(step->changes.back()).textByRange = textByRange;
    h.lastOfSegment[s] = step->changes.size() - 1;
}

// Keeps the namesEdited value once per step.
void recordNamesEdited(DocumentState& st)
{
    Step* step = recordingStep(st);
    if (step && st.history->held.insert(heldKey(2, 0)).second)
        step->changes.emplace_back(NamesEditedChange{st.namesEdited});
}

// Keeps the text a keystroke replaces as prefix and suffix lengths plus the old middle.
// Consecutive ranges of one segment within a step are merged into one change.
void recordTextRange(DocumentState& st, std::uint32_t s, std::size_t prefix, std::size_t suffix,
                     std::string_view old)
{
    Step* step = recordingStep(st);
    if (!step)
        return;
    History& h = *st.history;
    const auto last = h.lastOfSegment.find(s);
    if (last != h.lastOfSegment.end()) {
        if (auto* range = std::get_if<TextRangeChange>(&step->changes[last->second])) {
            // The step's text before is now = now[0, p1) + m1 + now[size - s1, size). With the
            // keystroke's range [p2, size - s2), both are within [min p, size - min s).
            const Str field = st.extraOf(s)->text;
            const std::string_view now(st.arena.data() + field.off, field.len);
            // Deleting e and then c from abcdef: the first record is (4, 1, e), and the second
            // call sees abcdf with (2, 2, c). p is 2, q is 1 and middle is cd + e + nothing = cde,
            // so the final text abdf, read with prefix 2 and suffix 1, gives back abcdef.
            const std::size_t p = std::min<std::size_t>(range->prefix, prefix);
            const std::size_t q = std::min<std::size_t>(range->suffix, suffix);
            std::string middle;
            middle.reserve(range->prefix - p + range->middle.size() + range->suffix - q);
            middle.append(now.substr(p, range->prefix - p));
            middle.append(range->middle);
            middle.append(now.substr(now.size() - range->suffix, range->suffix - q));
            range->prefix = static_cast<std::uint32_t>(p);
            range->suffix = static_cast<std::uint32_t>(q);
            range->middle = std::move(middle);
            return;
        }
    }
    step->changes.emplace_back(TextRangeChange{s, static_cast<std::uint32_t>(prefix),
                                               static_cast<std::uint32_t>(suffix),
                                               std::string(old)});
    // Later records of this segment in the step find this change through lastOfSegment.
    h.lastOfSegment[s] = step->changes.size() - 1;
}

// Removes every change of segment s from the top step when the first of them kept a state equal to
// the one given: the same owner, range and flags, and the same extra text with no piece lists on
// either side. Only the top step of the current operation or group qualifies, and never while a
// step is applied. Returns whether anything was removed.
bool dropChangesBackToLoaded(DocumentState& st, std::uint32_t s, const Segment& record,
                             std::uint8_t flags, const SegmentExtra& extra)
{
    History& h = historyOf(st);
    if (h.applying || h.steps.empty() || h.done != h.steps.size()
        || h.steps.back().id != (h.groupDepth > 0 ? h.groupStep : h.opStep))
        return false;
    std::vector<Change>& changes = h.steps.back().changes;
    const auto ofSegment = [s](const Change& c) {
        if (const auto* seg = std::get_if<SegmentChange>(&c))
            return seg->segment == s;
        if (const auto* range = std::get_if<TextRangeChange>(&c))
            return range->segment == s;
        if (const auto* pieces = std::get_if<PiecesChange>(&c))
            return pieces->segment == s;
        return false;
    };
    const auto first = std::find_if(changes.begin(), changes.end(), ofSegment);
    if (first == changes.end())
        return false;
    const auto* kept = std::get_if<SegmentChange>(&*first);
    if (!kept || kept->record.owner != record.owner || kept->record.begin != record.begin
        || kept->record.end != record.end || kept->flags != flags)
        return false;
    if ((flags & sgExtra)
        && (kept->extra.src != extra.src || kept->extra.text.off != extra.text.off
            || kept->extra.text.len != extra.text.len || kept->extra.pieces >= 0
            || extra.pieces >= 0))
        return false;
    // Indices of the changes after the dropped ones move: the last change of each segment is
    // looked up again.
    changes.erase(std::remove_if(changes.begin(), changes.end(), ofSegment), changes.end());
    h.lastOfSegment.clear();
    for (std::size_t i = 0; i < changes.size(); ++i) {
        if (const auto* seg = std::get_if<SegmentChange>(&changes[i]))
            h.lastOfSegment[seg->segment] = i;
        else if (const auto* range = std::get_if<TextRangeChange>(&changes[i]))
            h.lastOfSegment[range->segment] = i;
    }
    return true;
}

namespace {

// Text and CDATA pieces point into the segment's text, so their offsets are compared after shift,
// while other pieces compare their offsets as they are.
bool samePiece(const Piece& a, const Piece& b, std::int64_t shift)
{
    const bool text = a.kind == Piece::Text || a.kind == Piece::CData;
    const std::int64_t by = text ? shift : 0;
    return a.kind == b.kind && a.flags == b.flags && a.src == b.src && a.textLen == b.textLen
           && std::int64_t(a.begin) + by == std::int64_t(b.begin)
           && std::int64_t(a.end) + by == std::int64_t(b.end);
}

} // namespace

// Keeps the part of a piece list that an edit replaced, leaving out the common leading pieces and
// the common trailing pieces, which are shifted. For before A B C and after A X Y C', where C' is
// C shifted by 5, at and tail are 1, the middle kept is B and shift is stored as -5.
void recordPieces(DocumentState& st, std::uint32_t s, const std::vector<Piece>& before,
                  const std::vector<Piece>& after, std::int64_t shift)
{
    Step* step = recordingStep(st);
    if (!step)
        return;
    const std::size_t most = std::min(before.size(), after.size());
    std::size_t at = 0;
    while (at < most && samePiece(before[at], after[at], 0))
        ++at;
    std::size_t tail = 0;
    // tail stops at most - at, so the leading and trailing runs never overlap.
    while (tail < most - at
           && samePiece(before[before.size() - 1 - tail], after[after.size() - 1 - tail], shift))
        ++tail;
    PiecesChange change;
    change.segment = s;
    change.at = static_cast<std::uint32_t>(at);
    change.tail = static_cast<std::uint32_t>(tail);
    change.shift = -shift;
    // base is the text offset now, so applyPieces can move the kept pieces if the text moves
    // before the change is applied.
    change.base = st.extraOf(s)->text.off;
    change.middle.assign(before.begin() + static_cast<std::ptrdiff_t>(at),
                         before.end() - static_cast<std::ptrdiff_t>(tail));
    step->changes.emplace_back(std::move(change));
}

void recordSplice(DocumentState& st, const SpliceChange& splice)
{
    if (Step* step = recordingStep(st))
        step->changes.emplace_back(splice);
}

// Stores the items that applyStep returns after undoing and redoing the top step, only for the
// step of the current operation or group, and only once.
void recordItems(DocumentState& st, StepItem afterUndo, StepItem afterRedo)
{
    // Only into a step the edit made already: an edit that changed nothing leaves none.
    History& h = historyOf(st);
    if (h.applying || h.steps.empty() || h.done != h.steps.size())
        return;
    Step* step = &h.steps.back();
    if (step->id != (h.groupDepth > 0 ? h.groupStep : h.opStep) || step->afterUndo.item != kNone)
        return;
    step->afterUndo = afterUndo;
    step->afterRedo = afterRedo;
}

// Replaces the text between prefix and suffix of segment s's text with middle. When the text ends
// the arena, it is edited in place. Otherwise it is copied to a new arena position and the segment
// points there, and moving any piece offsets is left to the caller.
void replaceTextRange(DocumentState& st, std::uint32_t s, std::size_t prefix, std::size_t suffix,
                      std::string_view middle)
{
    SegmentExtra& extra = *st.extraOf(s);
    const Str field = extra.text;
    const std::size_t oldMiddle = field.len - prefix - suffix;
    const std::size_t length = field.len - oldMiddle + middle.size();
    // With hello at the tail, prefix 1, suffix 1 and an empty middle: oldMiddle is 3, length is 2,
    // the o moves to offset 1 and the arena shrinks so the text reads ho.
    if (std::size_t(field.off) + field.len == st.arena.size()) {
        if (std::size_t(field.off) + length > kMaxArena)
            throw XMLError("The document is too large.");
        if (length > field.len) {
            const std::size_t needed = field.off + length;
            // Capacity grows by at least a quarter plus 65536 bytes, so repeated keystrokes at the
            // tail do not reallocate each time.
            if (needed > st.arena.capacity())
                st.arena.reserve(
                    std::max(needed, st.arena.capacity() + st.arena.capacity() / 4 + 65536));
            st.arena.resize(needed);
        }
        char* text = st.arena.data() + field.off;
        // The suffix moves before the middle is written, because a longer middle would otherwise
        // overwrite it; memmove is used because the two ranges overlap. A growing text is resized
        // first so the room exists, and a shrinking one is resized afterwards.
        std::memmove(text + prefix + middle.size(), text + prefix + oldMiddle, suffix);
        std::memcpy(text + prefix, middle.data(), middle.size());
        st.arena.resize(field.off + length);
        extra.text.len = static_cast<std::uint32_t>(length);
        return;
    }
    std::string text;
    text.reserve(length);
    const std::string_view now = st.str(field);
    text.append(now.substr(0, prefix));
    text.append(middle);
    text.append(now.substr(now.size() - suffix));
    const Str copy = st.intern(text);
    st.extraOf(s)->text = copy;
}

namespace {

// The events an undo or redo raises once every record of its step is back: the tree's
// listener reads the document as it is then.
struct Notices
{
    // With one element put in or taken out, its events are made from the records as they end
    // up. With several (a group), each one's are listed as it is applied, so that they follow
    // each other as the changes did: an element put back inside another one put back.
    bool listEach = false;
    struct Event
    {
        XMLKey relative;
        XMLKey key;
        std::uint32_t element; // kNone: a text segment
        std::uint8_t relationship;
        bool removed;
        // An element put back whole, and the events of its subtree that follow it, which a
        // listener that restores it (NodeRestored) does not need.
        bool whole = false;
        std::uint32_t subtree = 0;
    };
    std::vector<Event> events;
    std::vector<const SpliceChange*> splices;
    std::vector<std::uint32_t> changedSegments;
    std::vector<std::uint32_t> renamed;
};

// Marks the segment after the element, and the element's subtree, as in or out of the document.
void setAlive(DocumentState& st, const SpliceChange& splice, bool alive)
{
    const auto set = [alive](std::uint8_t& flags, std::uint8_t bit) {
        flags = alive ? static_cast<std::uint8_t>(flags | bit)
                      : static_cast<std::uint8_t>(flags & ~bit);
    };
    set(st.segFlags[splice.segment], sgAlive);
    setSubtreeAlive(st, splice.element, alive);
}

// The owner's items hold each child as its element and the segment after it, side by side at index
// at. present tells whether the element is in the document: true takes the pair out and false puts
// it back, and the flag is then flipped to the new state.
void applySplice(DocumentState& st, SpliceChange& c)
{
    std::vector<std::uint32_t>& items = st.ownItems(c.owner);
    if (c.present) {
        items.erase(items.begin() + c.at, items.begin() + c.at + 2);
    } else {
        const std::uint32_t pair[2] = {c.element, c.segment};
        items.insert(items.begin() + c.at, pair, pair + 2);
    }
    st.elements[c.owner].itemCount = static_cast<std::uint32_t>(items.size());
    c.present = !c.present;
    setAlive(st, c, c.present);
}

// Swaps the element's attributes with the kept ones. The current slice is copied and is dropped
// only when it ends the attrs array; the kept attributes are appended and attrBegin points to
// them. Each value pieces entry is swapped the same way, with an absent entry held as nullopt.
void applyAttrs(DocumentState& st, AttrsChange& c)
{
    const std::uint32_t begin = st.elements[c.element].attrBegin;
    const std::uint32_t count = st.attrCount(c.element);
    std::vector<Attr> now(st.attrs.begin() + begin, st.attrs.begin() + begin + count);
    if (begin + count == st.attrs.size())
        st.attrs.resize(begin);
    st.elements[c.element].attrBegin = static_cast<std::uint32_t>(st.attrs.size());
    st.attrs.insert(st.attrs.end(), c.attrs.begin(), c.attrs.end());
    st.setAttrCount(c.element, static_cast<std::uint32_t>(c.attrs.size()));
    c.attrs.swap(now);
    for (auto& [position, pieces] : c.valuePieces) {
        const std::uint64_t key = valuePiecesKey(c.element, position);
        const auto found = st.valuePieces.find(key);
        std::optional<ValuePieces> held;
        if (found != st.valuePieces.end()) {
            held = std::move(found->second);
            st.valuePieces.erase(found);
        }
        if (pieces)
            st.valuePieces.emplace(key, std::move(*pieces));
        pieces = std::move(held);
    }
}

// Puts the kept segment state back and keeps the present state in its place for the opposite
// direction. Only a segment alive both before and after is listed as changed; one that came or
// went is announced through its splice.
void applySegment(DocumentState& st, SegmentChange& c, Notices& notices)
{
    const std::uint32_t s = c.segment;
    const bool wasAlive = st.segFlags[s] & sgAlive;
    SegmentChange now = segmentNow(st, s);
    now.textByRange = c.textByRange;
    if (c.textByRange && c.extra.text.off != now.extra.text.off) {
        // The text was moved since the record was kept: its pieces' new text follows it.
        const std::int64_t by = std::int64_t(now.extra.text.off) - c.extra.text.off;
        for (Piece& p : c.pieces) {
            if (p.kind == Piece::Text || p.kind == Piece::CData) {
                p.begin = static_cast<std::uint32_t>(std::int64_t(p.begin) + by);
                p.end = static_cast<std::uint32_t>(std::int64_t(p.end) + by);
            }
        }
        c.extra.text.off = now.extra.text.off;
    }
    st.segments[s] = c.record;
    st.segFlags[s] = c.flags;
    if (c.flags & sgExtra) {
        SegmentExtra& extra = st.extras.make(s);
        extra = c.extra;
        if (c.extra.pieces >= 0)
            st.pieceLists[static_cast<std::size_t>(c.extra.pieces)] = c.pieces;
    }
    c = std::move(now);
    if (wasAlive && (st.segFlags[s] & sgAlive))
        notices.changedSegments.push_back(s);
}

// Swaps the segment's middle text with the kept one; afterwards c.middle holds the text it
// replaced.
void applyTextRange(DocumentState& st, TextRangeChange& c, Notices& notices)
{
    const Str field = st.extraOf(c.segment)->text;
    const std::string now(st.arena.data() + field.off + c.prefix, field.len - c.prefix - c.suffix);
    replaceTextRange(st, c.segment, c.prefix, c.suffix, c.middle);
    // Copied elsewhere (it was no longer the arena's tail): its pieces' new text follows it.
    const SegmentExtra& extra = *st.extraOf(c.segment);
    if (extra.pieces >= 0 && extra.text.off != field.off) {
        std::vector<Piece>& list = st.pieceLists[static_cast<std::size_t>(extra.pieces)];
        for (Piece& p : list) {
            // Only pieces at or after the old field offset are moved, by the distance the text
            // moved.
            if ((p.kind == Piece::Text || p.kind == Piece::CData) && p.begin >= field.off) {
                p.begin += extra.text.off - field.off;
                p.end += extra.text.off - field.off;
            }
        }
    }
    c.middle = now;
    notices.changedSegments.push_back(c.segment);
}

// Moves the new text of pieces by.
void movePieces(std::vector<Piece>::iterator first, std::vector<Piece>::iterator last,
                std::int64_t by)
{
    for (auto p = first; p != last; ++p) {
        if (p->kind == Piece::Text || p->kind == Piece::CData) {
            p->begin = static_cast<std::uint32_t>(std::int64_t(p->begin) + by);
            p->end = static_cast<std::uint32_t>(std::int64_t(p->end) + by);
        }
    }
}

// The kept pieces first follow any move of the text since base; then they are swapped with the
// pieces between at and tail. Continuing the recordPieces example, the list A X Y C' loses X Y and
// gets B, and C' moves by -5 back to C. The change then holds X Y and a shift of 5.
void applyPieces(DocumentState& st, PiecesChange& c)
{
    const SegmentExtra& extra = *st.extraOf(c.segment);
    std::vector<Piece>& list = st.pieceLists[static_cast<std::size_t>(extra.pieces)];
    movePieces(c.middle.begin(), c.middle.end(), std::int64_t(extra.text.off) - c.base);
    c.base = extra.text.off;
    const auto first = list.begin() + c.at;
    const auto last = list.end() - c.tail;
    std::vector<Piece> now(first, last);
    const auto inserted = list.insert(list.erase(first, last), c.middle.begin(), c.middle.end());
    movePieces(inserted + static_cast<std::ptrdiff_t>(c.middle.size()), list.end(), c.shift);
    c.middle = std::move(now);
    c.shift = -c.shift;
}

void listSplice(const DocumentState& st, const SpliceChange& c, Notices& notices);

// Applies one change by swapping it with the document's state, so applying it again reverses it. A
// rename is noticed only when the name strings differ, not merely the name indexes.
void apply(DocumentState& st, Change& change, Notices& notices)
{
    if (auto* e = std::get_if<ElementChange>(&change)) {
        Element& el = st.elements[e->element];
        if (el.name != e->name && st.str(st.names[el.name]) != st.str(st.names[e->name]))
            notices.renamed.push_back(e->element);
        std::swap(el.name, e->name);
        std::swap(el.flags, e->flags);
    } else if (auto* a = std::get_if<AttrsChange>(&change)) {
        applyAttrs(st, *a);
    } else if (auto* s = std::get_if<SegmentChange>(&change)) {
        applySegment(st, *s, notices);
    } else if (auto* r = std::get_if<TextRangeChange>(&change)) {
        applyTextRange(st, *r, notices);
    } else if (auto* k = std::get_if<PiecesChange>(&change)) {
        applyPieces(st, *k);
    } else if (auto* p = std::get_if<SpliceChange>(&change)) {
        applySplice(st, *p);
        if (notices.listEach)
            listSplice(st, *p, notices);
        else
            notices.splices.push_back(p);
    } else if (auto* n = std::get_if<NamesEditedChange>(&change)) {
        std::swap(st.namesEdited, n->namesEdited);
    }
}

// An element put back with its subtree, parents first, then the segment after it, as a load
// or an import announces them: added(relative, relationship, key, element or kNone).
template<typename Added>
void walkInserted(const DocumentState& st, const SpliceChange& c, Added&& added)
{
    // The item at c.at - 1 is the segment the element follows, so c.at must be at least 1.
    const std::uint32_t before = st.items(c.owner)[c.at - 1];
    const XMLKey elementKey = st.elementKey(c.element);
    added(st.segKey(before), xmlNext, elementKey, c.element);
    ItemWalk<XMLKey> walk(st); // with each element's key
    walk.enter(c.element, elementKey);
    // Each child is announced relative to its parent's key, which the walk holds, and each text
    // segment is announced as a child.
    for (ItemWalk<XMLKey>::Step item; walk.next(item);) {
        if (item.kind == item.Child) {
            const XMLKey key = st.elementKey(item.item);
            added(walk.data(), xmlChild, key, item.item);
            walk.enter(item.item, key);
        } else if (item.kind == item.Segment) {
            added(walk.data(), xmlChild, st.segKey(item.item), kNone);
        }
    }
    added(elementKey, xmlNext, st.segKey(c.segment), kNone);
}

// A listener that restores the element whole from NodeRestored needs only the segment after it;
// otherwise every node of the subtree is announced.
void announceInserted(DocumentState& st, const SpliceChange& c)
{
    if (st.listener) {
        const XMLKey key = st.elementKey(c.element);
        const std::uint32_t before = st.items(c.owner)[c.at - 1];
        if (st.listener->NodeRestored(st.keyText(st.segKey(before)), xmlNext, key,
                                      std::string(st.nameOf(st.elements[c.element])))) {
            st.textAdded(st.keyText(key), xmlNext, st.segKey(c.segment));
            return;
        }
    }
    walkInserted(st, c, [&](XMLKey relative, int relationship, XMLKey key, std::uint32_t e) {
        if (e == kNone)
            st.textAdded(st.keyText(relative), relationship, key);
        else
            st.nodeAdded(st.keyText(relative), relationship, key, st.nameOf(st.elements[e]));
    });
}

// A removal lists the element and the segment after it. A restore lists the walk's events. For an
// element with one child and one text segment that is four events, and subtree is 4 - 2 = 2, so
// raiseNotices skips the child and the text but still raises the trailing segment.
void listSplice(const DocumentState& st, const SpliceChange& c, Notices& notices)
{
    if (!c.present) {
        notices.events.push_back({0, st.elementKey(c.element), c.element, 0, true});
        notices.events.push_back({0, st.segKey(c.segment), kNone, 0, true});
        return;
    }
    const std::size_t first = notices.events.size();
    walkInserted(st, c, [&](XMLKey relative, int relationship, XMLKey key, std::uint32_t e) {
        notices.events.push_back(
            {relative, key, e, static_cast<std::uint8_t>(relationship), false});
    });
    // All but the segment after the element, which comes last.
    notices.events[first].whole = true;
    notices.events[first].subtree = static_cast<std::uint32_t>(notices.events.size() - first - 2);
}

// Raises the events in a fixed order: the listed events first, then the splice of a step with only
// one, then renames of elements still alive, then each changed segment once, sorted, if it is
// still alive.
void raiseNotices(DocumentState& st, const Notices& notices)
{
    for (std::size_t i = 0; i < notices.events.size(); ++i) {
        const Notices::Event& ev = notices.events[i];
        if (ev.whole && st.listener
            && st.listener->NodeRestored(st.keyText(ev.relative), ev.relationship, ev.key,
                                         std::string(st.nameOf(st.elements[ev.element])))) {
            i += ev.subtree;
            continue;
        }
        if (ev.removed && ev.element != kNone)
            st.nodeRemoved(ev.key);
        else if (ev.removed)
            st.textRemoved(ev.key);
        else if (ev.element != kNone)
            st.nodeAdded(st.keyText(ev.relative), ev.relationship, ev.key,
                         st.nameOf(st.elements[ev.element]));
        else
            st.textAdded(st.keyText(ev.relative), ev.relationship, ev.key);
    }
    for (const SpliceChange* c : notices.splices) {
        if (c->present) {
            announceInserted(st, *c);
        } else {
            st.nodeRemoved(st.elementKey(c->element));
            st.textRemoved(st.segKey(c->segment));
        }
    }
    for (const std::uint32_t e : notices.renamed) {
        if ((st.elements[e].flags & elAlive) && st.listener)
            st.listener->NodeRenamed(st.elementKey(e), std::string(st.nameOf(st.elements[e])));
    }
    std::vector<std::uint32_t> changed = notices.changedSegments;
    std::sort(changed.begin(), changed.end());
    changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
    for (const std::uint32_t s : changed) {
        if (st.segFlags[s] & sgAlive)
            st.textChanged(st.segKey(s));
    }
}

} // namespace

// Undoes the last done step or redoes the next one; undo needs done above 0, and redo needs done
// below the step count. When a step has more than one splice, the events are listed as each splice
// is applied.
StepItem applyStep(DocumentState& st, bool undo)
{
    History& h = historyOf(st);
    h.endTyping();
    Step& step = h.steps[undo ? h.done - 1 : h.done];
    Notices notices;
    notices.listEach = std::count_if(
                           step.changes.begin(), step.changes.end(),
                           [](const Change& c) { return std::holds_alternative<SpliceChange>(c); })
                       > 1;
    // applying makes recordingStep return nullptr, so the step's own writes are not recorded. The
    // flag is cleared before any exception goes on, and done then stays where it was.
    h.applying = true;
    try {
        if (undo) {
            for (auto c = step.changes.rbegin(); c != step.changes.rend(); ++c)
                apply(st, *c, notices);
        } else {
            for (Change& c : step.changes)
                apply(st, c, notices);
        }
    } catch (...) {
        h.applying = false;
        throw;
    }
    h.applying = false;
    if (undo)
        --h.done;
    else
        ++h.done;
    // What edited segments held when loaded may no longer describe them: forgotten, as after a
    // removal. Typing must not overwrite a slot a step may point to.
    forgetSegments(st);
    st.tailValid = false;
    raiseNotices(st, notices);
    return undo ? step.afterUndo : step.afterRedo;
}

} // namespace xmldoc

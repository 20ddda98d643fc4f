// The rules that hold between the records at rest (README.md, "Rules between the records"),
// checked one by one. Tests and fuzz targets call it after every step; the program never does.

#include "DocumentInvariants.h"

#include "DocumentState.h"
#include "History.h"

#include <stdexcept>
#include <string>

namespace xmldoc {

namespace {

// Returns when the rule holds, else throws std::logic_error. The location is appended only when
// one is given; the default kNone marks rules about the whole document.
void rule(bool holds, const char* what, std::uint64_t where = kNone)
{
    if (holds)
        return;
    std::string message = std::string("document invariant broken: ") + what;
    if (where != kNone)
        message += " (at " + std::to_string(where) + ")";
    throw std::logic_error(message);
}

} // namespace

void DocumentState::checkInvariants() const
{
    const std::size_t segmentTotal = segments.size();
    // The per-segment arrays run in parallel and must all have one entry per segment.
    rule(segFlags.size() == segmentTotal && segKeyStep.size() == segmentTotal,
         "segFlags and segKeyStep have an entry per segment");
    rule(segKeys.blockCount()
             == (segmentTotal + keys::RisingKeys<XMLKey>::kBlock - 1)
                    / keys::RisingKeys<XMLKey>::kBlock,
         "segKeys has a base per block of segments");
    // Counts the segments whose key step did not fit a byte. segKeys must hold exactly that many
    // full keys.
    std::size_t far = 0;
    for (const std::uint8_t step : segKeyStep)
        far += step == keys::RisingKeys<XMLKey>::kFar;
    rule(far == segKeys.farCount(), "segKeys holds exactly the far keys");
    // Element 0 is the root and name 0 is the empty name. Both must be present even in an empty
    // document.
    rule(!elements.empty() && !names.empty() && names[0].len == 0,
         "the root and the empty name are there");
    rule(firstKey <= nextKey, "firstKey is not past nextKey");

    const auto inArena = [this](Str s) { return std::size_t{s.off} + s.len <= arena.size(); };
    // A key is valid only in the half-open range handed out since the load, from firstKey up to
    // but not including nextKey.
    const auto keyed = [this](XMLKey key) { return key >= firstKey && key < nextKey; };

    // Segment keys rise strictly with the segments, and every key finds its record.
    for (std::uint32_t s = 0; s < segmentTotal; ++s) {
        // Segment keys strictly rise. findKey must give back the segment's index with kSegmentBit
        // set, which is what keeps segments apart from element indices.
        const XMLKey key = segKey(s);
        rule(keyed(key), "a segment's key was handed out since the load", s);
        rule(s == 0 || segKey(s - 1) < key, "segment keys rise with the segments", s);
        rule(findKey(key) == (s | kSegmentBit), "a segment is found by its key", s);
        rule(segments[s].owner < elements.size(), "a segment's owner is an element", s);
        const SegmentExtra* extra = extraOf(s);
        rule(!(segFlags[s] & sgExtra) || extra != nullptr, "sgExtra: the extra is there", s);
        // A segment without an extra reads as source 0. That source must therefore exist, unless
        // there are no sources at all.
        const std::uint32_t src = extra ? extra->src : 0;
        rule(src == kNone || src < sources.size() || (extra == nullptr && sources.empty()),
             "a segment's source is a source", s);
        if (extra != nullptr) {
            // -1 means no piece list; any other value must index pieceLists.
            rule(extra->pieces >= -1 && extra->pieces < std::int64_t(pieceLists.size()),
                 "a segment's pieces are a piece list", s);
            rule(!(segFlags[s] & sgAlive) || inArena(extra->text),
                 "a live segment's text is in the arena", s);
        }
        // Only a segment that names an existing source has its byte range checked against that
        // source.
        if (src != kNone && src < sources.size()) {
            rule(segments[s].begin <= segments[s].end
                     && segments[s].end <= sources[src].bytes.size(),
                 "a segment's bytes are in its source", s);
        }
        rule(!(segFlags[s] & sgTextInSource) || src != kNone,
             "sgTextInSource: the segment has a source", s);
    }

    // Elements: their side tables, their items, and the keys before their first segments.
    std::size_t liveElements = 0;
    for (std::uint32_t e = 0; e < elements.size(); ++e) {
        const Element& element = elements[e];
        rule(element.name < names.size(), "an element's name is in names", e);
        // kManyAttrs is a marker in attrCount: the real count goes to manyAttrs, which holds only
        // counts from the marker on, so each count has one encoding.
        rule((element.attrCount == kManyAttrs) == (manyAttrs.count(e) != 0),
             "kManyAttrs: the count is in manyAttrs", e);
        rule(element.attrCount != kManyAttrs || manyAttrs.at(e) >= kManyAttrs,
             "manyAttrs holds only counts from kManyAttrs on", e);
        // One without attributes may keep a begin an erase in the array left past its end.
        rule(attrCount(e) == 0 || std::size_t{element.attrBegin} + attrCount(e) <= attrs.size(),
             "an element's attributes are in attrs", e);
        // An undo that takes back the flag leaves the list, unread, until ownItems copies the
        // pool's over it again.
        rule(!(element.flags & elOwnList) || ownLists.count(e) != 0,
             "elOwnList: the items are in ownLists", e);
        // The items lie in the element's own list when elOwnList is set, else in the slice of pool
        // that starts at listOff.
        rule((element.flags & elOwnList)
                 ? ownLists.at(e).size() == element.itemCount
                 : std::size_t{element.listOff} + element.itemCount <= pool.size(),
             "an element's items are where its list is", e);
        rule(((element.flags & elImportRoot) != 0) == (importParents.count(e) != 0),
             "elImportRoot: the parent is in importParents", e);
        rule(element.src == kNoSource
                 || (element.src < sources.size() && element.startBegin <= element.endBegin
                     && element.endBegin <= sources[element.src].bytes.size()),
             "an element's tags are in its source", e);
        // Items alternate segment, child, segment and end on a segment, so their count is odd: 5
        // items are seg, child, seg, child, seg. Only the root may have none.
        rule(e == 0 ? element.itemCount % 2 == 1 || element.itemCount == 0
                    : element.itemCount % 2 == 1,
             "an element's items are segment, child, ..., segment", e);
        const std::uint32_t* list = items(e);
        // Even positions must be segments owned by this element; odd positions must be children
        // that name it as parent.
        for (std::uint32_t i = 0; i < element.itemCount; ++i) {
            const std::uint32_t item = list[i];
            if (i % 2 == 0) {
                rule(item < segmentTotal && segments[item].owner == e,
                     "an element's segments are owned by it", e);
            } else {
                rule(item != 0 && item < elements.size() && parentOf(item) == e,
                     "an element's children have it as their parent", e);
            }
        }
        // Element keys are checked only for non-root elements that have items; the root is checked
        // through rootKey below.
        if (e != 0 && element.itemCount > 0)
            rule(findKey(elementKey(e)) == e, "an element is found by its key", e);
        // A dead element still had to pass the structural checks above. The liveness rules below
        // apply only to live ones.
        if (!(element.flags & elAlive))
            continue;
        ++liveElements;
        rule(e == 0 || inArena(names[element.name]), "a live element's name is in the arena", e);
        for (std::uint32_t a = 0; a < attrCount(e); ++a) {
            const Attr& attr = attrs[element.attrBegin + a];
            rule(inArena(attr.name) && inArena(attr.value),
                 "a live element's attributes are in the arena", e);
        }
        for (std::uint32_t i = 0; i < element.itemCount; ++i) {
            const bool alive = (i % 2 == 0) ? (segFlags[list[i]] & sgAlive) != 0
                                            : (elements[list[i]].flags & elAlive) != 0;
            rule(alive, "a live element's items are live", e);
        }
        const std::uint32_t parent = parentOf(e);
        rule(parent == kNone || (elements[parent].flags & elAlive),
             "a live element's parent is live", e);
        // A dirty mark must reach up through the parents, so a walk that skips clean elements
        // still finds every change.
        rule(!(element.flags & elDirty) || parent == kNone || (elements[parent].flags & elDirty),
             "elDirty: the parent of a changed element is marked too", e);
    }
    // A rootKey of 0 is exempt. Any other value must be a handed-out key that finds element 0.
    rule(rootKey == 0 || (keyed(rootKey) && findKey(rootKey) == 0), "the root's key finds it");

    // What is live is what the root's items reach: a cut or taken-back subtree is wholly out.
    std::size_t reachedElements = 0;
    std::size_t reachedSegments = 0;
    // Walks the items from the root. The count is capped at the number of elements, so a cycle
    // throws instead of looping forever.
    std::vector<std::uint32_t> stack{0};
    while (!stack.empty()) {
        const std::uint32_t e = stack.back();
        stack.pop_back();
        rule(++reachedElements <= elements.size(), "the elements' items form a tree");
        const std::uint32_t* list = items(e);
        for (std::uint32_t i = 0; i < elements[e].itemCount; ++i) {
            if (i % 2 == 0)
                ++reachedSegments;
            else
                stack.push_back(list[i]);
        }
    }
    std::size_t liveSegments = 0;
    for (const std::uint8_t flags : segFlags)
        liveSegments += (flags & sgAlive) != 0;
    // The live flags must match reachability exactly: every live record is reached from the root,
    // and nothing reached is dead.
    rule(reachedElements == liveElements, "the live elements are those the root reaches");
    rule(reachedSegments == liveSegments, "the live segments are those the root reaches");

    for (const auto& [element, count] : manyAttrs)
        rule(element < elements.size(), "manyAttrs is by element", element);
    for (const auto& [element, parent] : importParents)
        rule(element < elements.size() && parent < elements.size(),
             "importParents is by element, of elements", element);
    // The high 32 bits of a valuePieces key name the element.
    for (const auto& [key, pieces] : valuePieces)
        rule((key >> 32) < elements.size(), "valuePieces is by element", key >> 32);
    for (const std::vector<Piece>& pieces : pieceLists) {
        for (const Piece& piece : pieces) {
            // Only Raw and Markup pieces point into a source, so only they have their end checked
            // against that source's bytes.
            const bool fromSource = piece.kind == Piece::Raw || piece.kind == Piece::Markup;
            rule(piece.begin <= piece.end
                     && (!fromSource
                         || (piece.src < sources.size()
                             && piece.end <= sources[piece.src].bytes.size())),
                 "a kept piece's bytes are in its source");
        }
    }
    // When the cached tail is marked valid, it must end exactly at the end of the arena.
    rule(!tailValid || std::size_t{tail.off} + tail.len == arena.size(),
         "the typed tail is the arena's end");
    // The history is optional. Its done count must not pass its steps, and step ids strictly rise.
    if (history) {
        rule(history->done <= history->steps.size(), "the history's done steps are steps");
        for (std::size_t i = 1; i < history->steps.size(); ++i)
            rule(history->steps[i - 1].id < history->steps[i].id, "step ids rise", i);
    }
}

// The public entry point: it reaches the document's internal state and runs the checks on it.
void checkInvariants(const XMLDocument& document)
{
    DocumentState::of(document).checkInvariants();
}

} // namespace xmldoc

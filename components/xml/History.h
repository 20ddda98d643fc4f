#pragma once

// The undo history of a document: a list of steps, each the records one edit (or one group of
// edits) changed, as they were before it. Only what changed is kept: the few records an edit
// touches, the changed range of a text, the place of a removed or inserted element (whose
// records stay in the arrays, marked removed). Private to the component.
//
// Every change holds one side of its records. Applying it swaps that side with the document's,
// so applying a step's changes backwards undoes it and applying them forwards again redoes it.

#include "DocumentState.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

namespace xmldoc {

struct ElementChange
{
    std::uint32_t element = 0;
    std::uint32_t name = 0;
    std::uint8_t flags = 0;
};

// All attributes of an element, put back at the end of the attribute array, with the kept
// bytes of their edited values (DocumentState::valuePieces) by position in the source tag.
struct AttrsChange
{
    std::uint32_t element = 0;
    std::vector<Attr> attrs;
    std::vector<std::pair<std::int32_t, std::optional<ValuePieces>>> valuePieces;
};

struct SegmentChange
{
    std::uint32_t segment = 0;
    Segment record;
    std::uint8_t flags = 0;
    SegmentExtra extra;        // when flags has sgExtra
    std::vector<Piece> pieces; // when extra.pieces >= 0
    // The text is a range change's, recorded right after this one: applying this leaves the
    // text in the slot it is in now (an undo or redo of the range may have moved it) and moves
    // the new text of the pieces there. Holding on to the slot instead would give back bytes
    // that typing or another step's range has written over since.
    bool textByRange = false;
};

// A segment's text, held in the arena, is its text now with [prefix, size - suffix) replaced by
// middle. Typing changes a few bytes of a long text in place: this is all its step keeps.
struct TextRangeChange
{
    std::uint32_t segment = 0;
    std::uint32_t prefix = 0;
    std::uint32_t suffix = 0;
    std::string middle;
};

// A keystroke into a text with pieces changes a few of them: the pieces [at, size - tail) of the
// segment's list are replaced by middle, and the arena offsets of the last tail pieces' new text
// (Text, CData: in the text's slot, typed into in place) move by shift. The new text of middle
// is in the slot that was at base: an undo that copies the text elsewhere moves it too.
struct PiecesChange
{
    std::uint32_t segment = 0;
    std::uint32_t at = 0;
    std::uint32_t tail = 0;
    std::int64_t shift = 0;
    std::uint32_t base = 0;
    std::vector<Piece> middle;
};

// An element and the segment after it, in or out of owner's items at item position at.
struct SpliceChange
{
    std::uint32_t owner = 0;
    std::uint32_t at = 0;
    std::uint32_t element = 0;
    std::uint32_t segment = 0;
    bool present = false; // in the items now
};

struct NamesEditedChange
{
    bool namesEdited = false;
};

using Change = std::variant<ElementChange, AttrsChange, SegmentChange, TextRangeChange,
                            PiecesChange, SpliceChange, NamesEditedChange>;

// What a step shows when taken back or done again: an element index, or a segment index |
// kSegmentBit, and an attribute position (0: none).
struct StepItem
{
    std::uint32_t item = kNone;
    int attribute = 0;
};

struct Step
{
    std::string name;
    std::uint64_t id = 0;
    std::vector<Change> changes;
    StepItem afterUndo;
    StepItem afterRedo;
    // Keystrokes into one field join the step while it is open.
    std::uint64_t typing = 0;
    bool open = false;
    // Where the last keystroke's text is in the typed text (begin kNone: not known). One that
    // does not touch it (the caret moved elsewhere) starts a new step, as in a text editor.
    std::uint32_t typedBegin = kNone;
    std::uint32_t typedEnd = 0;
};

struct History
{
    std::vector<Step> steps;
    std::size_t done = 0; // steps[0, done) are done, the rest can be redone
    std::uint64_t nextId = 1;
    std::uint64_t savedId = 0; // the last done step's id at the last save or open (0: none)
    int groupDepth = 0;
    std::string groupName;
    std::uint64_t groupStep = 0; // the step the open group records into (0: not made yet)
    bool applying = false;       // an undo or redo is changing the records

    // The operation being recorded; its step is made at its first change.
    const char* opName = nullptr;
    std::uint64_t opTyping = 0;
    std::uint64_t opStep = 0; // the step it made, or joined

    // Of the last step, while edits are recorded into it: the records it holds already, and its
    // last change of each segment.
    std::unordered_set<std::uint64_t> held;
    std::unordered_map<std::uint32_t, std::size_t> lastOfSegment;
    // A typed text converted to UTF-8, kept between keystrokes so that its pages stay mapped;
    // written block by block as it is converted, never zeroed first.
    std::unique_ptr<char[]> typed;
    std::size_t typedRoom = 0;

    std::uint64_t topId() const { return done == 0 ? 0 : steps[done - 1].id; }
    void endTyping()
    {
        if (!steps.empty())
            steps.back().open = false;
    }
    void clear() { *this = History(); }
};

// Typing targets: a segment's text, or one attribute's value.
inline std::uint64_t typingText(std::uint32_t segment)
{
    return (std::uint64_t{1} << 62) | segment;
}
inline std::uint64_t typingValue(std::uint32_t element, int position)
{
    return (std::uint64_t{2} << 62) | (std::uint64_t{element} << 24)
           | static_cast<std::uint32_t>(position);
}

// Names the operation recorded for its lifetime (inside BeginStep / EndStep the group's name
// counts instead). typing: the field a keystroke changes, which joins the last step when that
// was typing into the same field.
class Recording
{
public:
    Recording(DocumentState& st, const char* name, std::uint64_t typing = 0);
    ~Recording();
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;

private:
    History& m_history;
    const char* m_name;
    std::uint64_t m_typing;
    std::uint64_t m_step;
};

History& historyOf(DocumentState& st);
// Tells the listener which elements out of the document the steps from first on kept, before
// the history drops them.
void releaseSteps(DocumentState& st, std::size_t first);
// The step being recorded into, made now if needed; nullptr when nothing is recorded.
Step* recordingStep(DocumentState& st);
// Each records the record's state now, unless the step holds it already; true when it did.
bool recordElement(DocumentState& st, std::uint32_t element);
// The same for a state taken earlier (the edit had to succeed before it could be recorded).
void recordElementAs(DocumentState& st, const ElementChange& before);
// The element and the ancestors markDirty(element) is about to mark.
void recordDirtyChain(DocumentState& st, std::uint32_t element);
bool recordAttrs(DocumentState& st, std::uint32_t element);
// textByRange: a range of the text is recorded next (SegmentChange::textByRange).
void recordSegment(DocumentState& st, std::uint32_t segment, bool textByRange = false);
void recordNamesEdited(DocumentState& st);
// The text of segment s (in the arena) is about to have [prefix, size - suffix), which holds
// old, replaced; joins the step's last change of s when that is a range too.
void recordTextRange(DocumentState& st, std::uint32_t s, std::size_t prefix, std::size_t suffix,
                     std::string_view old);
// Segment s's pieces, before, are about to become after, its text's slot (holding the text
// whole) being typed into in place with its length changed by shift.
void recordPieces(DocumentState& st, std::uint32_t s, const std::vector<Piece>& before,
                  const std::vector<Piece>& after, std::int64_t shift);
void recordSplice(DocumentState& st, const SpliceChange& splice);
// Segment s is about to be put back to what it was loaded as (record, flags, extra). When the
// step being recorded kept s as exactly that first, s ends the step as it began it: the step's
// changes of s are dropped and true returned (the slots typed into during the step are then
// no one's).
bool dropChangesBackToLoaded(DocumentState& st, std::uint32_t s, const Segment& record,
                             std::uint8_t flags, const SegmentExtra& extra);
// What the step shows after undo and redo, unless an earlier edit of the step said already;
// nothing when the edit recorded no change.
void recordItems(DocumentState& st, StepItem afterUndo, StepItem afterRedo);

// Replaces [prefix, size - suffix) of segment s's arena text with middle: in place when the text
// is the arena's tail, else as a new copy. middle must not point into the arena.
void replaceTextRange(DocumentState& st, std::uint32_t s, std::size_t prefix, std::size_t suffix,
                      std::string_view middle);

// Undoes (undo) or redoes the step at the history's position and raises the events the change
// makes; the item to show.
StepItem applyStep(DocumentState& st, bool undo);

} // namespace xmldoc

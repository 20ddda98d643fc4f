#pragma once

// The document's storage: flat arrays of small records and one string arena, shared by every
// handle of the document. Private to the component.

#include "Encoding.h"
#include "FileStamp.h"
#include "RisingKeys.h"
#include "SegmentExtras.h"
#include "XMLDocument.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace xmldoc {

inline constexpr std::uint32_t kNone = 0xFFFFFFFFu;
inline constexpr std::uint32_t kSegmentBit = 0x80000000u;
inline constexpr std::uint16_t kNoSource = 0xFFFF;
// Arena offsets are 32-bit; past this the document is too large to hold.
inline constexpr std::size_t kMaxArena = 0xF0000000u;
// Positions in a file (tags, segments, comments) are 32-bit as well, and the file is held
// whole: a larger file is not opened. The margin below 4 GiB keeps every end position clear
// of kNone.
inline constexpr std::size_t kMaxSource = kMaxArena;

// A comment or processing instruction inside a segment, and how much of the segment's text
// comes before it.
struct MarkupSpan
{
    std::uint32_t begin = 0;
    std::uint32_t end = 0;
    std::uint32_t textOffset = 0;
};

// The internal general entities a file declares, by name: their replacement text (UTF-8), so
// that a reference to one can be read back when the text around it is edited.
using EntityValues = std::unordered_map<std::string, std::string>;

// The bytes a document was read from (the loaded file, or an imported one).
struct Source
{
    std::string bytes;
    std::shared_ptr<const Encoding> encoding;
    std::vector<MarkupSpan> markup; // in document order
    std::shared_ptr<EntityValues> entities;
};

enum ElementFlags : std::uint8_t {
    elAlive = 1,
    elRenamed = 2,
    elAttrsChanged = 4,
    elEmptyTag = 8,    // written as <a/> in its source
    elDirty = 16,      // something in its subtree changed; else its source bytes are written whole
    elOwnList = 32,    // its items are in ownLists
    elImportRoot = 64, // its parent is in importParents
};

// An element's attribute count from here on is in DocumentState::manyAttrs.
inline constexpr std::uint8_t kManyAttrs = 0xFF;

// 28 bytes: a document of many small elements holds millions of these. Its key and parent are
// not held: they follow from its first segment (DocumentState::elementKey, parentOf).
struct Element
{
    std::uint32_t name = 0; // in DocumentState::names
    std::uint32_t attrBegin = 0;
    // Items: segment 0, child 1, segment 1, ..., child n, segment n. In pool, or in
    // ownLists once the element's children changed (elOwnList).
    std::uint32_t listOff = 0;
    std::uint32_t itemCount = 0;
    // Where its tags are in sources[src]: each runs to its '>'. For an empty-element tag,
    // endBegin is where the tag ends.
    std::uint32_t startBegin = 0;
    std::uint32_t endBegin = 0;
    std::uint16_t src = kNoSource; // kNoSource: written fresh
    std::uint8_t flags = elAlive;
    std::uint8_t attrCount = 0; // use DocumentState::attrCount
};
static_assert(sizeof(Element) == 28);

struct Attr
{
    Str name;
    Str value;
    std::int32_t origPos = -1; // position among the attributes of the source's start tag
    bool changed = false;      // the value
    bool renamed = false;      // the name: written anew, the rest of the attribute as it was
};

enum SegmentFlags : std::uint8_t {
    sgAlive = 1,
    sgTextInSource = 2, // text is sources[src].bytes[text.off, +len)
    sgCData = 4,        // exactly one CDATA section
    sgTextCrLf = 8,     // with sgTextInSource: the bytes with their line ends read as "\n"
    // Unedited, next to elements from an entity reference: begin (after a tag of the file)
    // or end (before one) is where the reference's stretch of the file starts or ends.
    sgRunBegin = 16,
    sgRunEnd = 32,
    sgRunInner = 64, // unedited, between two elements from an entity reference
    sgExtra = 128,   // has a SegmentExtra in extras
};
inline constexpr std::uint8_t sgRun = sgRunBegin | sgRunEnd | sgRunInner;

// Line ends as a parser reports them: "\r\n" and "\r" become "\n".
std::string normaliseLineEnds(std::string_view text);

enum PieceFlags : std::uint8_t {
    pfStartsInCData = 1, // Raw: its bytes begin inside a CDATA section
    pfEndsInCData = 2,   // Raw: its bytes end inside a CDATA section
    pfPlain = 4,         // Raw: its bytes are its text (UTF-8, no markup, reference or CR)
    pfVerified = 8,      // Raw: its bytes were read back to its text (KeptBytes.h)
};

// Content of an edited or merged segment (or of an edited attribute value), written in order.
// The text of a segment with pieces is still whole in its extra's text; the pieces say which
// parts of it are written as their original bytes.
struct Piece
{
    // Raw: original bytes (a whole segment, or the part of one an edit left alone); Markup: one
    // kept comment or PI; Text, CData: new text, in the arena.
    enum Kind : std::uint8_t { Raw, Markup, Text, CData };
    Kind kind = Raw;
    std::uint8_t flags = 0;    // PieceFlags
    std::uint32_t src = kNone; // Raw and Markup
    std::uint32_t begin = 0;   // Raw and Markup: source bytes; Text/CData: arena
    std::uint32_t end = 0;
    std::uint32_t textLen = 0; // Raw: the length of its character data
};

// The pieces of an edited attribute value, for the value they were made for (an older value
// put back by other means is written whole instead).
struct ValuePieces
{
    Str value;
    std::size_t hash = 0;
    std::vector<Piece> pieces;
};

// 12 bytes, its flags beside it in segFlags: a document holds two segments per element. A
// segment without extra lies in sources[0] at [begin, end), and its text is those bytes
// (sgTextInSource) or empty.
struct Segment
{
    std::uint32_t owner = kNone;
    std::uint32_t begin = 0;
    std::uint32_t end = 0;
};
static_assert(sizeof(Segment) == 12);

struct LoadedValues;
struct History;
class LoadEventSink;
class ArrivingBytes;

struct DocumentState
{
    std::uint32_t generation = 1;
    XMLDocumentEvents* listener = nullptr; // Not owned.
    XMLDocument::Progress progress;
    std::string fileName;
    // The file as it was when last loaded or saved here: another program's change shows.
    std::optional<FileStamp> fileStamp;
    bool loading = false;
    bool parseOnSecondThread = false;
    // A name or attribute changed since load: the writer checks every name.
    bool namesEdited = false;
    // What edited fields held when loaded (LoadedValues.h); made at the first edit.
    std::shared_ptr<LoadedValues> loaded;
    // The undo history (History.h); made at the first edit, emptied by a load.
    std::shared_ptr<History> history;

    bool hasFile = false;        // loaded from a file: sources[0] is it
    std::vector<Source> sources; // the loaded file, then imported ones
    std::uint32_t prologEnd = 0; // in sources[0]
    std::uint32_t epilogBegin = 0;
    std::shared_ptr<const Encoding> encoding = Encoding::utf8();
    std::string lineEnd = "\n";

    std::string arena;
    std::vector<Element> elements; // [0]: the root
    XMLKey rootKey = 0;
    // Element names, each an arena string: a file has few distinct ones. [0] is the empty name;
    // a rename adds one.
    std::vector<Str> names;
    std::unordered_map<std::uint32_t, std::uint32_t> manyAttrs;     // by element index
    std::unordered_map<std::uint32_t, std::uint32_t> importParents; // of elImportRoot elements
    std::vector<Attr> attrs;
    std::vector<Segment> segments;
    std::vector<std::uint8_t> segFlags; // by segment index
    // Segment keys rise with the segments' indices: each is a step (by segment index) over the
    // base of its block in segKeys (RisingKeys.h).
    std::vector<std::uint8_t> segKeyStep;
    keys::RisingKeys<XMLKey> segKeys;
    SegmentExtras extras; // of the segments with sgExtra
    std::vector<std::uint32_t> pool;
    std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> ownLists;
    std::vector<std::vector<Piece>> pieceLists;
    // By element index and the attribute's position in its source tag (see valuePiecesKey).
    std::unordered_map<std::uint64_t, ValuePieces> valuePieces;

    // Keys firstKey .. nextKey-1 were handed out since the last load. Records are appended in the
    // order their keys were allocated, so segments are sorted by key: a key is found by binary
    // search, with no index. An element (but the root, whose key a new document sets late) takes
    // its key just before its first segment's.
    XMLKey firstKey = 1;
    XMLKey nextKey = 1;

    DocumentState();

    // Forgets all content: a fresh document with a root without name or key.
    void reset();

    std::string_view str(Str s) const { return {arena.data() + s.off, s.len}; }
    std::string_view nameOf(const Element& e) const { return str(names[e.name]); }
    // A new entry in names.
    std::uint32_t addName(Str name);
    std::uint32_t attrCount(std::uint32_t element) const
    {
        const Element& e = elements[element];
        return e.attrCount == kManyAttrs ? manyAttrs.at(element) : e.attrCount;
    }
    void setAttrCount(std::uint32_t element, std::uint32_t count);
    XMLKey elementKey(std::uint32_t element) const
    {
        return element == 0 ? rootKey : segKey(items(element)[0]) - 1;
    }
    // An element's first segment follows the segment of its parent that comes before it, but for
    // the root and an imported element's.
    std::uint32_t parentOf(std::uint32_t element) const
    {
        if (element == 0)
            return kNone;
        if (elements[element].flags & elImportRoot)
            return importParents.at(element);
        return segments[items(element)[0] - 1].owner;
    }
    // Appends to the arena, growing it by a quarter rather than doubling: it can hold as much
    // text as the file.
    void appendArena(const char* text, std::size_t len)
    {
        if (arena.size() + len > arena.capacity())
            arena.reserve(
                std::max(arena.size() + len, arena.capacity() + arena.capacity() / 4 + 65536));
        arena.append(text, len);
    }
    Str intern(std::string_view text);
    // Stores the new text of a field that held old. Typing rewrites one field at every
    // keystroke: its slot is then the arena's tail and is reused, instead of the arena growing
    // by the whole text each time. text must not point into the arena.
    Str replace(Str old, std::string_view text);
    Str tail;               // the last slot replace() handed out
    bool tailValid = false; // false once anything else may share or follow it
    // When the tail is the text typed into segment tailSegment: how many of its first bytes it
    // shares with the text that segment was loaded with (npos: not known).
    std::uint32_t tailSegment = kNone;
    std::size_t tailLoadedShared = 0;
    // In the tail: byte tailMarkBytes begins UTF-16 unit tailMarkUnits (where the last ranged
    // keystroke ended), so that the next one reads only the text between the two. Back to the
    // text's start whenever the tail is handed out or its bytes before the mark change.
    std::size_t tailMarkUnits = 0;
    std::size_t tailMarkBytes = 0;
    void clearTailMark() { tailMarkUnits = tailMarkBytes = 0; }

    const std::uint32_t* items(std::uint32_t element) const
    {
        const Element& e = elements[element];
        return (e.flags & elOwnList) ? ownLists.at(element).data() : pool.data() + e.listOff;
    }
    std::vector<std::uint32_t>& ownItems(std::uint32_t element);
    std::uint32_t childCount(std::uint32_t element) const
    {
        return elements[element].itemCount / 2;
    }
    std::uint32_t segmentCount(std::uint32_t element) const
    {
        return (elements[element].itemCount + 1) / 2;
    }
    std::uint32_t child(std::uint32_t element, std::uint32_t index0) const
    {
        return items(element)[2 * index0 + 1];
    }
    std::uint32_t segment(std::uint32_t element, std::uint32_t index0) const
    {
        return items(element)[2 * index0];
    }

    // Appends a segment; its index. Its key, no less than any before, is set here or (key 0)
    // later, before any other segment's.
    std::uint32_t addSegment(const Segment& s, XMLKey key)
    {
        const auto index = static_cast<std::uint32_t>(segments.size());
        segments.push_back(s);
        try {
            segFlags.push_back(sgAlive);
            segKeyStep.push_back(0);
            segKeys.add(index, key);
        } catch (...) {
            segments.pop_back();
            segFlags.resize(segments.size());
            segKeyStep.resize(segments.size());
            throw;
        }
        if (key != 0)
            setSegKey(index, key);
        return index;
    }
    XMLKey segKey(std::uint32_t s) const { return segKeys.get(s, segKeyStep[s]); }
    void setSegKey(std::uint32_t s, XMLKey key)
    {
        segKeyStep[s] = segKeys.set(s, key, segKeyStep[s]);
    }
    const SegmentExtra* extraOf(std::uint32_t s) const
    {
        return (segFlags[s] & sgExtra) ? extras.find(s) : nullptr;
    }
    SegmentExtra* extraOf(std::uint32_t s)
    {
        return (segFlags[s] & sgExtra) ? extras.find(s) : nullptr;
    }
    // The segment's extra, a fresh one when it has none.
    SegmentExtra& makeExtra(std::uint32_t s)
    {
        if (segFlags[s] & sgExtra)
            return *extras.find(s);
        SegmentExtra& extra = extras.make(s); // one taken away earlier is used again
        extra = SegmentExtra{};
        segFlags[s] |= sgExtra;
        return extra;
    }
    std::uint32_t segSrc(std::uint32_t s) const
    {
        const SegmentExtra* extra = extraOf(s);
        return extra ? extra->src : 0;
    }
    std::int32_t segPieces(std::uint32_t s) const
    {
        const SegmentExtra* extra = extraOf(s);
        return extra ? extra->pieces : -1;
    }
    // The text, or for sgTextInSource its bytes in the source.
    Str segText(std::uint32_t s) const
    {
        if (segFlags[s] & sgTextInSource)
            return Str{segments[s].begin, segments[s].end - segments[s].begin};
        const SegmentExtra* extra = extraOf(s);
        return extra ? extra->text : Str{};
    }
    std::string segmentText(std::uint32_t s) const
    {
        const Str t = segText(s);
        if (segFlags[s] & sgTextInSource) {
            const auto raw = std::string_view(sources[segSrc(s)].bytes).substr(t.off, t.len);
            return (segFlags[s] & sgTextCrLf) ? normaliseLineEnds(raw) : std::string(raw);
        }
        return std::string(str(t));
    }
    // The lengths of the tags (the end tag's is 0 for an empty-element tag).
    std::uint32_t startLen(const Element& e) const;
    std::uint32_t endLen(const Element& e) const;

    // Marks the element and its ancestors as changed. An ancestor of a changed element is
    // always marked, so the walk stops at the first marked one.
    void markDirty(std::uint32_t element)
    {
        while (element != kNone && !(elements[element].flags & elDirty)) {
            elements[element].flags |= elDirty;
            element = parentOf(element);
        }
    }

    // Throws std::logic_error naming the first rule between the records that does not hold
    // (DocumentInvariants.cpp). For tests and fuzz targets: the program never calls it.
    void checkInvariants() const;
    // The records behind a handle, for the checks above.
    static const DocumentState& of(const XMLDocument& document) { return *document.m_state; }

    XMLKey allocateKey();
    // The element index, or segment index | kSegmentBit, of a key; kNone when unknown.
    std::uint32_t findKey(XMLKey key) const;   // removed items included
    std::uint32_t lookupKey(XMLKey key) const; // live items only
    std::string keyText(XMLKey key) const { return key == 0 ? std::string() : std::to_string(key); }

    // Event helpers: the listener may be absent.
    void nodeAdded(const std::string& relative, int relationship, XMLKey key,
                   std::string_view name);
    void textAdded(const std::string& relative, int relationship, XMLKey key);
    void nodeRemoved(XMLKey key);
    void textChanged(XMLKey key);
    void textRemoved(XMLKey key);
};

// Parses a file into state (which must be fresh), as source 0. With events, reports the
// elements and segments to them as they appear, and the progress (else to state.progress).
// Throws XMLError; state is then inconsistent and must be reset. True when the file's text may
// depend on its DTD (it declares entities or has an external subset), so its bytes cannot be
// moved into another document as they are.
bool parseFile(DocumentState& state, const std::string& path, LoadEventSink* events);
// The same for a file another thread is reading into state.sources[0]: sized to the file, or,
// with room, growing as the bytes come into room (its capacity, the file's size), when this
// thread must not touch the string until they are all in.
void parseArriving(DocumentState& state, ArrivingBytes& arriving, LoadEventSink* events,
                   std::string_view room = {});

// Throws XMLError naming the first item a saved file could not hold.
void validateForSave(const DocumentState& state);
// Why a saved file could not hold name as an element's name, or as an attribute's name of the
// element named element: "the element name ... is not a valid XML name."; "" when it can.
std::string elementNameFault(std::string_view name);
std::string attributeNameFault(std::string_view name, std::string_view element);
// The whole file (prolog, root, epilog) in the document's encoding, to fd; what names the file
// in error messages.
void writeDocument(const DocumentState& state, int fd, const std::string& what);
// One element's subtree as UTF-8.
std::string writeElement(const DocumentState& state, std::uint32_t element);

// True when segment s holds no bytes at all (an empty CDATA section counts as content).
bool segmentEmpty(const DocumentState& state, std::uint32_t s);
// The position of item (a segment when segment, else a child) in element's items; throws when
// it is not there.
std::uint32_t indexOfItem(const DocumentState& st, std::uint32_t element, std::uint32_t item,
                          bool segment);

// The key of an attribute in DocumentState::valuePieces.
inline std::uint64_t valuePiecesKey(std::uint32_t element, std::int32_t origPos)
{
    return (std::uint64_t{element} << 32) | static_cast<std::uint32_t>(origPos);
}
// The pieces an edited attribute value is written with; nullptr: write the value whole.
const ValuePieces* valuePiecesOf(const DocumentState& state, std::uint32_t element,
                                 const Attr& attr);
// Where the value of the attribute at origPos of element's source start tag lies (between its
// quotes), in sources[element's src].
std::pair<std::uint32_t, std::uint32_t> sourceValueBytes(const DocumentState& state,
                                                         std::uint32_t element,
                                                         std::int32_t origPos);

// Throws when text is not valid UTF-8.
void requireUtf8(std::string_view text, const char* what);

} // namespace xmldoc

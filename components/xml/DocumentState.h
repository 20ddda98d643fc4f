#pragma once

// The document's storage: flat arrays of small records and one string arena, shared by every
// handle of the document. Private to the component.

#include "Encoding.h"
#include "XMLDocument.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace xmldoc {

inline constexpr std::uint32_t kNone = 0xFFFFFFFFu;
inline constexpr std::uint32_t kSegmentBit = 0x80000000u;

// A string in the arena.
struct Str
{
    std::uint32_t off = 0;
    std::uint32_t len = 0;
};

// The bytes a document was read from (the loaded file, or an imported one).
struct Source
{
    std::string bytes;
    std::shared_ptr<const Encoding> encoding;
};

enum ElementFlags : std::uint8_t {
    elAlive = 1,
    elRenamed = 2,
    elAttrsChanged = 4,
    elEmptyTag = 8, // written as <a/> in its source
};

struct Element
{
    std::uint32_t parent = kNone;
    XMLKey key = 0;
    Str name;
    std::uint32_t attrBegin = 0;
    std::uint32_t attrCount = 0;
    // Items: segment 0, child 1, segment 1, ..., child n, segment n. In pool, or in
    // lists[ownList] once the element's children changed.
    std::uint32_t listOff = 0;
    std::uint32_t itemCount = 0;
    std::int32_t ownList = -1;
    // Where its tags are in sources[src]; kNone: written fresh.
    std::uint32_t src = kNone;
    std::uint32_t startBegin = 0;
    std::uint32_t startLen = 0;
    std::uint32_t endBegin = 0;
    std::uint32_t endLen = 0;
    std::uint8_t flags = elAlive;
};

struct Attr
{
    Str name;
    Str value;
    std::int32_t origPos = -1; // position among the attributes of the source's start tag
    bool changed = false;
};

enum SegmentFlags : std::uint8_t {
    sgAlive = 1,
    sgTextInSource = 2, // text is sources[src].bytes[text.off, +len)
    sgCData = 4,        // exactly one CDATA section
};

// Content of an edited or merged segment, written in order.
struct Piece
{
    enum Kind : std::uint8_t { Raw, Text, CData };
    Kind kind = Raw;
    std::uint32_t src = kNone; // Raw only
    std::uint32_t begin = 0;   // Raw: source bytes; Text/CData: arena
    std::uint32_t end = 0;
};

struct Segment
{
    XMLKey key = 0;
    std::uint32_t owner = kNone;
    // Original bytes in sources[src]; src == kNone: the text alone, written fresh.
    std::uint32_t src = kNone;
    std::uint32_t begin = 0;
    std::uint32_t end = 0;
    Str text;
    std::int32_t pieces = -1; // index into pieceLists once edited or merged
    std::uint8_t flags = sgAlive;
};

struct DocumentState
{
    std::uint32_t generation = 1;
    XMLDocumentEvents* listener = nullptr; // Not owned.
    std::string fileName;
    // Set while the document raises events from inside a change; changes are refused then.
    bool busy = false;
    bool loading = false;
    // A name or attribute changed since load: the writer checks every name.
    bool namesEdited = false;

    bool hasFile = false;          // loaded from a file: sources[0] is it
    std::vector<Source> sources; // the loaded file, then imported ones
    std::uint32_t prologEnd = 0; // in sources[0]
    std::uint32_t epilogBegin = 0;
    std::shared_ptr<const Encoding> encoding = Encoding::utf8();
    std::string lineEnd = "\n";

    std::string arena;
    std::vector<Element> elements; // [0]: the root
    std::vector<Attr> attrs;
    std::vector<Segment> segments;
    std::vector<std::uint32_t> pool;
    std::vector<std::vector<std::uint32_t>> lists;
    std::vector<std::vector<Piece>> pieceLists;

    // Keys keyBase .. nextKey-1 were handed out; keyIndex maps them to an element index or a
    // segment index | kSegmentBit (kNone: reserved by NewKey or removed).
    XMLKey keyBase = 1;
    XMLKey nextKey = 1;
    std::vector<std::uint32_t> keyIndex;

    DocumentState();

    // Forgets all content: a fresh document with a root without name or key.
    void reset();

    std::string_view str(Str s) const { return {arena.data() + s.off, s.len}; }
    Str intern(std::string_view text);

    const std::uint32_t* items(std::uint32_t element) const
    {
        const Element& e = elements[element];
        return e.ownList >= 0 ? lists[e.ownList].data() : pool.data() + e.listOff;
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

    std::string_view segmentText(const Segment& s) const
    {
        if (s.flags & sgTextInSource)
            return std::string_view(sources[s.src].bytes).substr(s.text.off, s.text.len);
        return str(s.text);
    }

    XMLKey allocateKey();
    void bindKey(XMLKey key, std::uint32_t value);
    std::uint32_t lookupKey(XMLKey key) const; // kNone when unknown
    std::string keyText(XMLKey key) const { return key == 0 ? std::string() : std::to_string(key); }

    bool isCompatibleSource(std::uint32_t src) const
    {
        return src != kNone && sources[src].encoding->sameAs(*encoding);
    }

    // Event helpers: the listener may be absent.
    void nodeAdded(const std::string& relative, int relationship, XMLKey key, std::string_view name);
    void textAdded(const std::string& relative, int relationship, XMLKey key);
    void nodeRemoved(XMLKey key);
    void textChanged(XMLKey key);
    void textRemoved(XMLKey key);
};

// Parses a file into state (which must be fresh), as source 0. With events, raises NodeAdded and
// TextAdded as the elements and segments appear. Throws XMLError; state is then inconsistent
// and must be reset. True when the file declares general entities.
bool parseFile(DocumentState& state, const std::string& path, bool events);

// Throws XMLError naming the first item a saved file could not hold.
void validateForSave(const DocumentState& state);
// The whole file (prolog, root, epilog) in the document's encoding, to fd; what names the file
// in error messages.
void writeDocument(const DocumentState& state, int fd, const std::string& what);
// One element's subtree as UTF-8.
std::string writeElement(const DocumentState& state, std::uint32_t element);
// The comments and processing instructions in a stretch of source bytes.
void findMarkup(const Source& source, std::uint32_t begin, std::uint32_t end,
                std::vector<Piece>& out, std::uint32_t src);

// Throws when text is not valid UTF-8.
void requireUtf8(std::string_view text, const char* what);

} // namespace xmldoc

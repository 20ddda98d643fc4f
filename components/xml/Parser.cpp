// Reading a file into the document's records with expat.
//
// Expat runs without its namespace mode, so the start handler sees qualified names and xmlns
// attributes as written, in document order; the namespace rules are checked here instead.
// Positions come from XML_GetCurrentByteIndex / XML_GetCurrentByteCount: the exact span of every
// tag, and a segment is the bytes between two consecutive tags.

#include "DocumentState.h"
#include "FileReader.h"
#include "LoadEvents.h"
#include "NamespaceScope.h"

#include <expat.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

#include <sys/mman.h>
#include <unistd.h>

namespace xmldoc {
namespace {

// Gives the whole pages inside [begin, end) back to the system: their contents are not read
// again (a later touch would find zeros). Only a hint: where it cannot, nothing changes.
void releasePages(const void* begin, const void* end)
{
    static const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const std::uintptr_t from = (reinterpret_cast<std::uintptr_t>(begin) + page - 1) & ~(page - 1);
    const std::uintptr_t to = reinterpret_cast<std::uintptr_t>(end) & ~(page - 1);
    if (from < to)
        madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}

bool equalsIgnoreCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z')
            x = static_cast<char>(x - 32);
        if (y >= 'a' && y <= 'z')
            y = static_cast<char>(y - 32);
        if (x != y)
            return false;
    }
    return true;
}

// raw, with its line ends read as a parser reads them, is text.
bool equalsWithLineEnds(std::string_view raw, std::string_view text)
{
    if (raw.find('\r') == std::string_view::npos)
        return false;
    std::size_t j = 0;
    for (std::size_t i = 0; i < raw.size(); ++i, ++j) {
        if (j >= text.size())
            return false;
        if (raw[i] == '\r') {
            if (text[j] != '\n')
                return false;
            if (i + 1 < raw.size() && raw[i + 1] == '\n')
                ++i;
        } else if (raw[i] != text[j]) {
            return false;
        }
    }
    return j == text.size();
}

// Room for the records of a file, from its start tags, so that the arrays do not grow by doubling
// (and briefly hold twice their size) while it loads. bytes: the file, or its start when the
// rest is still being read (the counts are scaled to fileSize; start tags, unlike end tags, are
// as many in the start of a deep file as anywhere). Room that is never used costs no memory:
// its pages are never touched.
void reserveFor(DocumentState& st, std::string_view bytes, std::size_t fileSize)
{
    if (bytes.size() < 2 || bytes[0] == '\0' || bytes[1] == '\0'
        || static_cast<unsigned char>(bytes[0]) >= 0xFE)
        return; // UTF-16: leave it to growth
    // '<' before anything but '/', '!' or '?' opens an element; '=' stands for an attribute.
    // One pass, 16 bytes a step, counted in byte lanes that are added up before they overflow.
    std::size_t elements = 1, attributes = 0;
    const char* const data = bytes.data();
    const std::size_t size = bytes.size();
    std::size_t i = 0;
#if defined(__SSE2__)
    const auto total = [](__m128i lanes) {
        const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
        return static_cast<std::size_t>(_mm_cvtsi128_si32(sums))
               + static_cast<std::size_t>(_mm_extract_epi16(sums, 4));
    };
    while (i + 17 <= size) {
        __m128i openLanes = _mm_setzero_si128();
        __m128i equalLanes = _mm_setzero_si128();
        for (int step = 0; step < 255 && i + 17 <= size; ++step, i += 16) {
            const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
            const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + 1));
            const __m128i notName = _mm_or_si128(
                _mm_or_si128(_mm_cmpeq_epi8(next, _mm_set1_epi8('/')),
                             _mm_cmpeq_epi8(next, _mm_set1_epi8('!'))),
                _mm_cmpeq_epi8(next, _mm_set1_epi8('?')));
            const __m128i opens = _mm_andnot_si128(notName,
                                                   _mm_cmpeq_epi8(here, _mm_set1_epi8('<')));
            openLanes = _mm_sub_epi8(openLanes, opens); // a match is -1
            equalLanes = _mm_sub_epi8(equalLanes, _mm_cmpeq_epi8(here, _mm_set1_epi8('=')));
        }
        elements += total(openLanes);
        attributes += total(equalLanes);
    }
#endif
    for (; i < size; ++i) {
        if (data[i] == '<' && i + 1 < size && data[i + 1] != '/' && data[i + 1] != '!'
            && data[i + 1] != '?')
            ++elements;
        if (data[i] == '=')
            ++attributes;
    }
    if (bytes.size() < fileSize) {
        elements = elements * fileSize / bytes.size() + elements / 8 + 16;
        attributes = attributes * fileSize / bytes.size() + attributes / 8 + 16;
    }
    st.elements.reserve(elements);
    st.segments.reserve(2 * elements);
    st.segFlags.reserve(2 * elements);
    st.segKeyStep.reserve(2 * elements);
    st.segKeys.reserve(2 * elements);
    st.pool.reserve(3 * elements);
    st.attrs.reserve(attributes);
}

// The encoding named by the XML declaration is another spelling of UTF-8 ("utf8", "UTF_8").
bool declaresUtf8Alias(std::string_view bytes)
{
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF")
        bytes.remove_prefix(3);
    if (bytes.substr(0, 5) != "<?xml")
        return false;
    const std::string_view decl = bytes.substr(0, bytes.find("?>"));
    const std::size_t at = decl.find("encoding");
    if (at == std::string_view::npos)
        return false;
    std::size_t q = decl.find_first_of("\"'", at);
    if (q == std::string_view::npos)
        return false;
    const std::size_t end = decl.find(decl[q], q + 1);
    if (end == std::string_view::npos)
        return false;
    std::string plain;
    for (char c : decl.substr(q + 1, end - q - 1)) {
        if (c != '-' && c != '_')
            plain += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    }
    return plain == "UTF8" && !equalsIgnoreCase(decl.substr(q + 1, end - q - 1), "UTF-8");
}

std::string readWholeFile(const std::string& path)
{
    FileReader file(path);
    std::string bytes;
    bytes.resize(file.size());
    std::size_t done = 0;
    // Once the expected size is read, the end of the file is found with a small buffer: growing
    // the string instead would copy the whole file.
    char more[4096];
    for (;;) {
        const bool full = done == bytes.size();
        const std::size_t n = full ? file.read(more, sizeof more)
                                   : file.read(bytes.data() + done, bytes.size() - done);
        if (n == 0)
            break;
        if (full) {
            // The file grew while we read it.
            if (bytes.size() + n > kMaxSource)
                throw file.tooLarge();
            bytes.append(more, n);
        }
        done += n;
    }
    bytes.resize(done);
    if (bytes.empty())
        throw file.empty();
    return bytes;
}

struct OpenSegment
{
    std::uint32_t index = 0;
    std::size_t arenaStart = 0;
    std::uint32_t begin = 0;
    // While the text read so far is the file's own bytes from begin on, it is only counted;
    // the arena gets it at the first difference (most text is its own bytes, and is then never
    // copied).
    bool matching = false;
    std::uint32_t matched = 0;
    bool afterEntityTag = false;
    int cdataSections = 0;
    bool outsideChars = false;
    bool markup = false;
};

class Loader
{
public:
    // bytes: source 0's, the whole file. arriving: another thread is reading them; the first
    // are in.
    Loader(DocumentState& state, std::string_view bytes, LoadEventSink* events, XML_Parser parser,
           ArrivingBytes* arriving = nullptr)
        : m_st(state)
        , m_events(events)
        , m_parser(parser)
        , m_arriving(arriving)
        , m_reader(arriving)
        , m_bytes(bytes)
    {
        const auto b = [&](std::size_t i) {
            return i < m_bytes.size() ? static_cast<unsigned char>(m_bytes[i]) : 0x100u;
        };
        // As expat guesses without a byte order mark: a zero byte first means big-endian,
        // second little-endian, whatever the other byte is.
        if ((b(0) == 0xFE && b(1) == 0xFF) || b(0) == 0x00)
            m_unit = Encoding::utf16(false);
        else if ((b(0) == 0xFF && b(1) == 0xFE) || b(1) == 0x00)
            m_unit = Encoding::utf16(true);
        else
            m_unit = Encoding::utf8();
    }

    void run()
    {
        XML_SetUserData(m_parser, this);
        XML_SetElementHandler(m_parser, &Loader::onStart, &Loader::onEnd);
        XML_SetCharacterDataHandler(m_parser, &Loader::onChars);
        XML_SetCdataSectionHandler(m_parser, &Loader::onCDataStart, &Loader::onCDataEnd);
        XML_SetCommentHandler(m_parser, &Loader::onComment);
        XML_SetProcessingInstructionHandler(m_parser, &Loader::onPI);
        XML_SetXmlDeclHandler(m_parser, &Loader::onXmlDecl);
        XML_SetEntityDeclHandler(m_parser, &Loader::onEntityDecl);
        XML_SetNotationDeclHandler(m_parser, &Loader::onNotationDecl);
        XML_SetStartDoctypeDeclHandler(m_parser, &Loader::onStartDoctype);
        XML_SetEndDoctypeDeclHandler(m_parser, &Loader::onEndDoctype);
        XML_SetSkippedEntityHandler(m_parser, &Loader::onSkippedEntity);
        // External entities are never loaded: a reference to one is kept as written and
        // contributes nothing to the text.
        XML_SetExternalEntityRefHandler(m_parser, &Loader::onExternalEntity);
        XML_SetUnknownEncodingHandler(m_parser, &Loader::onUnknownEncoding, this);

        if (m_unit->unit() == 2) {
            arrived(std::numeric_limits<std::size_t>::max());
            checkSurrogates();
        }

        // Small enough chunks that a progress display moves smoothly.
        constexpr std::size_t kChunk = std::size_t(1) << 20;
        std::size_t off = 0;
        XML_Status status = XML_STATUS_OK;
        for (;;) {
            const ArrivingBytes::Ready ready = arrived(off + kChunk);
            const std::size_t n = std::min(kChunk, ready.bytes - off);
            const bool last = ready.all && off + n == ready.bytes;
            m_parsedEnd = off + n;
            status = XML_Parse(m_parser, m_bytes.data() + off, static_cast<int>(n), last);
            off += n;
            if (status != XML_STATUS_OK)
                break;
            if (m_events)
                m_events->progress(off, m_bytes.size());
            else if (m_st.progress)
                m_st.progress(off, m_bytes.size());
            if (last)
                break;
            reserveForRest(off);
        }

        if (m_failure)
            std::rethrow_exception(m_failure);
        if (status != XML_STATUS_OK) {
            if (!m_error.empty())
                throw XMLError(m_error);
            const XML_Error code = XML_GetErrorCode(m_parser);
            if (code == XML_ERROR_NO_MEMORY)
                throw std::bad_alloc(); // not a fault of the file: reported as memory, once
            std::string text = XML_ErrorString(code);
            if (code == XML_ERROR_UNKNOWN_ENCODING || code == XML_ERROR_INCORRECT_ENCODING) {
                if (!m_declaredEncoding.empty())
                    text = "the encoding \"" + m_declaredEncoding + "\" is not supported"
                           + (!m_encodingRefusal.empty() ? ": " + m_encodingRefusal
                              : code == XML_ERROR_INCORRECT_ENCODING
                                  ? std::string(" or does not match the file")
                                  : std::string());
            }
            throw XMLError(where() + text);
        }
        finish();
    }

private:
    // The bytes in so far, at least wanted unless that is more than the file holds. Once all
    // are in, the source takes its final size (the file may have shrunk while it was read).
    ArrivingBytes::Ready arrived(std::size_t wanted)
    {
        if (!m_arriving)
            return {m_bytes.size(), true};
        const ArrivingBytes::Ready ready = m_arriving->waitFor(wanted);
        if (ready.all && ready.bytes != m_bytes.size()) {
            m_st.sources[0].bytes.resize(ready.bytes);
            m_bytes = m_st.sources[0].bytes;
        }
        if (ready.all)
            m_arriving = nullptr;
        return ready;
    }

    // The records grow with the file: at each step of the parse, the arena and the arrays get
    // the room the rest of the file will take at the rate seen so far, in one step (grown a
    // quarter or a double at a time, a large arena is copied several times over, each time
    // onto fresh pages). A reading thread is told where the next few steps will write.
    void reserveForRest(std::size_t parsed)
    {
        constexpr double kAhead = 4 << 20; // bytes of the file
        const double scale = static_cast<double>(m_bytes.size()) / static_cast<double>(parsed);
        const auto grow = [&](auto& records, std::size_t most) {
            using Record = typename std::decay_t<decltype(records)>::value_type;
            const std::size_t used = records.size();
            const double expected = static_cast<double>(used) * scale;
            // A quarter more than expected: the rate varies along a file, and every step
            // copies what is in.
            if (expected > static_cast<double>(records.capacity())) {
                try {
                    records.reserve(static_cast<std::size_t>(
                        std::min(expected + expected / 4 + 1024, static_cast<double>(most))));
                } catch (const std::bad_alloc&) {
                    // Too much at once for this process: it grows as it needs instead.
                }
            }
            const auto ahead = static_cast<std::size_t>(
                std::min(static_cast<double>(used) * (1 + kAhead / static_cast<double>(parsed)),
                         static_cast<double>(records.capacity())));
            const char* base = reinterpret_cast<const char*>(records.data());
            return ArrivingBytes::Room{base + used * sizeof(Record), base + ahead * sizeof(Record)};
        };
        // One room per array, in one list: an array added here without a slot for it in
        // ArrivingBytes::Rooms does not compile.
        const auto rooms = std::to_array({
            grow(m_st.arena, kMaxArena),
            grow(m_st.segFlags, kSegmentBit),
            grow(m_st.segKeyStep, kSegmentBit),
            grow(m_st.sources[0].markup, kSegmentBit),
            grow(m_st.elements, kSegmentBit),
            grow(m_st.segments, kSegmentBit),
            grow(m_st.pool, std::size_t(3) * kSegmentBit),
            grow(m_st.attrs, kMaxArena),
        });
        static_assert(std::is_same_v<decltype(rooms), const ArrivingBytes::Rooms>,
                      "ArrivingBytes::Rooms needs one slot for each array grown here");
        if (m_reader)
            m_reader->roomAhead(rooms);
    }

    // Expat takes any two units after a high surrogate as a pair, so a broken pair would load
    // as one character and be saved as another. Refused like malformed UTF-8.
    void checkSurrogates() const
    {
        std::size_t line = 1, column = 1;
        for (std::size_t pos = 0; pos + 2 <= m_bytes.size();) {
            char32_t cp = 0;
            if (!m_unit->next(m_bytes, pos, cp))
                throw XMLError("Line " + std::to_string(line) + ", column " + std::to_string(column)
                               + ": not well-formed (a UTF-16 surrogate without its pair)");
            ++column;
            if (cp == '\n') {
                ++line;
                column = 1;
            }
        }
    }

    std::string where() const
    {
        return "Line " + std::to_string(XML_GetCurrentLineNumber(m_parser)) + ", column "
               + std::to_string(XML_GetCurrentColumnNumber(m_parser) + 1) + ": ";
    }

    void fail(const std::string& message)
    {
        if (m_stopped)
            return;
        m_error = where() + message;
        m_stopped = true;
        XML_StopParser(m_parser, XML_FALSE);
    }

    void fail(std::exception_ptr failure)
    {
        if (m_stopped)
            return;
        m_failure = std::move(failure);
        m_stopped = true;
        XML_StopParser(m_parser, XML_FALSE);
    }

    template<typename F>
    static void guarded(void* userData, F&& body)
    {
        auto& self = *static_cast<Loader*>(userData);
        if (self.m_stopped)
            return;
        try {
            body(self);
        } catch (...) {
            self.fail(std::current_exception());
        }
    }

    void checkArena()
    {
        if (m_st.arena.size() > kMaxArena)
            throw XMLError("The document is too large.");
    }

    // A name seen before is neither copied into the arena nor checked again: a file of many
    // elements has few distinct names.
    struct KnownName
    {
        std::string_view text; // the table's own copy
        Str str;
        std::uint32_t id = 0; // in the document's names
        bool qname = false;
        bool declaration = false; // "xmlns" or "xmlns:..."
        std::size_t colon = std::string_view::npos;
        // Guesses, checked before use: files repeat the same tags in the same order.
        KnownName* nextStart = nullptr;     // the start tag that followed this one last time
        std::vector<KnownName*> attributes; // this element's attributes last time, in order
    };
    static bool isNamed(const KnownName* known, const XML_Char* name)
    {
        // strncmp stops at the end of a shorter name, so name is never read past its end.
        return known && std::strncmp(known->text.data(), name, known->text.size()) == 0
               && name[known->text.size()] == '\0';
    }
    KnownName& startTagName(const XML_Char* name)
    {
        KnownName* guess = m_lastStart ? m_lastStart->nextStart : nullptr;
        KnownName& known = isNamed(guess, name) ? *guess : knownName(name);
        if (m_lastStart)
            m_lastStart->nextStart = &known;
        m_lastStart = &known;
        return known;
    }
    const KnownName& attributeName(KnownName& element, std::size_t i, const XML_Char* name)
    {
        if (i < element.attributes.size() && isNamed(element.attributes[i], name))
            return *element.attributes[i];
        KnownName& known = knownName(name);
        if (i < element.attributes.size())
            element.attributes[i] = &known;
        else
            element.attributes.push_back(&known);
        return known;
    }
    KnownName& knownName(std::string_view name)
    {
        const auto it = m_names.find(name);
        if (it != m_names.end())
            return it->second;
        const auto added = m_names.emplace(std::string(name), KnownName{}).first;
        KnownName& known = added->second;
        known.text = added->first;
        known.str = m_st.intern(name);
        known.id = m_st.addName(known.str);
        known.qname = isQName(name);
        known.declaration = name == "xmlns" || name.substr(0, 6) == "xmlns:";
        known.colon = name.find(':');
        return known;
    }

    std::uint32_t at(XML_Index index) const { return static_cast<std::uint32_t>(index); }

    bool fromEntity(XML_Index index) const
    {
        return index < 0 || static_cast<std::size_t>(index) >= m_bytes.size()
               || m_unit->unitAt(m_bytes, static_cast<std::size_t>(index)) != '<';
    }

    void openSegment(std::uint32_t owner, XMLKey key)
    {
        const auto index = static_cast<std::uint32_t>(m_st.segments.size());
        if (index >= kSegmentBit)
            throw XMLError("The document has too many items.");
        Segment s;
        s.owner = owner;
        m_st.addSegment(s, key);
        m_seg = OpenSegment{};
        m_seg.index = index;
        m_seg.arenaStart = m_st.arena.size();
        m_seg.begin = m_lastTagEnd;
        m_seg.afterEntityTag = m_lastTagFromEntity;
        m_seg.matching = !m_lastTagFromEntity;
        m_segOpen = true;
        m_scratch.push_back(index);
        if (m_events) // owner is the innermost open element
            m_events->textAdded(m_stack.size(), key);
    }

    // The segment's text so far, into the arena if it was only counted.
    void copyMatched()
    {
        if (!m_seg.matching)
            return;
        m_seg.matching = false;
        m_st.appendArena(m_bytes.data() + m_seg.begin, m_seg.matched);
        checkArena();
    }

    std::size_t textLength() const
    {
        return m_seg.matching ? m_seg.matched : m_st.arena.size() - m_seg.arenaStart;
    }

    void closeSegment(std::uint32_t end, bool nextFromEntity)
    {
        Segment& s = m_st.segments[m_seg.index];
        std::uint8_t& flags = m_st.segFlags[m_seg.index];
        if (m_seg.matching && m_seg.matched > 0 && !nextFromEntity
            && end - m_seg.begin == m_seg.matched) {
            s.begin = m_seg.begin;
            s.end = end;
            flags |= sgTextInSource;
        } else {
            closeCopiedSegment(end, nextFromEntity);
        }
        if (m_seg.cdataSections == 1 && !m_seg.outsideChars && !m_seg.markup)
            flags |= sgCData;
        m_segOpen = false;
    }

    void closeCopiedSegment(std::uint32_t end, bool nextFromEntity)
    {
        copyMatched();
        Segment& s = m_st.segments[m_seg.index];
        std::uint8_t& flags = m_st.segFlags[m_seg.index];
        const std::size_t len = m_st.arena.size() - m_seg.arenaStart;
        const Str own{static_cast<std::uint32_t>(m_seg.arenaStart),
                      static_cast<std::uint32_t>(len)};
        if (!m_seg.afterEntityTag && !nextFromEntity) {
            s.begin = m_seg.begin;
            s.end = end;
            const std::string_view raw = m_bytes.substr(s.begin, s.end - s.begin);
            const std::string_view text(m_st.arena.data() + m_seg.arenaStart, len);
            const bool exact = len > 0 && raw == text;
            const bool lineEnds = len > 0 && !exact && equalsWithLineEnds(raw, text);
            if (exact || lineEnds) {
                // The text is its own bytes in the file: no copy.
                flags |= sgTextInSource;
                if (lineEnds)
                    flags |= sgTextCrLf;
                m_st.arena.resize(m_seg.arenaStart);
            } else if (len > 0) {
                m_st.makeExtra(m_seg.index).text = own;
            }
        } else {
            // Next to an element from an entity: no bytes of its own, written from its text.
            SegmentExtra& extra = m_st.makeExtra(m_seg.index);
            extra.src = kNone;
            extra.text = own;
            if (!m_seg.afterEntityTag) {
                s.begin = m_seg.begin;
                flags |= sgRunBegin;
            }
            if (!nextFromEntity) {
                s.end = end;
                flags |= sgRunEnd;
            }
            if (m_seg.afterEntityTag && nextFromEntity)
                flags |= sgRunInner;
        }
    }

    void start(const XML_Char* name, const XML_Char** atts)
    {
        const XML_Index index = XML_GetCurrentByteIndex(m_parser);
        const int count = XML_GetCurrentByteCount(m_parser);
        const bool entity = fromEntity(index);
        if (!m_stack.empty())
            closeSegment(at(index), entity);

        KnownName& elementName = startTagName(name);
        m_attrNames.clear();
        for (int i = 0; atts[i]; i += 2)
            m_attrNames.push_back(&attributeName(elementName, m_attrNames.size(), atts[i]));
        checkNamespaces(elementName, atts);

        std::uint32_t e = 0;
        if (m_stack.empty()) {
            m_st.elements[0] = Element{};
        } else {
            e = static_cast<std::uint32_t>(m_st.elements.size());
            if (e >= kSegmentBit)
                throw XMLError("The document has too many items.");
            m_st.elements.emplace_back();
            m_scratch.push_back(e);
        }
        Element& el = m_st.elements[e];
        // An element's key is the one before its first segment's.
        const XMLKey key = m_st.allocateKey();
        const XMLKey firstSegmentKey = m_st.allocateKey();
        if (e == 0)
            m_st.rootKey = key;
        el.name = elementName.id;
        if (!entity) {
            el.src = 0;
            el.startBegin = at(index);
            el.endBegin = el.startBegin + static_cast<std::uint32_t>(count); // until its end tag
        }
        const int specified = XML_GetSpecifiedAttributeCount(m_parser);
        el.attrBegin = static_cast<std::uint32_t>(m_st.attrs.size());
        if (specified / 2 < kManyAttrs)
            el.attrCount = static_cast<std::uint8_t>(specified / 2);
        else
            m_st.setAttrCount(e, static_cast<std::uint32_t>(specified / 2));
        for (int i = 0; i < specified; i += 2) {
            Attr a;
            a.name = m_attrNames[static_cast<std::size_t>(i / 2)]->str;
            a.value = m_st.intern(atts[i + 1]);
            a.origPos = i / 2;
            m_st.attrs.push_back(a);
        }
        checkArena();

        m_stack.push_back(e);
        m_scratchStart.push_back(static_cast<std::uint32_t>(m_scratch.size()));
        if (!entity)
            m_lastTagEnd = at(index) + static_cast<std::uint32_t>(count);
        m_lastTagFromEntity = entity;
        if (m_events)
            m_events->nodeAdded(m_stack.size(), key, name);
        openSegment(e, firstSegmentKey);
    }

    void end()
    {
        const XML_Index index = XML_GetCurrentByteIndex(m_parser);
        const int count = XML_GetCurrentByteCount(m_parser);
        const std::uint32_t e = m_stack.back();
        Element& el = m_st.elements[e];
        const bool entity = el.src == kNoSource;
        std::uint32_t segmentEnd = at(index);
        if (!entity) {
            if (count == 0) {
                el.flags |= elEmptyTag;
                segmentEnd = m_lastTagEnd;
            } else {
                el.endBegin = at(index);
            }
        }
        closeSegment(segmentEnd, entity);

        const std::uint32_t first = m_scratchStart.back();
        el.listOff = static_cast<std::uint32_t>(m_st.pool.size());
        el.itemCount = static_cast<std::uint32_t>(m_scratch.size() - first);
        if (first == 0 && m_scratch.size() >= kPieceItems) {
            // The outermost element's items are the whole scratch list, millions of them in a
            // wide file: copied a piece at a time, each piece's pages given back once copied,
            // so that the list is not held twice at the load's peak.
            for (std::size_t at = 0; at < m_scratch.size(); at += kPieceItems) {
                const std::size_t n = std::min(kPieceItems, m_scratch.size() - at);
                const auto piece = m_scratch.begin() + static_cast<std::ptrdiff_t>(at);
                m_st.pool.insert(m_st.pool.end(), piece, piece + static_cast<std::ptrdiff_t>(n));
                releasePages(m_scratch.data() + at, m_scratch.data() + at + n);
            }
        } else {
            m_st.pool.insert(m_st.pool.end(), m_scratch.begin() + first, m_scratch.end());
        }
        m_scratch.resize(first);
        m_scratchStart.pop_back();
        m_stack.pop_back();
        m_namespaces.leave(m_nsMarks.back());
        m_nsMarks.pop_back();

        if (!entity && count > 0)
            m_lastTagEnd = at(index) + static_cast<std::uint32_t>(count);
        m_lastTagFromEntity = entity;
        if (!m_stack.empty())
            openSegment(m_stack.back(), m_st.allocateKey());
        else
            m_st.epilogBegin = m_lastTagEnd;
    }

    void chars(const XML_Char* s, int len)
    {
        if (!m_segOpen)
            return;
        const auto n = static_cast<std::size_t>(len);
        if (m_seg.matching) {
            // Only bytes handed to expat are surely in.
            const std::size_t at = std::size_t(m_seg.begin) + m_seg.matched;
            if (at + n <= m_parsedEnd && std::memcmp(m_bytes.data() + at, s, n) == 0) {
                m_seg.matched += static_cast<std::uint32_t>(n);
                if (!m_inCData)
                    m_seg.outsideChars = true;
                return;
            }
            copyMatched();
        }
        m_st.appendArena(s, n);
        checkArena();
        if (!m_inCData)
            m_seg.outsideChars = true;
    }

    // --- Namespaces --------------------------------------------------------------------------

    // m_attrNames holds the attributes' names.
    void checkNamespaces(const KnownName& elementName, const XML_Char** atts)
    {
        m_nsMarks.push_back(m_namespaces.mark());
        for (int i = 0; atts[i]; i += 2) {
            const KnownName& attrName = *m_attrNames[static_cast<std::size_t>(i / 2)];
            if (!attrName.declaration)
                continue; // the common case: no copy of the value
            const std::string_view an = attrName.text;
            const std::string value = atts[i + 1];
            if (an == "xmlns") {
                if (value == kXmlNamespace || value == kXmlnsNamespace)
                    throw Refusal("the namespace \"" + value
                                  + "\" cannot be the default namespace");
                m_namespaces.bind(std::string(), value);
            } else {
                const std::string prefix(an.substr(6));
                if (!isQName(an) || prefix.find(':') != std::string::npos)
                    throw Refusal("\"" + std::string(an)
                                  + "\" is not a valid namespace declaration");
                if (prefix == "xmlns")
                    throw Refusal("the prefix \"xmlns\" cannot be declared");
                if ((prefix == "xml") != (value == kXmlNamespace))
                    throw Refusal("the prefix \"xml\" and its namespace belong only to each other");
                if (value == kXmlnsNamespace)
                    throw Refusal("the namespace \"" + value + "\" cannot be declared");
                if (value.empty())
                    throw Refusal("the prefix \"" + prefix + "\" cannot be undeclared");
                m_namespaces.bind(prefix, value);
            }
        }
        const std::string_view element = elementName.text;
        if (!elementName.qname)
            throw Refusal("\"" + std::string(element) + "\" is not a valid qualified name");
        const std::size_t colon = elementName.colon;
        if (colon != std::string_view::npos) {
            const std::string prefix(element.substr(0, colon));
            if (prefix == "xmlns")
                throw Refusal("an element cannot have the prefix \"xmlns\"");
            if (!m_namespaces.resolve(prefix))
                throw Refusal("the prefix \"" + prefix + "\" is not declared");
        }
        std::vector<std::pair<const std::string*, std::string_view>> qualified;
        for (int i = 0; atts[i]; i += 2) {
            const KnownName& attrName = *m_attrNames[static_cast<std::size_t>(i / 2)];
            if (attrName.declaration)
                continue;
            const std::string_view an = attrName.text;
            if (!attrName.qname)
                throw Refusal("\"" + std::string(an) + "\" is not a valid qualified name");
            const std::size_t c = attrName.colon;
            if (c == std::string_view::npos)
                continue;
            const std::string prefix(an.substr(0, c));
            const std::string* uri = m_namespaces.resolve(prefix);
            if (!uri)
                throw Refusal("the prefix \"" + prefix + "\" is not declared");
            qualified.emplace_back(uri, an.substr(c + 1));
        }
        if (qualified.size() > 1) {
            std::unordered_set<std::string> seen;
            for (const auto& [uri, local] : qualified) {
                if (!seen.insert(*uri + '\0' + std::string(local)).second)
                    throw Refusal("the attribute \"" + std::string(local)
                                  + "\" appears twice in one namespace");
            }
        }
    }

    // A rule the file breaks that expat does not check (the namespace rules, PI targets,
    // entity and notation names, entities nested too deep): the load fails with its text.
    struct Refusal : std::runtime_error
    {
        using std::runtime_error::runtime_error;
    };

    template<typename F>
    static void checked(void* userData, F&& body)
    {
        guarded(userData, [&](Loader& self) {
            try {
                body(self);
            } catch (const Refusal& error) {
                self.fail(error.what());
            }
        });
    }

    void finish()
    {
        Source& source = m_st.sources[0];
        if (m_unknown) {
            source.encoding = m_unknown;
        } else if (m_unit->unit() == 2) {
            source.encoding = m_unit;
        } else if (equalsIgnoreCase(m_declaredEncoding, "ISO-8859-1")) {
            source.encoding = Encoding::latin1();
        } else if (equalsIgnoreCase(m_declaredEncoding, "US-ASCII")) {
            source.encoding = Encoding::ascii();
        } else {
            source.encoding = Encoding::utf8();
        }
        m_st.encoding = source.encoding;
        m_st.prologEnd = m_st.elements[0].startBegin;
        m_st.lineEnd = "\n";
        const Encoding& enc = *source.encoding;
        for (std::size_t i = 0; i + enc.unit() <= m_bytes.size(); i += enc.unit()) {
            const std::uint32_t u = enc.unitAt(m_bytes, i);
            if (u == '\n')
                break;
            if (u == '\r') {
                m_st.lineEnd = i + 2 * enc.unit() <= m_bytes.size()
                                       && enc.unitAt(m_bytes, i + enc.unit()) == '\n'
                                   ? "\r\n"
                                   : "\r";
                break;
            }
        }
        hasEntityDeclarations = m_hasEntities;
    }

public:
    bool hasEntityDeclarations = false;

private:
    // --- expat callbacks -----------------------------------------------------------------------

    static void XMLCALL onStart(void* ud, const XML_Char* name, const XML_Char** atts)
    {
        checked(ud, [&](Loader& self) { self.start(name, atts); });
    }
    static void XMLCALL onEnd(void* ud, const XML_Char*)
    {
        guarded(ud, [&](Loader& self) { self.end(); });
    }
    static void XMLCALL onChars(void* ud, const XML_Char* s, int len)
    {
        guarded(ud, [&](Loader& self) { self.chars(s, len); });
    }
    static void XMLCALL onCDataStart(void* ud)
    {
        guarded(ud, [&](Loader& self) {
            self.m_inCData = true;
            if (self.m_segOpen)
                ++self.m_seg.cdataSections;
        });
    }
    static void XMLCALL onCDataEnd(void* ud)
    {
        guarded(ud, [&](Loader& self) { self.m_inCData = false; });
    }
    static void XMLCALL onComment(void* ud, const XML_Char*)
    {
        guarded(ud, [&](Loader& self) { self.markup(); });
    }

    // Where a comment or PI lies among the segment's text, so that text edits keep its place.
    void markup()
    {
        if (!m_segOpen)
            return;
        m_seg.markup = true;
        const XML_Index index = XML_GetCurrentByteIndex(m_parser);
        if (fromEntity(index))
            return;
        const auto begin = at(index);
        m_st.sources[0].markup.push_back(
            MarkupSpan{begin, begin + static_cast<std::uint32_t>(XML_GetCurrentByteCount(m_parser)),
                       static_cast<std::uint32_t>(textLength())});
    }
    static void XMLCALL onPI(void* ud, const XML_Char* target, const XML_Char*)
    {
        checked(ud, [&](Loader& self) {
            if (std::strchr(target, ':'))
                throw Refusal("the processing instruction target \"" + std::string(target)
                              + "\" contains a colon");
            self.markup();
        });
    }
    static void XMLCALL onXmlDecl(void* ud, const XML_Char*, const XML_Char* encoding, int)
    {
        checked(ud, [&](Loader& self) {
            if (!encoding)
                return;
            self.m_declaredEncoding = encoding;
            if (self.m_bytes.substr(0, 3) == "\xEF\xBB\xBF" && !equalsIgnoreCase(encoding, "UTF-8"))
                throw Refusal("the file starts with a UTF-8 byte order mark but declares the "
                              "encoding \""
                              + std::string(encoding) + "\"");
        });
    }
    static void XMLCALL onEntityDecl(void* ud, const XML_Char* name, int isParameter,
                                     const XML_Char* value, int valueLength, const XML_Char*,
                                     const XML_Char*, const XML_Char*, const XML_Char*)
    {
        checked(ud, [&](Loader& self) {
            if (std::strchr(name, ':'))
                throw Refusal("the entity name \"" + std::string(name) + "\" contains a colon");
            // A parameter entity may declare general entities this parser never reads.
            self.m_hasEntities = true;
            if (isParameter)
                return;
            if (value) {
                const std::string_view text(value, static_cast<std::size_t>(valueLength));
                self.noteReferences(name, text);
                // The first declaration of a name is the one that counts.
                auto& entities = self.m_st.sources[0].entities;
                if (!entities)
                    entities = std::make_shared<EntityValues>();
                entities->emplace(name, std::string(text));
            }
        });
    }
    // An external subset may declare entities the file refers to: its references (kept as
    // written) mean nothing outside this file.
    static void XMLCALL onStartDoctype(void* ud, const XML_Char*, const XML_Char* systemId,
                                       const XML_Char*, int)
    {
        guarded(ud, [&](Loader& self) { self.m_hasEntities |= systemId != nullptr; });
    }
    static void XMLCALL onSkippedEntity(void* ud, const XML_Char*, int)
    {
        guarded(ud, [&](Loader& self) { self.m_hasEntities = true; });
    }
    static void XMLCALL onEndDoctype(void* ud)
    {
        checked(ud, [&](Loader& self) { self.checkEntityNesting(); });
    }

    // Expat expands an entity inside an entity by recursion: a long enough chain would overflow
    // the stack, so the depth of the chains is checked before any is expanded.
    static constexpr int kMaxEntityNesting = 256;

    void noteReferences(const std::string& entity, std::string_view value)
    {
        std::vector<std::string> refs;
        for (std::size_t i = value.find('&'); i != std::string_view::npos;
             i = value.find('&', i + 1)) {
            if (i + 1 < value.size() && value[i + 1] == '#')
                continue;
            const std::size_t semicolon = value.find(';', i);
            if (semicolon != std::string_view::npos)
                refs.emplace_back(value.substr(i + 1, semicolon - i - 1));
        }
        if (!refs.empty())
            m_entityRefs[entity] = std::move(refs);
    }

    void checkEntityNesting()
    {
        std::unordered_map<std::string, int> depth; // -1 while being computed
        for (const auto& entry : m_entityRefs) {
            struct Frame
            {
                const std::string* name;
                std::size_t next;
                int deepest;
            };
            if (depth.count(entry.first))
                continue;
            std::vector<Frame> stack{{&entry.first, 0, 0}};
            depth[entry.first] = -1;
            while (!stack.empty()) {
                Frame& f = stack.back();
                const auto refs = m_entityRefs.find(*f.name);
                if (refs == m_entityRefs.end() || f.next >= refs->second.size()) {
                    const int d = f.deepest + 1;
                    if (d > kMaxEntityNesting)
                        throw Refusal("entities are nested more than "
                                      + std::to_string(kMaxEntityNesting) + " levels deep");
                    depth[*f.name] = d;
                    stack.pop_back();
                    if (!stack.empty())
                        stack.back().deepest = std::max(stack.back().deepest, d);
                    continue;
                }
                const std::string& ref = refs->second[f.next++];
                const auto known = depth.find(ref);
                if (known != depth.end()) {
                    f.deepest = std::max(f.deepest, known->second); // -1: a cycle, refused by expat
                    continue;
                }
                depth[ref] = -1;
                stack.push_back({&ref, 0, 0});
            }
        }
    }
    static void XMLCALL onNotationDecl(void* ud, const XML_Char* name, const XML_Char*,
                                       const XML_Char*, const XML_Char*)
    {
        checked(ud, [&](Loader&) {
            if (std::strchr(name, ':'))
                throw Refusal("the notation name \"" + std::string(name) + "\" contains a colon");
        });
    }
    static int XMLCALL onExternalEntity(XML_Parser, const XML_Char*, const XML_Char*,
                                        const XML_Char*, const XML_Char*)
    {
        return XML_STATUS_OK;
    }
    // Encodings expat does not know are read through iconv's tables: a single-byte one by its
    // byte map alone, a multi-byte one by the map's lead bytes and the sequence lookup.
    // Nothing may be thrown back through expat: every allocation is inside the try.
    static int XMLCALL onUnknownEncoding(void* data, const XML_Char* name, XML_Encoding* info)
    {
        auto& self = *static_cast<Loader*>(data);
        try {
            self.m_declaredEncoding = name;
            std::shared_ptr<const Encoding> encoding = Encoding::fromIconv(name,
                                                                           self.m_encodingRefusal);
            if (!encoding)
                return XML_STATUS_ERROR;
            std::copy(encoding->decode.begin(), encoding->decode.end(), info->map);
            info->data = const_cast<Encoding*>(encoding.get()); // kept alive by m_unknown
            info->convert = encoding->kind == Encoding::MultiByte ? &Loader::onSequence : nullptr;
            info->release = nullptr;
            self.m_unknown = std::move(encoding);
        } catch (...) {
            return XML_STATUS_ERROR;
        }
        return XML_STATUS_OK;
    }
    static int XMLCALL onSequence(void* encoding, const char* bytes)
    {
        return static_cast<const Encoding*>(encoding)->sequenceAt(bytes);
    }

    DocumentState& m_st;
    LoadEventSink* m_events; // nullptr: no events
    XML_Parser m_parser;
    ArrivingBytes* m_arriving; // until all bytes are in
    ArrivingBytes* m_reader;
    std::string_view m_bytes;
    std::shared_ptr<const Encoding> m_unit;
    std::shared_ptr<const Encoding> m_unknown;
    std::string m_declaredEncoding;
    std::string m_encodingRefusal; // why iconv's tables for it cannot be used

    std::vector<std::uint32_t> m_stack;
    std::vector<std::uint32_t> m_scratchStart;
    std::vector<std::uint32_t> m_scratch;
    static constexpr std::size_t kPieceItems = std::size_t(1) << 18;
    OpenSegment m_seg;
    bool m_segOpen = false;
    std::size_t m_parsedEnd = 0; // bytes handed to expat so far
    bool m_inCData = false;
    std::uint32_t m_lastTagEnd = 0;
    bool m_lastTagFromEntity = false;
    bool m_hasEntities = false;
    std::unordered_map<std::string, std::vector<std::string>> m_entityRefs;
    struct NameHash
    {
        using is_transparent = void;
        // FNV-1a: names are short, and this runs for every tag and attribute.
        std::size_t operator()(std::string_view s) const noexcept
        {
            std::uint64_t h = 14695981039346656037ull;
            for (const char c : s)
                h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
            return static_cast<std::size_t>(h);
        }
    };
    std::unordered_map<std::string, KnownName, NameHash, std::equal_to<>> m_names;
    std::vector<const KnownName*> m_attrNames; // of the start tag being read
    KnownName* m_lastStart = nullptr;

    NamespaceScope m_namespaces;
    std::vector<std::size_t> m_nsMarks;

    bool m_stopped = false;
    std::string m_error;
    std::exception_ptr m_failure;
};

} // namespace

namespace {

// Parses source 0, bytes (what is in of them so far, when arriving brings the rest; else all
// of them). start is what is in, to size the records and to read the XML declaration.
bool parseSource(DocumentState& state, std::string_view bytes, std::string_view start,
                 LoadEventSink* events, ArrivingBytes* arriving)
{
    XML_Parser parser = XML_ParserCreate(nullptr);
    if (!parser)
        throw std::bad_alloc();
    struct Freer
    {
        XML_Parser p;
        ~Freer() { XML_ParserFree(p); }
    } freer{parser};
    reserveFor(state, start, bytes.size());
    if (declaresUtf8Alias(start)) {
        // "utf8" and the like: expat knows only the spelling "UTF-8".
        XML_SetEncoding(parser, "UTF-8");
    }
    Loader loader(state, bytes, events, parser, arriving);
    loader.run();
    return loader.hasEntityDeclarations;
}

} // namespace

bool parseFile(DocumentState& state, const std::string& path, LoadEventSink* events)
{
    state.sources.clear();
    state.sources.push_back(Source{readWholeFile(path), Encoding::utf8(), {}, {}});
    const std::string& bytes = state.sources[0].bytes;
    return parseSource(state, bytes, bytes, events, nullptr);
}

void parseArriving(DocumentState& state, ArrivingBytes& arriving, LoadEventSink* events,
                   std::string_view room)
{
    // Enough to judge the records' sizes by, and to hold any XML declaration.
    constexpr std::size_t kSample = std::size_t(4) << 20;
    std::string& bytes = state.sources[0].bytes;
    if (!room.data())
        room = bytes;
    ArrivingBytes::Ready first = arriving.waitFor(kSample);
    const auto start = [&] { return room.substr(0, first.bytes); };
    if (!first.all && start().find("?>") == std::string_view::npos)
        first = arriving.waitFor(std::numeric_limits<std::size_t>::max());
    if (first.all) {
        // Only now may this thread touch the string: the reading is over.
        bytes.resize(first.bytes);
        room = bytes;
    }
    parseSource(state, room, start(), events, first.all ? nullptr : &arriving);
}

} // namespace xmldoc

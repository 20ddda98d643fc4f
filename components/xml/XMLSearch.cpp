#include "XMLSearch.h"

#include "DocumentState.h"
#include "KeptBytes.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <functional>
#include <unordered_map>
#include <utility>

using namespace xmldoc;

namespace {

// One field in document order: an element's name, one of its attributes' name or value, or a
// text segment.
struct Field
{
    XMLField kind = XMLField::Text;
    std::uint32_t element = 0;
    std::uint32_t attribute = 0; // from 0
    std::uint32_t segment = 0;
    bool operator==(const Field& other) const = default;
};

// Walks the fields of a document in order (Forward), or from the last to the first: an
// element's name, each attribute's name and value, then its items (texts and children) in
// turn; backward, the items from the last, then the attributes from the last value, then the
// name. Each frame holds its element's item list and counts, read when the frame is pushed:
// resync() reads them again, and must run whenever the document may have changed since the
// last step (the edits of a Replace All leave item lists and attribute counts alone).
template<bool Forward>
class FieldWalker
{
public:
    explicit FieldWalker(const DocumentState& st)
        : m_st(st)
    {
        m_stack.reserve(64);
        push(0);
    }

    // Leaf elements (no attribute, one text) whose name and text are both too short to hold a
    // match, or not searched, are passed over whole: a node-dense file is mostly those.
    struct LeafSkip
    {
        std::uint32_t least = 0; // 0: none is passed over
        bool names = true;
        bool texts = true;
        std::uint32_t keep = kNone; // the element of the field a search began at
    } skip;

    // Back at the start (the end).
    void restart()
    {
        m_stack.clear();
        push(0);
    }

    // Just after field f (backward: just before it).
    FieldWalker(const DocumentState& st, const Field& f)
        : m_st(st)
    {
        const std::uint32_t e = f.kind == XMLField::Text ? st.segments[f.segment].owner : f.element;
        std::vector<std::uint32_t> chain;
        for (std::uint32_t x = e; x != kNone; x = st.parentOf(x))
            chain.push_back(x);
        std::reverse(chain.begin(), chain.end());
        // Forward, slot and item are the next to give; backward, how many are left to give.
        const std::uint32_t past = Forward ? 1 : 0;
        for (std::size_t i = 0; i < chain.size(); ++i) {
            const std::uint32_t x = chain[i];
            Frame frame{x, 0, 0};
            if (i + 1 < chain.size()) {
                // On the way down: the child's item, past the whole header.
                frame.slot = headerFields(x);
                frame.item = itemIndex(x, chain[i + 1], 1) + past;
            } else if (f.kind == XMLField::Text) {
                frame.slot = headerFields(x);
                frame.item = itemIndex(x, f.segment, 0) + past;
            } else {
                frame.slot = (f.kind == XMLField::ElementName     ? 0
                              : f.kind == XMLField::AttributeName ? 1 + 2 * f.attribute
                                                                  : 2 + 2 * f.attribute)
                             + past;
                frame.item = 0; // forward, the items come after the header; backward, before
            }
            m_stack.push_back(frame);
        }
        resync();
    }

    // Reads the frames' records again; frames of elements removed meanwhile go.
    void resync()
    {
        std::size_t kept = 0;
        for (Frame& f : m_stack) {
            if (!(m_st.elements[f.element].flags & elAlive))
                break;
            load(f);
            ++kept;
        }
        m_stack.resize(kept);
    }

    [[gnu::always_inline]] bool next(Field& out)
    {
        while (!m_stack.empty()) {
            Frame& f = m_stack.back();
            if constexpr (Forward) {
                if (f.slot < f.header)
                    return header(f, f.slot++, out);
                if (f.item < f.itemCount) {
                    const std::uint32_t index = f.item++;
                    if (index & 1) {
                        // Many small children: the records of those a few ahead are fetched
                        // while this one is read.
                        if (index + 8 < f.itemCount)
                            __builtin_prefetch(&m_st.elements[f.items[index + 8]]);
                        if (!skippable(f.items[index]))
                            push(f.items[index]);
                        continue;
                    }
                    return text(f, f.items[index], out);
                }
            } else {
                if (f.item > 0) {
                    const std::uint32_t index = --f.item;
                    if (index >= f.itemCount)
                        continue; // fewer items than when it was positioned
                    if (index & 1) {
                        if (!skippable(f.items[index]))
                            push(f.items[index]);
                        continue;
                    }
                    return text(f, f.items[index], out);
                }
                if (f.slot > 0) {
                    const std::uint32_t slot = --f.slot;
                    if (slot < f.header)
                        return header(f, slot, out);
                    continue;
                }
            }
            m_stack.pop_back();
        }
        return false;
    }

private:
    struct Frame
    {
        std::uint32_t element;
        std::uint32_t slot; // of the header: the name, then each attribute's name and value
        std::uint32_t item;
        std::uint32_t header = 0;
        std::uint32_t itemCount = 0;
        const std::uint32_t* items = nullptr;
    };

    static bool header(const Frame& f, std::uint32_t slot, Field& out)
    {
        out.element = f.element;
        out.segment = 0;
        if (slot == 0) {
            out.kind = XMLField::ElementName;
            out.attribute = 0;
        } else {
            out.kind = (slot & 1) ? XMLField::AttributeName : XMLField::AttributeValue;
            out.attribute = (slot - 1) / 2;
        }
        return true;
    }
    static bool text(const Frame& f, std::uint32_t segment, Field& out)
    {
        out.kind = XMLField::Text;
        out.element = f.element;
        out.attribute = 0;
        out.segment = segment;
        return true;
    }

    bool skippable(std::uint32_t e) const
    {
        if (skip.least == 0 || e == skip.keep)
            return false;
        const Element& el = m_st.elements[e];
        if (el.attrCount != 0 || el.itemCount != 1 || (el.flags & elOwnList))
            return false;
        if (skip.names && m_st.names[el.name].len >= skip.least)
            return false;
        if (skip.texts) {
            const std::uint32_t s = m_st.pool[el.listOff];
            const std::uint32_t held = (m_st.segFlags[s] & sgTextInSource)
                                           ? m_st.segments[s].end - m_st.segments[s].begin
                                           : m_st.segText(s).len;
            if (held >= skip.least)
                return false;
        }
        return true;
    }

    void load(Frame& f) const
    {
        const Element& el = m_st.elements[f.element];
        f.header = headerFields(f.element);
        f.itemCount = el.itemCount;
        f.items = m_st.items(f.element);
    }
    void push(std::uint32_t e)
    {
        if (!(m_st.elements[e].flags & elAlive))
            return;
        Frame f{e, 0, 0};
        load(f);
        if constexpr (!Forward) {
            f.slot = f.header;
            f.item = f.itemCount;
        }
        m_stack.push_back(f);
    }
    std::uint32_t headerFields(std::uint32_t e) const { return 1 + 2 * m_st.attrCount(e); }
    // The position of item among e's items of that parity; when it is not there, past the
    // last forward (nothing more to give there) and before the first backward.
    std::uint32_t itemIndex(std::uint32_t e, std::uint32_t item, std::uint32_t parity) const
    {
        const std::uint32_t* items = m_st.items(e);
        for (std::uint32_t i = parity; i < m_st.elements[e].itemCount; i += 2)
            if (items[i] == item)
                return i;
        return Forward ? m_st.elements[e].itemCount : 0;
    }

    const DocumentState& m_st;
    std::vector<Frame> m_stack;
};

using ForwardWalker = FieldWalker<true>;
using BackwardWalker = FieldWalker<false>;

} // namespace

struct XMLSearch::Impl
{
    XMLDocument document;
    std::shared_ptr<DocumentState> state;
    std::uint32_t generation = 0;
    XMLSearchOptions options;
    std::string pattern;
    bool literal = false;      // memmem will do
    std::size_t minLength = 0; // no field shorter than this (in bytes) can match
    pcre2_code* code = nullptr;
    pcre2_match_data* data = nullptr;
    std::string scratch;
    std::string folded; // the pattern in lower case, when matchFolded may stand in for PCRE2
    // No character outside ASCII matches a letter of folded in any case (only the Kelvin sign,
    // the long s and the dotless i have an ASCII letter as their other case): matchFolded
    // stands in for PCRE2 in any text, not only in those all ASCII.
    bool foldedAnywhere = false;
    std::uint8_t wantedKinds = 0; // a bit for each XMLField the options search
    // Element and attribute names repeat: each distinct one is matched once, its matches kept
    // in nameLists. Attribute names are found by their arena string, the last one seen at each
    // of a few slots before the map.
    using Matches = std::vector<std::pair<std::size_t, std::size_t>>;
    std::vector<std::int32_t> elementNames; // by names index: in nameLists, or -1
    std::unordered_map<std::uint64_t, std::int32_t> attributeNames;
    struct RecentName
    {
        std::uint64_t name = ~std::uint64_t{0};
        std::int32_t list = -1;
    };
    std::array<RecentName, 64> recentAttributeNames;
    std::vector<Matches> nameLists;
    Matches fieldMatches; // of the last field that is not a name

    // The work in progress.
    enum class Job { None, Find, Count, Replace } job = Job::None;
    std::optional<ForwardWalker> walker;
    std::optional<BackwardWalker> backward;
    std::optional<XMLMatch> from;
    std::optional<Field> fromField;
    bool forward = true;
    bool wrap = false;
    bool wrapped = false;
    bool passedFrom = false;
    std::optional<XMLMatch> found;
    std::uint64_t count = 0;
    std::uint64_t countBefore = 0;
    std::uint64_t read = 0;
    std::uint64_t total = 1;
    bool done = true;

    // A Replace All in progress: its undo step stays open until it ends.
    std::string with;
    ReplaceAllResult replaced;
    bool stepOpen = false;
    std::optional<Field> lastReplaced;
    std::optional<Field> through; // a Replace All ends after it
    // Names repeat: each distinct new name is checked once.
    std::unordered_map<std::string, bool> validNames;

    ~Impl()
    {
        endStep();
        if (data)
            pcre2_match_data_free(data);
        if (code)
            pcre2_code_free(code);
    }

    const DocumentState& st() const
    {
        if (state->generation != generation)
            throw XMLError("The document was loaded again: search again.");
        return *state;
    }

    bool wanted(XMLField kind) const { return wantedKinds & (1u << static_cast<int>(kind)); }

    // The field's text; for a text read with other line ends, a copy in scratch. The caller
    // made sure the document was not loaded again (st()).
    std::string_view text(const Field& f)
    {
        bool crlf = false;
        const std::string_view raw = heldText(f, crlf);
        return crlf ? readText(raw) : raw;
    }

    // The field's bytes as held: a text's bytes in the file, whose line ends read as "\n"
    // (crlf), may stand for fewer characters, never more.
    std::string_view heldText(const Field& f, bool& crlf) const
    {
        const DocumentState& s = *state;
        crlf = false;
        switch (f.kind) {
        case XMLField::ElementName:
            return s.nameOf(s.elements[f.element]);
        case XMLField::AttributeName:
            return s.str(s.attrs[s.elements[f.element].attrBegin + f.attribute].name);
        case XMLField::AttributeValue:
            return s.str(s.attrs[s.elements[f.element].attrBegin + f.attribute].value);
        case XMLField::Text: {
            const std::uint8_t flags = s.segFlags[f.segment];
            if (flags & sgTextInSource) {
                const Segment& seg = s.segments[f.segment];
                crlf = flags & sgTextCrLf;
                const std::string& bytes = s.sources[(flags & sgExtra) ? s.segSrc(f.segment) : 0]
                                               .bytes;
                return {bytes.data() + seg.begin, std::size_t{seg.end - seg.begin}};
            }
            return s.str(s.segText(f.segment));
        }
        }
        return {};
    }

    std::string_view readText(std::string_view raw)
    {
        scratch = normaliseLineEnds(raw);
        return scratch;
    }

    // Fewer bytes than the characters a match takes, or none (an empty match finds nothing):
    // most texts are the line breaks between elements, not worth reading.
    bool tooShort(std::string_view held) const
    {
        return held.size() < std::max<std::size_t>(minLength, 1);
    }

    // The first match in text at or after start; false when none.
    bool match(std::string_view text, std::size_t start, std::size_t& begin, std::size_t& end)
    {
        if (pattern.empty() || text.size() < minLength)
            return false;
        if (!folded.empty() && start <= text.size() && (foldedAnywhere || asciiOnly(text)))
            return matchFolded(text, start, begin, end);
        if (literal) {
            if (start > text.size())
                return false;
            const void* at = memmem(text.data() + start, text.size() - start, pattern.data(),
                                    pattern.size());
            if (!at)
                return false;
            begin = static_cast<std::size_t>(static_cast<const char*>(at) - text.data());
            end = begin + pattern.size();
            return true;
        }
        while (start <= text.size()) {
            const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                                       start, PCRE2_NO_UTF_CHECK, data, nullptr);
            if (rc < 0)
                return false;
            const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
            begin = ovector[0];
            end = ovector[1];
            if (end > begin)
                return true;
            // An empty match finds nothing: on from the next character.
            start = begin + 1;
            while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
                ++start;
        }
        return false;
    }

    // Plain text in any case, the pattern all ASCII: in a field of ASCII characters only, an
    // ASCII comparison finds what the expression does (a character outside ASCII, such as the
    // Kelvin sign for "k", can match a letter only under Unicode's case folding), without the
    // cost of a call into the matcher for each of millions of short fields.
    static bool asciiOnly(std::string_view text)
    {
        const char* p = text.data();
        std::size_t n = text.size();
        std::uint64_t any = 0;
        for (; n >= 8; p += 8, n -= 8) {
            std::uint64_t word = 0;
            std::memcpy(&word, p, 8);
            any |= word;
        }
        for (; n > 0; ++p, --n)
            any |= static_cast<unsigned char>(*p);
        return (any & 0x8080808080808080ULL) == 0;
    }

    static char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c; }

    bool matchFolded(std::string_view text, std::size_t start, std::size_t& begin,
                     std::size_t& end) const
    {
        const std::size_t m = folded.size();
        const std::size_t n = text.size();
        if (n < m || start > n - m)
            return false;
        const auto at = [&](std::size_t i) {
            std::size_t j = 0;
            while (j < m && lower(text[i + j]) == folded[j])
                ++j;
            if (j < m)
                return false;
            begin = i;
            end = i + m;
            return true;
        };
        // Eight bytes at a time, for those that may be the first character in either case
        // (the same with 0x20 set), each then compared in full.
        constexpr std::uint64_t ones = 0x0101010101010101ULL;
        constexpr std::uint64_t highs = 0x8080808080808080ULL;
        const std::uint64_t first = ones * static_cast<unsigned char>(folded[0] | 0x20);
        const std::size_t last = n - m; // the last position a match can begin at
        std::size_t i = start;
        for (; i + 8 <= last + 1; i += 8) {
            std::uint64_t word = 0;
            std::memcpy(&word, text.data() + i, 8);
            const std::uint64_t x = (word | (ones * 0x20)) ^ first;
            if (((x - ones) & ~x & highs) == 0)
                continue;
            for (std::size_t k = i; k < i + 8; ++k)
                if (at(k))
                    return true;
        }
        for (; i <= last; ++i)
            if (at(i))
                return true;
        return false;
    }

    // Every match of a field, in order: a name's from nameLists, else in fieldMatches.
    const Matches& matchesOf(const Field& f, std::string_view text)
    {
        const DocumentState& s = *state;
        if (f.kind == XMLField::ElementName) {
            // By the name's index: a look in a vector rather than a hash per element.
            const std::uint32_t index = s.elements[f.element].name;
            if (index >= elementNames.size())
                elementNames.resize(std::size_t{index} + 1, -1);
            if (elementNames[index] < 0)
                elementNames[index] = newNameList(text);
            return nameLists[static_cast<std::size_t>(elementNames[index])];
        }
        if (f.kind == XMLField::AttributeName) {
            const Str name = s.attrs[s.elements[f.element].attrBegin + f.attribute].name;
            const std::uint64_t key = (std::uint64_t{name.off} << 32) | name.len;
            RecentName& recent = recentAttributeNames[(name.off ^ (name.off >> 6)) % 64];
            if (recent.name != key) {
                const auto known = attributeNames.find(key);
                recent.list = known != attributeNames.end() ? known->second : newNameList(text);
                if (known == attributeNames.end())
                    attributeNames.emplace(key, recent.list);
                recent.name = key;
            }
            return nameLists[static_cast<std::size_t>(recent.list)];
        }
        findAll(text, fieldMatches);
        return fieldMatches;
    }

    std::int32_t newNameList(std::string_view text)
    {
        Matches list;
        findAll(text, list);
        nameLists.push_back(std::move(list));
        return static_cast<std::int32_t>(nameLists.size() - 1);
    }

    void findAll(std::string_view text, std::vector<std::pair<std::size_t, std::size_t>>& out)
    {
        out.clear();
        std::size_t start = 0;
        std::size_t begin = 0;
        std::size_t end = 0;
        while (match(text, start, begin, end)) {
            out.emplace_back(begin, end);
            start = end;
        }
    }

    void forgetNames()
    {
        elementNames.clear();
        attributeNames.clear();
        recentAttributeNames.fill(RecentName{});
        nameLists.clear();
    }

    XMLMatch toMatch(const Field& f, std::size_t begin, std::size_t end) const
    {
        const DocumentState& s = *state;
        XMLMatch m;
        m.field = f.kind;
        m.begin = begin;
        m.end = end;
        if (f.kind == XMLField::Text) {
            m.key = s.segKey(f.segment);
        } else {
            m.key = s.elementKey(f.element);
            if (f.kind != XMLField::ElementName)
                m.attribute = static_cast<int>(f.attribute) + 1;
        }
        return m;
    }

    std::optional<Field> toField(const XMLMatch& m) const
    {
        const DocumentState& s = st();
        const std::uint32_t v = s.lookupKey(m.key);
        if (v == kNone)
            return std::nullopt;
        Field f;
        f.kind = m.field;
        if (m.field == XMLField::Text) {
            if (!(v & kSegmentBit))
                return std::nullopt;
            f.segment = v & ~kSegmentBit;
            f.element = s.segments[f.segment].owner;
            return f;
        }
        if (v & kSegmentBit)
            return std::nullopt;
        f.element = v;
        if (m.field != XMLField::ElementName) {
            if (m.attribute < 1 || static_cast<std::uint32_t>(m.attribute) > s.attrCount(v))
                return std::nullopt;
            f.attribute = static_cast<std::uint32_t>(m.attribute - 1);
        }
        return f;
    }

    void start(Job j)
    {
        const DocumentState& s = st();
        job = j;
        done = false;
        found.reset();
        count = 0;
        countBefore = 0;
        read = 0;
        wrapped = false;
        passedFrom = false;
        total = 1;
        for (const Source& source : s.sources)
            total += source.bytes.size();
        total += s.arena.size();
        walker.emplace(s);
        backward.reset();
    }

    bool work(std::size_t budget)
    {
        if (done)
            return true;
        st(); // not loaded again
        // The document may have been edited between two slices.
        if (walker)
            walker->resync();
        if (backward)
            backward->resync();
        typename ForwardWalker::LeafSkip skip;
        skip.least = static_cast<std::uint32_t>(std::max<std::size_t>(minLength, 1));
        skip.names = options.elementNames;
        skip.texts = options.texts;
        skip.keep = fromField ? fromField->element : kNone;
        if (!forward && job != Job::Count) {
            backward->skip = {skip.least, skip.names, skip.texts, skip.keep};
            return workWith(*backward, budget);
        }
        walker->skip = skip;
        return workWith(*walker, budget);
    }

    template<class Walker>
    bool workWith(Walker& walk, std::size_t budget)
    {
        std::uint64_t spent = 0;
        Field f;
        while (spent < budget) {
            if (!walk.next(f)) {
                if (job == Job::Find && wrap && !wrapped && from) {
                    // On from the other end, up to where the search began.
                    wrapped = true;
                    walk.restart();
                    continue;
                }
                done = true;
                if (job == Job::Replace) {
                    endStep();
                    forgetNames(); // names were replaced
                }
                return true;
            }
            spent += 16; // a field costs something however short
            const bool isFrom = fromField && f == *fromField;
            if (!wanted(f.kind)) {
                if (isFrom)
                    passedFrom = true;
                continue;
            }
            bool crlf = false;
            const std::string_view held = heldText(f, crlf);
            if (!isFrom && tooShort(held))
                continue;
            const std::string_view t = crlf ? readText(held) : held;
            spent += t.size();
            read += t.size();
            if (job == Job::Replace) {
                const Matches& list = matchesOf(f, t);
                if (!list.empty()) {
                    replaceField(f, t, list);
                    lastReplaced = f;
                }
                spent += 256 * list.size(); // an edit costs more than reading
                if (isFrom) {               // through
                    done = true;
                    endStep();
                    forgetNames();
                    return true;
                }
                continue;
            }
            if (job == Job::Count) {
                if ((!from || passedFrom) && f.kind == XMLField::Text) {
                    // Only how many: no list of where.
                    std::size_t start = 0;
                    std::size_t b = 0;
                    std::size_t e = 0;
                    while (match(t, start, b, e)) {
                        ++count;
                        start = e;
                    }
                    continue;
                }
                const Matches& list = matchesOf(f, t);
                count += list.size();
                if (from && !passedFrom) {
                    for (const auto& [b, e] : list)
                        if (!isFrom || b < from->begin)
                            ++countBefore;
                    passedFrom = isFrom;
                }
                continue;
            }
            if (forward) {
                std::size_t b = 0;
                std::size_t e = 0;
                // Back where it began, only what lies before the match there is left (or the
                // match itself, when it is the only one).
                if (match(t, 0, b, e) && (!(wrapped && isFrom) || b <= from->begin))
                    found = toMatch(f, b, e);
                if (found || (wrapped && isFrom)) {
                    done = true;
                    return true;
                }
                continue;
            }
            // Backward: the field's last match; back where it began, only one after the match
            // there (or the match itself).
            const Matches& list = matchesOf(f, t);
            if (!list.empty() && (!(wrapped && isFrom) || list.back().first >= from->begin))
                found = toMatch(f, list.back().first, list.back().second);
            if (found || (wrapped && isFrom)) {
                done = true;
                return true;
            }
        }
        return false;
    }

    void endStep()
    {
        if (!stepOpen)
            return;
        stepOpen = false;
        try {
            document.EndStep();
        } catch (const XMLError&) {
            // The document was loaded again meanwhile: no step is open.
        }
    }

    // What replaces the match [begin, end) of text: with itself for plain text; for an
    // expression, with $1, ${name}, ... replaced by the groups of the match.
    std::string replacement(std::string_view text, std::size_t begin, std::size_t end) const
    {
        if (!code || !options.regularExpression)
            return with;
        std::string out(text.size() + with.size() + 256, '\0');
        for (int attempt = 0; attempt < 2; ++attempt) {
            PCRE2_SIZE length = out.size();
            const int rc = pcre2_substitute(
                code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), begin,
                PCRE2_NO_UTF_CHECK | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH, nullptr, nullptr,
                reinterpret_cast<PCRE2_SPTR>(with.data()), with.size(),
                reinterpret_cast<PCRE2_UCHAR*>(out.data()), &length);
            if (rc == PCRE2_ERROR_NOMEMORY) {
                out.assign(length + 1, '\0');
                continue;
            }
            if (rc < 0) {
                PCRE2_UCHAR message[256];
                pcre2_get_error_message(rc, message, sizeof message);
                throw XMLError("The replacement is not valid: "
                               + std::string(reinterpret_cast<char*>(message)) + ".");
            }
            out.resize(length);
            // The whole text came back with the one match replaced: keep what replaced it.
            return out.substr(begin, out.size() - (text.size() - end) - begin);
        }
        return with;
    }

    bool validName(const std::string& name)
    {
        const auto known = validNames.find(name);
        if (known != validNames.end())
            return known->second;
        const bool valid = document.NameFault(name).empty();
        validNames.emplace(name, valid);
        return valid;
    }

    void refuse(std::uint64_t n, const std::function<std::string()>& why)
    {
        replaced.refused += n;
        if (replaced.refusal.empty())
            replaced.refusal = why();
    }

    // Replaces the matches of a field at once, only the matched bytes written anew.
    void replaceField(const Field& f, std::string_view t,
                      const std::vector<std::pair<std::size_t, std::size_t>>& list)
    {
        DocumentState& s = *state;
        std::vector<TextRange> ranges;
        ranges.reserve(list.size());
        std::string changed;
        changed.reserve(t.size() + list.size() * with.size());
        std::size_t at = 0;
        for (const auto& [b, e] : list) {
            changed.append(t.substr(at, b - at));
            const std::size_t before = changed.size();
            if (code && options.regularExpression)
                changed += replacement(t, b, e);
            else
                changed += with;
            ranges.push_back({b, e, changed.size() - before});
            at = e;
        }
        changed.append(t.substr(at));
        const std::uint64_t n = list.size();
        switch (f.kind) {
        case XMLField::ElementName: {
            XMLDocument node = document.GetNode(s.elementKey(f.element));
            if (!validName(changed))
                return refuse(n, [&] { return node.NameFault(changed); });
            node.SetName(changed);
            replaced.renamed.push_back(s.elementKey(f.element));
            break;
        }
        case XMLField::AttributeName: {
            const XMLKey key = s.elementKey(f.element);
            XMLProperties properties = document.GetNode(key).Properties();
            if (!validName(changed))
                return refuse(n, [&] { return properties.NameFault(changed); });
            if (properties.Exists(changed))
                return refuse(n, [&] { return alreadyHas(changed); });
            properties.Rename(static_cast<int>(f.attribute) + 1, changed);
            if (replaced.valuesOf.empty() || replaced.valuesOf.back() != key)
                replaced.valuesOf.push_back(key);
            break;
        }
        case XMLField::AttributeValue: {
            storeValue(s, f.element, f.attribute + 1, changed, &ranges);
            const XMLKey key = s.elementKey(f.element);
            if (replaced.valuesOf.empty() || replaced.valuesOf.back() != key)
                replaced.valuesOf.push_back(key);
            break;
        }
        case XMLField::Text:
            replaceInSegment(s, f.segment, ranges, changed);
            s.textChanged(s.segKey(f.segment));
            break;
        }
        replaced.replaced += n;
    }

    static std::string alreadyHas(const std::string& name)
    {
        return "the element already has an attribute \"" + name + "\".";
    }

    void startReplaceAll(const std::string& by, const std::optional<XMLMatch>& until)
    {
        endStep();
        if (st().loading)
            throw XMLError("The document cannot be changed while it is being loaded.");
        // Read as the field of a search's from: never skipped, the work ends after it.
        std::optional<Field> untilField;
        if (until) {
            untilField = toField(*until);
            if (!untilField)
                throw XMLError("The Replace All's last field is not in the document.");
        }
        start(Job::Replace);
        forward = true;
        from.reset();
        fromField = untilField;
        lastReplaced.reset();
        with = by;
        replaced = ReplaceAllResult{};
        document.EndTyping();
        document.BeginStep("Replace All");
        stepOpen = true;
    }

    void startFind(const std::optional<XMLMatch>& at, bool fwd, bool wrapAround)
    {
        start(Job::Find);
        forward = fwd;
        wrap = wrapAround;
        from = at;
        fromField.reset();
        if (at) {
            fromField = toField(*at);
            if (!fromField)
                from.reset();
        }
        if (!forward && !from)
            backward.emplace(st());
        if (!from)
            return;
        // The rest of the field of the match first, then on from it.
        const std::string_view t = text(*fromField);
        if (wanted(fromField->kind)) {
            if (forward) {
                std::size_t b = 0;
                std::size_t e = 0;
                if (match(t, std::min(from->end, t.size()), b, e))
                    found = toMatch(*fromField, b, e);
            } else {
                for (const auto& [b, e] : matchesOf(*fromField, t))
                    if (b < from->begin)
                        found = toMatch(*fromField, b, e);
            }
            if (found) {
                done = true;
                return;
            }
        }
        if (forward)
            walker.emplace(st(), *fromField);
        else
            backward.emplace(st(), *fromField);
    }
};

XMLSearch::XMLSearch(const XMLDocument& document, const std::string& pattern,
                     const XMLSearchOptions& options)
    : m_impl(std::make_unique<Impl>())
{
    if (!document)
        throw XMLError("There is no document.");
    m_impl->document = document;
    m_impl->state = document.m_state;
    m_impl->generation = m_impl->state->generation;
    m_impl->options = options;
    m_impl->pattern = pattern;
    if (!validUtf8(pattern))
        throw XMLError("The text to find is not valid UTF-8 text.");
    m_impl->wantedKinds = static_cast<std::uint8_t>(
        (options.elementNames ? 1u << static_cast<int>(XMLField::ElementName) : 0u)
        | (options.attributeNames ? 1u << static_cast<int>(XMLField::AttributeName) : 0u)
        | (options.attributeValues ? 1u << static_cast<int>(XMLField::AttributeValue) : 0u)
        | (options.texts ? 1u << static_cast<int>(XMLField::Text) : 0u));
    m_impl->literal = !options.regularExpression && !options.wholeWord && options.matchCase;
    if (!options.regularExpression && !options.wholeWord && !options.matchCase
        && Impl::asciiOnly(pattern)) {
        for (const char c : pattern)
            m_impl->folded += Impl::lower(c);
        m_impl->foldedAnywhere = m_impl->folded.find_first_of("iks") == std::string::npos;
    }
    m_impl->minLength = m_impl->literal ? pattern.size() : 0;
    if (m_impl->literal || pattern.empty())
        return;
    std::string source = pattern;
    std::uint32_t flags = PCRE2_UTF | PCRE2_NO_UTF_CHECK;
    if (!options.matchCase)
        flags |= PCRE2_CASELESS;
    if (!options.regularExpression && !options.wholeWord) {
        flags |= PCRE2_LITERAL;
    } else {
        flags |= PCRE2_UCP | PCRE2_MULTILINE;
        if (!options.regularExpression) {
            // Every character but letters and digits escaped: a plain text inside an expression.
            source.clear();
            for (const char c : pattern) {
                if (static_cast<unsigned char>(c) < 0x80
                    && !std::isalnum(static_cast<unsigned char>(c)))
                    source += '\\';
                source += c;
            }
        }
        if (options.wholeWord)
            source = "(?<!\\w)(?:" + source + ")(?!\\w)";
    }
    int error = 0;
    PCRE2_SIZE offset = 0;
    m_impl->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(), flags,
                                 &error, &offset, nullptr);
    if (!m_impl->code) {
        PCRE2_UCHAR message[256];
        pcre2_get_error_message(error, message, sizeof message);
        throw XMLError(
            "The expression is not valid: " + std::string(reinterpret_cast<char*>(message)) + ".");
    }
    pcre2_jit_compile(m_impl->code, PCRE2_JIT_COMPLETE); // without it, the interpreter runs
    // Most fields are short (the line breaks between elements): those shorter than the fewest
    // characters a match takes are not handed to the matcher at all.
    std::uint32_t minChars = 0;
    if (pcre2_pattern_info(m_impl->code, PCRE2_INFO_MINLENGTH, &minChars) == 0)
        m_impl->minLength = minChars;
    m_impl->data = pcre2_match_data_create_from_pattern(m_impl->code, nullptr);
    if (!m_impl->data)
        throw XMLError("There is not enough memory to search.");
}

XMLSearch::~XMLSearch() = default;

void XMLSearch::StartFind(const std::optional<XMLMatch>& from, bool forward, bool wrap)
{
    m_impl->startFind(from, forward, wrap);
}

void XMLSearch::StartCount(const std::optional<XMLMatch>& at)
{
    m_impl->start(Impl::Job::Count);
    m_impl->from = at;
    m_impl->fromField.reset();
    if (at) {
        m_impl->fromField = m_impl->toField(*at);
        if (!m_impl->fromField)
            m_impl->from.reset();
    }
}

std::uint64_t XMLSearch::CountBefore() const
{
    return m_impl->countBefore;
}

bool XMLSearch::Work(std::size_t budget)
{
    return m_impl->work(budget);
}

const std::optional<XMLMatch>& XMLSearch::Found() const
{
    return m_impl->found;
}

std::uint64_t XMLSearch::Count() const
{
    return m_impl->count;
}

double XMLSearch::Fraction() const
{
    if (m_impl->done)
        return 1.0;
    return std::min(0.99, double(m_impl->read) / double(m_impl->total));
}

std::optional<XMLMatch> XMLSearch::FindNext(const std::optional<XMLMatch>& from, bool forward,
                                            bool wrap)
{
    StartFind(from, forward, wrap);
    while (!Work(std::size_t(1) << 30)) {
    }
    return m_impl->found;
}

std::uint64_t XMLSearch::CountAll()
{
    StartCount();
    while (!Work(std::size_t(1) << 30)) {
    }
    return m_impl->count;
}

std::vector<XMLMatch> XMLSearch::FindAll()
{
    std::vector<XMLMatch> out;
    ForwardWalker walker(m_impl->st());
    Field f;
    while (walker.next(f)) {
        if (!m_impl->wanted(f.kind) || m_impl->tooShort(m_impl->text(f)))
            continue;
        for (const auto& [b, e] : m_impl->matchesOf(f, m_impl->text(f)))
            out.push_back(m_impl->toMatch(f, b, e));
    }
    return out;
}

std::string XMLSearch::FieldText(const XMLMatch& match) const
{
    const std::optional<Field> f = m_impl->toField(match);
    if (!f)
        throw XMLError("The match is no longer in the document.");
    return std::string(m_impl->text(*f));
}

std::string XMLSearch::Replacement(const XMLMatch& match, const std::string& with) const
{
    if (!m_impl->code || !m_impl->options.regularExpression)
        return with;
    const std::string text = FieldText(match);
    const std::string kept = std::exchange(m_impl->with, with);
    try {
        std::string by = m_impl->replacement(text, match.begin, match.end);
        m_impl->with = kept;
        return by;
    } catch (...) {
        m_impl->with = kept;
        throw;
    }
}

namespace {

std::string replaced(const std::string& text, const std::vector<TextRange>& ranges,
                     const std::vector<std::string>& with)
{
    std::string out;
    std::size_t at = 0;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        out.append(text, at, ranges[i].begin - at);
        out += with[i];
        at = ranges[i].end;
    }
    out.append(text, at, std::string::npos);
    return out;
}

// The edits made while it lives are one undo step; typing before it is a step of its own.
class OneStep
{
public:
    OneStep(XMLDocument& document, const std::string& name)
        : m_document(document)
    {
        m_document.EndTyping();
        m_document.BeginStep(name);
    }
    ~OneStep()
    {
        try {
            m_document.EndStep();
        } catch (const XMLError&) {
            // The document was loaded again meanwhile: no step is open.
        }
    }
    OneStep(const OneStep&) = delete;
    OneStep& operator=(const OneStep&) = delete;

private:
    XMLDocument& m_document;
};

// Renames the attribute at position when name is a valid name no other attribute of the
// element has: "" when done, else why not.
std::string renameAttribute(const XMLDocument& element, int position, const std::string& name)
{
    XMLProperties properties = element.Properties();
    if (std::string fault = properties.NameFault(name); !fault.empty())
        return fault;
    if (properties.Item(position).Name() != name && properties.Exists(name))
        return "the element already has an attribute \"" + name + "\".";
    properties.Rename(position, name);
    return {};
}

} // namespace

std::string XMLSearch::Replace(const XMLMatch& match, const std::string& with)
{
    const std::string text = FieldText(match);
    std::size_t b = 0;
    std::size_t e = 0;
    if (!m_impl->match(text, match.begin, b, e) || b != match.begin || e != match.end)
        throw XMLError("The text no longer holds the match.");
    const std::string by = Replacement(match, with);
    const std::vector<TextRange> ranges{{b, e, by.size()}};
    const std::string changed = replaced(text, ranges, {by});
    DocumentState& st = *m_impl->state;
    const Field f = *m_impl->toField(match);
    const OneStep step(m_impl->document, "Replace");
    switch (match.field) {
    case XMLField::ElementName: {
        XMLDocument node = m_impl->document.GetNode(match.key);
        if (const std::string fault = node.NameFault(changed); !fault.empty())
            return fault;
        node.SetName(changed);
        return {};
    }
    case XMLField::AttributeName:
        return renameAttribute(m_impl->document.GetNode(match.key), match.attribute, changed);
    case XMLField::AttributeValue:
        if (st.loading)
            throw XMLError("The document cannot be changed while it is being loaded.");
        storeValue(st, f.element, f.attribute + 1, changed, &ranges);
        return {};
    case XMLField::Text:
        if (st.loading)
            throw XMLError("The document cannot be changed while it is being loaded.");
        replaceInSegment(st, f.segment, ranges, changed);
        st.textChanged(match.key);
        return {};
    }
    return {};
}

void XMLSearch::StartReplaceAll(const std::string& with, const std::optional<XMLMatch>& through)
{
    m_impl->startReplaceAll(with, through);
}

std::optional<XMLMatch> XMLSearch::LastReplaced() const
{
    if (!m_impl->lastReplaced)
        return std::nullopt;
    return m_impl->toMatch(*m_impl->lastReplaced, 0, 0);
}

const std::string& XMLSearch::Pattern() const
{
    return m_impl->pattern;
}

const XMLSearchOptions& XMLSearch::Options() const
{
    return m_impl->options;
}

const XMLSearch::ReplaceAllResult& XMLSearch::Replaced() const
{
    return m_impl->replaced;
}

void XMLSearch::Stop()
{
    if (m_impl->job == Impl::Job::Replace && !m_impl->done)
        m_impl->forgetNames();
    m_impl->done = true;
    m_impl->endStep();
}

XMLSearch::ReplaceAllResult XMLSearch::ReplaceAll(const std::string& with,
                                                  const std::optional<XMLMatch>& through)
{
    StartReplaceAll(with, through);
    while (!Work(std::size_t(1) << 30)) {
    }
    return m_impl->replaced;
}

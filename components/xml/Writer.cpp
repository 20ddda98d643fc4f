// Writing: the original bytes of everything unchanged, fresh text only for what was edited.

#include "DocumentState.h"
#include "ItemWalk.h"
#include "NamespaceScope.h"

#include <expat.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

namespace xmldoc {
namespace {


// The four XML whitespace characters, compared with a code unit as the source's encoding reads it,
// so the same test works for one-byte and wider encodings.
bool isSpaceUnit(std::uint32_t u)
{
    return u == ' ' || u == '\t' || u == '\n' || u == '\r';
}

// Source offsets of one attribute as written. Copying [wsBegin, end) reproduces the attribute
// exactly, with its leading spacing and both quotes. quote holds the delimiter's unit value.
struct AttrSpan
{
    std::uint32_t wsBegin = 0; // whitespace before the attribute
    std::uint32_t nameBegin = 0;
    std::uint32_t nameEnd = 0;
    std::uint32_t valueBegin = 0; // after the opening quote
    std::uint32_t end = 0;        // after the closing quote
    std::uint32_t quote = '"';
};

// Offsets of a start tag's parts. startTag indexes attrs by an attribute's origPos. slash stays
// kNone when the tag ends in ">" alone.
struct TagLayout
{
    std::uint32_t nameEnd = 0;
    std::vector<AttrSpan> attrs;
    std::uint32_t tailBegin = 0; // whitespace before "/>" or ">"
    std::uint32_t slash = kNone; // the '/' of "/>"
    std::uint32_t end = 0;
};

// The layout of a start tag as written; the tag is known to be well-formed.
TagLayout scanStartTag(const Source& source, std::uint32_t begin, std::uint32_t len)
{
    const Encoding& enc = *source.encoding;
    const std::string_view bytes = source.bytes;
    const std::uint32_t u = enc.unit();
    const std::uint32_t end = begin + len;
    // Past the tag's end, at() reads '>'. The unconditional steps below can move pos beyond end,
    // and every later test then stops there instead of reading further.
    const auto at = [&](std::uint32_t p) { return p < end ? enc.unitAt(bytes, p) : '>'; };
    TagLayout layout;
    layout.end = end;
    // Starts one unit past begin, which skips '<'. The name runs to the first space, '/' or '>'.
    std::uint32_t pos = begin + u;
    while (pos < end && !isSpaceUnit(at(pos)) && at(pos) != '/' && at(pos) != '>')
        pos += u;
    layout.nameEnd = pos;
    // Each round skips spacing. A '/' or '>' after it means that spacing is the tail; anything
    // else starts an attribute. Example: "<a x='1' />" at 0 gives nameEnd 2 and an attribute with
    // wsBegin 2, nameBegin 3, nameEnd 4, quote '\'', valueBegin 6 and end 8, then tailBegin 8,
    // slash 9 and end 11.
    for (;;) {
        const std::uint32_t ws = pos;
        while (pos < end && isSpaceUnit(at(pos)))
            pos += u;
        if (pos >= end || at(pos) == '/' || at(pos) == '>') {
            layout.tailBegin = ws;
            if (pos < end && at(pos) == '/')
                layout.slash = pos;
            break;
        }
        AttrSpan a;
        a.wsBegin = ws;
        a.nameBegin = pos;
        while (pos < end && at(pos) != '=' && !isSpaceUnit(at(pos)))
            pos += u;
        a.nameEnd = pos;
        // Skips any spacing between the attribute name and its '='.
        while (pos < end && at(pos) != '=')
            pos += u;
        // Steps over the '='. The spacing after it is skipped next, so the quote is the next unit.
        pos += u;
        while (pos < end && isSpaceUnit(at(pos)))
            pos += u;
        a.quote = at(pos);
        pos += u;
        a.valueBegin = pos;
        while (pos < end && at(pos) != a.quote)
            pos += u;
        // Steps over the closing quote, so end lies just after it.
        pos += u;
        a.end = pos;
        layout.attrs.push_back(a);
    }
    return layout;
}

// Collects the output in m_out. With a descriptor it writes to the file in blocks. With fd -1
// everything stays in memory for result(). Unchanged source bytes are held back as one pending
// span, so adjacent ranges join before they are written or converted.
class Sink
{
public:
    Sink(const DocumentState& state, const Encoding& encoding, int fd, std::string what)
        : m_st(state)
        , m_enc(encoding)
        , m_fd(fd)
        , m_what(std::move(what))
    {}

    // The pending span is written first, or its bytes would be missing from the returned string.
    std::string& result()
    {
        flushSpan();
        return m_out;
    }

    // Writes the pending span and the buffer to the descriptor. writeDocument calls it last, since
    // bytes() only writes once the buffer has grown large.
    void flush()
    {
        flushSpan();
        writeAll(m_out.data(), m_out.size());
        m_out.clear();
    }

    void bytes(const char* p, std::size_t n)
    {
        // A held span goes out first, so the output keeps the order of the calls.
        if (m_spanEnd != kNone)
            flushSpan();
        // A block of 64 KiB or more skips the buffer: the buffer is written first, then the block
        // directly, which avoids copying it.
        if (m_fd >= 0 && n >= 65536) {
            flush();
            writeAll(p, n);
            return;
        }
        m_out.append(p, n);
        // Keeps the memory used at about 1 MiB when writing to a file.
        if (m_fd >= 0 && m_out.size() >= (std::size_t(1) << 20))
            flush();
    }

    // Unchanged bytes of a source. A range that carries on where the last one ended joins it:
    // an unchanged stretch of the file goes out as one span, however many nodes it holds.
    void raw(std::uint32_t src, std::uint32_t begin, std::uint32_t end)
    {
        // Empty ranges are dropped. They neither start a span nor break the current one.
        if (begin >= end)
            return;
        // Example: raw(0, 10, 20) followed by raw(0, 20, 35) holds the single span [10, 35).
        if (begin == m_spanEnd && src == m_spanSrc) {
            m_spanEnd = end;
            return;
        }
        // A gap or another source ends the current span. It is written, and the new range is held
        // in its place.
        flushSpan();
        m_spanSrc = src;
        m_spanBegin = begin;
        m_spanEnd = end;
    }

    void ascii(std::string_view text)
    {
        // With one-byte units, ASCII is already the output. Wider encodings get each character
        // widened by appendAscii.
        if (m_enc.unit() == 1) {
            bytes(text.data(), text.size());
        } else {
            std::string units;
            m_enc.appendAscii(units, text);
            bytes(units.data(), units.size());
        }
    }

    // Encodes a UTF-8 name code point by code point. forEach turns invalid bytes into U+FFFD
    // first.
    void name(std::string_view utf8)
    {
        std::string out;
        forEach(utf8, [&](char32_t cp) {
            if (!m_enc.append(out, cp))
                m_enc.append(out, '?'); // refused by validateForSave; XML() is UTF-8
        });
        bytes(out.data(), out.size());
    }

    // Character data: markup characters escaped, "\n" in the file's line-end style.
    void text(std::string_view utf8)
    {
        // A literal CR would be turned into a line feed by a parser's line-end handling, so it
        // goes out as a reference. "\n" becomes the document's lineEnd, for example "\r\n". Only
        // '&', '<' and '>' are otherwise replaced.
        escaped(utf8, [&](char32_t cp) -> std::string_view {
            switch (cp) {
            case '\r':
                return "&#13;";
            case '\n':
                return m_st.lineEnd;
            default:
                return markupReference(cp);
            }
        });
    }

    // An attribute value between quote characters; whitespace other than space as references,
    // so that attribute-value normalisation gives it back.
    void attrValue(std::string_view utf8, std::uint32_t quote)
    {
        // Tab, LF and CR as references survive attribute-value normalisation. Only the quote
        // matching the delimiter is escaped; the other returns "", which escaped() treats as no
        // replacement. So with quote '\'', the text say "hi" keeps its double quotes as they are.
        escaped(utf8, [&](char32_t cp) -> std::string_view {
            switch (cp) {
            case '\t':
                return "&#9;";
            case '\n':
                return "&#10;";
            case '\r':
                return "&#13;";
            case '"':
                return quote == '"' ? "&quot;" : "";
            case '\'':
                return quote == '\'' ? "&apos;" : "";
            default:
                return markupReference(cp);
            }
        });
    }

    // One CDATA section; "]]>" and characters the encoding cannot hold leave it briefly.
    void cdata(std::string_view utf8)
    {
        ascii("<![CDATA[");
        // Nothing precedes the content inside a freshly opened section, so no brackets are
        // pending.
        int brackets = 0;
        cdataContent(utf8, brackets);
        ascii("]]>");
    }

    // Text inside an open CDATA section, after `brackets` closing brackets (2: perhaps two);
    // brackets gets how many end it.
    void cdataContent(std::string_view utf8, int& brackets)
    {
        std::string out;
        forEach(utf8, [&](char32_t cp) {
            // A '>' after two ']' would end the section. It is closed after the brackets, and '>'
            // starts a new one. Example: "a]]>b" becomes "<![CDATA[a]]]]><![CDATA[>b]]>", which a
            // parser reads back as "a]]" and ">b".
            if (cp == '>' && brackets >= 2) {
                m_enc.appendAscii(out, "]]><![CDATA[>");
                brackets = 0;
                spill(out);
                return;
            }
            // Counts consecutive ']' only; any other character resets the count to 0.
            brackets = cp == ']' ? brackets + 1 : 0;
            if (cp == '\n') {
                m_enc.appendAscii(out, m_st.lineEnd);
            } else if (cp == '\r' || !m_enc.append(out, cp)) {
                m_enc.appendAscii(out, "]]>");
                charRef(out, cp);
                m_enc.appendAscii(out, "<![CDATA[");
                brackets = 0;
            }
            spill(out);
        });
        // The section itself stays open; the caller writes its "]]>".
        bytes(out.data(), out.size());
    }

private:
    // Writes the held span, converted when the source's encoding is another.
    void flushSpan()
    {
        if (m_spanEnd == kNone)
            return;
        const std::uint32_t src = m_spanSrc;
        const std::uint32_t begin = m_spanBegin;
        const std::uint32_t end = m_spanEnd;
        // Cleared before writing: bytes() calls flushSpan whenever a span is held, so leaving it
        // set here would recurse.
        m_spanEnd = kNone;
        const Source& source = m_st.sources[src];
        // In the same encoding the span is copied byte for byte.
        if (source.encoding->sameAs(m_enc)) {
            bytes(source.bytes.data() + begin, end - begin);
            return;
        }
        // The view ends at the span's end, so decoding never reads past it.
        const std::string_view view(source.bytes.data(), end);
        std::size_t pos = begin;
        std::string chunk;
        while (pos < end) {
            char32_t cp = 0;
            // A sequence the source encoding cannot decode costs one byte and is written as
            // U+FFFD.
            if (!source.encoding->next(view, pos, cp)) {
                ++pos;
                cp = 0xFFFD;
            }
            // Characters the output encoding cannot hold become hexadecimal references.
            if (!m_enc.append(chunk, cp))
                charRef(chunk, cp);
            // Converted text is handed on in blocks, so the chunk stays near 64 KiB.
            if (chunk.size() > 65536) {
                bytes(chunk.data(), chunk.size());
                chunk.clear();
            }
        }
        bytes(chunk.data(), chunk.size());
    }

    template<typename F>
    void forEach(std::string_view utf8, F&& f)
    {
        // Decodes UTF-8 one code point at a time. Each byte that does not start a valid sequence
        // is given as one U+FFFD.
        std::size_t pos = 0;
        while (pos < utf8.size()) {
            char32_t cp = 0;
            if (!decodeUtf8(utf8, pos, cp)) {
                ++pos;
                cp = 0xFFFD;
            }
            f(cp);
        }
    }

    // Replacements common to text and attribute values. An empty view means the character is
    // written as itself.
    static std::string_view markupReference(char32_t cp)
    {
        switch (cp) {
        case '&':
            return "&amp;";
        case '<':
            return "&lt;";
        case '>':
            return "&gt;";
        default:
            return {};
        }
    }

    // Writes utf8 with each character that escape() names replaced by that text (ASCII), and
    // characters the encoding cannot hold as character references.
    template<typename Escape>
    void escaped(std::string_view utf8, Escape&& escape)
    {
        std::string out;
        forEach(utf8, [&](char32_t cp) {
            // A non-empty replacement wins. An empty one falls through to encoding the character,
            // or to a reference when that fails.
            if (const std::string_view replacement = escape(cp); !replacement.empty())
                m_enc.appendAscii(out, replacement);
            else if (!m_enc.append(out, cp))
                charRef(out, cp);
            spill(out);
        });
        bytes(out.data(), out.size());
    }

    // Hands the local buffer on once it reaches 64 KiB, so long text is not copied whole.
    void spill(std::string& out)
    {
        if (out.size() >= 65536) {
            bytes(out.data(), out.size());
            out.clear();
        }
    }

    // Hexadecimal character reference in the output encoding, for example U+20AC gives "&#x20AC;".
    void charRef(std::string& out, char32_t cp)
    {
        char buffer[16];
        std::snprintf(buffer, sizeof buffer, "&#x%X;", static_cast<unsigned>(cp));
        m_enc.appendAscii(out, buffer);
    }

    // write() may take fewer bytes than asked, so the loop continues from where it stopped. EINTR
    // is retried. Any other error throws XMLError naming m_what with the system's message.
    void writeAll(const char* p, std::size_t n)
    {
        while (n > 0) {
            const ssize_t done = ::write(m_fd, p, n);
            if (done < 0) {
                if (errno == EINTR)
                    continue;
                throw XMLError("Cannot save \"" + m_what + "\": " + std::strerror(errno) + ".");
            }
            p += done;
            n -= static_cast<std::size_t>(done);
        }
    }

    const DocumentState& m_st;
    const Encoding& m_enc;
    int m_fd;
    std::string m_what;
    std::string m_out;
    // The unchanged bytes not written yet: [m_spanBegin, m_spanEnd) of sources[m_spanSrc].
    std::uint32_t m_spanSrc = kNone;
    std::uint32_t m_spanBegin = 0;
    // kNone here means no span is held. The pending-span checks test this field alone.
    std::uint32_t m_spanEnd = kNone;
};


// More than one item means at least one child element. With one item, there is content only when
// that segment is not empty. So an element whose only segment is empty can still be written as
// "<x/>".
bool hasContent(const DocumentState& st, std::uint32_t e)
{
    const Element& el = st.elements[e];
    if (el.itemCount > 1)
        return true;
    return el.itemCount == 1 && !segmentEmpty(st, st.segment(e, 0));
}

// Walks a subtree and writes each item through the Sink. Unchanged elements and segments go as raw
// source ranges; only edited ones get fresh text.
class TreeWriter
{
public:
    TreeWriter(const DocumentState& state, Sink& sink)
        : m_st(state)
        , m_sink(sink)
    {}

    void write(std::uint32_t root)
    {
        // An element is entered when its content and end tag are still to write: not when
        // startTag wrote it whole.
        ItemWalk<> walk(m_st);
        if (startTag(root))
            walk.enter(root);
        // Leave writes the end tag, and Child writes a start tag. A segment is written either as
        // part of an entity-reference run or on its own.
        for (ItemWalk<>::Step item; walk.next(item);) {
            if (item.kind == item.Leave) {
                endTag(item.item);
            } else if (item.kind == item.Child) {
                if (startTag(item.item))
                    walk.enter(item.item);
            } else if (const std::uint32_t last = entityRun(walk.element(), walk.position() - 1);
                       last != kNone) {
                const Element& el = m_st.elements[walk.element()];
                const Segment& first = m_st.segments[item.item];
                m_sink.raw(el.src, first.begin,
                           m_st.segments[m_st.items(walk.element())[last]].end);
                // Moves the walk past the run's last segment, so the elements and segments inside
                // it are not written a second time.
                walk.position() = last + 1;
            } else {
                segment(item.item);
            }
        }
    }

    // Elements that came from an entity reference are written as the reference, as long as
    // nothing between the tags around it changed: the item index of the run's last segment,
    // or kNone.
    std::uint32_t entityRun(std::uint32_t element, std::uint32_t first) const
    {
        const Element& el = m_st.elements[element];
        const std::uint32_t* items = m_st.items(element);
        if (el.src == kNoSource || !(m_st.segFlags[items[first]] & sgRunBegin))
            return kNone;
        for (std::uint32_t i = first; i < el.itemCount; i += 2) {
            const std::uint8_t flags = m_st.segFlags[items[i]];
            if (i > first && (flags & sgRunEnd))
                return i;
            if (i > first && !(flags & sgRunInner))
                return kNone;
            // A run segment that is the element's last item has no element after it, so it cannot
            // continue the run.
            if (i + 1 >= el.itemCount)
                return kNone;
            const Element& child = m_st.elements[items[i + 1]];
            if (child.src != kNoSource || (child.flags & elDirty))
                return kNone;
        }
        return kNone;
    }

private:
    // Writes the start tag; true when the content and end tag must follow.
    bool startTag(std::uint32_t e)
    {
        const Element& el = m_st.elements[e];
        // An unchanged element from a source is copied from its start tag through its end tag,
        // content included. It returns false, so the walk does not enter it.
        if (el.src != kNoSource && !(el.flags & elDirty)) {
            // Unchanged: the element as written, entity references and all.
            m_sink.raw(el.src, el.startBegin, el.endBegin + m_st.endLen(el));
            return false;
        }
        const bool content = hasContent(m_st, e);
        // An element with no source is written fresh, attributes in double quotes. It gets "/>"
        // when it has no content, and then no end tag follows.
        if (el.src == kNoSource) {
            m_sink.ascii("<");
            m_sink.name(m_st.nameOf(el));
            for (std::uint32_t i = 0, n = m_st.attrCount(e); i < n; ++i)
                freshAttr(m_st.attrs[el.attrBegin + i], '"');
            m_sink.ascii(content ? ">" : "/>");
            return content;
        }
        const bool empty = (el.flags & elEmptyTag) != 0;
        // A tag written as "<x/>" that now has content must be opened with ">" instead.
        const bool expand = empty && content;
        // With neither name nor attributes touched, the start tag is copied as written. Content
        // and an end tag follow unless it was an empty tag.
        if (!(el.flags & (elRenamed | elAttrsChanged)) && !expand) {
            m_sink.raw(el.src, el.startBegin, el.startBegin + m_st.startLen(el));
            return !empty;
        }
        const Source& source = m_st.sources[el.src];
        // The tag is scanned again to find its name, each attribute and its tail within the source
        // bytes.
        const TagLayout layout = scanStartTag(source, el.startBegin, m_st.startLen(el));
        m_sink.ascii("<");
        if (el.flags & elRenamed)
            m_sink.name(m_st.nameOf(el));
        else
            m_sink.raw(el.src, el.startBegin + source.encoding->unit(), layout.nameEnd);
        // Attributes added to a written tag take the quote style of its first written attribute,
        // or '"' when it had none.
        const std::uint32_t defaultQuote = layout.attrs.empty() ? '"' : layout.attrs.front().quote;
        for (std::uint32_t i = 0, n = m_st.attrCount(e); i < n; ++i) {
            const Attr& a = m_st.attrs[el.attrBegin + i];
            // Attributes from the source are found by origPos. Any without a valid origPos are
            // written fresh after the others' spacing.
            if (a.origPos >= 0 && static_cast<std::size_t>(a.origPos) < layout.attrs.size()) {
                const AttrSpan& span = layout.attrs[a.origPos];
                if (!a.changed && !a.renamed) {
                    m_sink.raw(el.src, span.wsBegin, span.end);
                    continue;
                }
                if (a.renamed) {
                    // The new name between the attribute's own spacing and its "=".
                    m_sink.raw(el.src, span.wsBegin, span.nameBegin);
                    m_sink.name(m_st.str(a.name));
                    // With a changed value, the copy stops at valueBegin, after '=', its spacing
                    // and the opening quote. A rename alone copies through the closing quote.
                    m_sink.raw(el.src, span.nameEnd, a.changed ? span.valueBegin : span.end);
                    if (!a.changed)
                        continue;
                } else {
                    m_sink.raw(el.src, span.wsBegin, span.valueBegin);
                }
                // A new value between the attribute's own spacing and quotes; the parts an edit
                // left alone as they were.
                const char q[2] = {static_cast<char>(span.quote), 0};
                // Kept pieces let the unchanged parts of an edited value, such as references, stay
                // as written. valuePiecesOf only gives them while they still match the value.
                if (const ValuePieces* kept = valuePiecesOf(m_st, e, a))
                    valuePieces(kept->pieces, span.quote);
                else
                    m_sink.attrValue(m_st.str(a.value), span.quote);
                m_sink.ascii(q);
                continue;
            }
            freshAttr(a, defaultQuote);
        }
        // The tail's spacing is kept and only "/>" is replaced, so "<x a=\"1\" />" opens as "<x
        // a=\"1\" >".
        if (expand) {
            m_sink.raw(el.src, layout.tailBegin, layout.slash);
            m_sink.ascii(">");
        } else {
            m_sink.raw(el.src, layout.tailBegin, layout.end);
        }
        // An empty tag with no content still ends in "/>", so nothing more is written for it.
        return content || !empty;
    }

    void freshAttr(const Attr& a, std::uint32_t quote)
    {
        // Any quote other than '\'' is written as '"'.
        const char q[2] = {static_cast<char>(quote == '\'' ? '\'' : '"'), 0};
        m_sink.ascii(" ");
        m_sink.name(m_st.str(a.name));
        m_sink.ascii("=");
        m_sink.ascii(q);
        m_sink.attrValue(m_st.str(a.value), static_cast<std::uint32_t>(q[0]));
        m_sink.ascii(q);
    }

    void endTag(std::uint32_t e)
    {
        const Element& el = m_st.elements[e];
        // A source element written with an end tag of its own. An expanded empty tag, or a fresh
        // element, gets a new "</name>" below.
        if (el.src != kNoSource && !(el.flags & elEmptyTag)) {
            const std::uint32_t end = el.endBegin + m_st.endLen(el);
            if (!(el.flags & elRenamed)) {
                m_sink.raw(el.src, el.endBegin, end);
                return;
            }
            // The new name, and whatever spacing followed the old one.
            const Source& source = m_st.sources[el.src];
            const Encoding& enc = *source.encoding;
            // Skips the two units of "</" and then the old name, which ends at spacing or '>'.
            std::uint32_t pos = el.endBegin + 2 * enc.unit();
            while (pos < end && !isSpaceUnit(enc.unitAt(source.bytes, pos))
                   && enc.unitAt(source.bytes, pos) != '>')
                pos += enc.unit();
            m_sink.ascii("</");
            m_sink.name(m_st.nameOf(el));
            m_sink.raw(el.src, pos, end);
            return;
        }
        m_sink.ascii("</");
        m_sink.name(m_st.nameOf(el));
        m_sink.ascii(">");
    }

    // Closing brackets a Raw piece that ends inside a CDATA section ends with (2: perhaps two).
    int trailingBrackets(const Piece& p) const
    {
        const Source& source = m_st.sources[p.src];
        const Encoding& enc = *source.encoding;
        // In a multibyte encoding a trailing byte cannot be read as a character, so two brackets
        // are assumed, the case that needs the section split.
        if (enc.kind == Encoding::MultiByte)
            return 2; // a byte after the first may look like ']'
        int n = 0;
        // Counts at most two ']' units back from the piece's end, never reading before its begin.
        // Example: a piece ending in "x]" gives 1.
        for (std::uint32_t at = p.end; n < 2 && at >= p.begin + enc.unit(); ++n) {
            at -= enc.unit();
            if (enc.unitAt(source.bytes, at) != ']')
                break;
        }
        return n;
    }

    // Pieces in order. Kept bytes may begin or end inside a CDATA section: the section is opened
    // or closed around them as needed, and new text between two parts of one section stays in it.
    void pieces(const std::vector<Piece>& list)
    {
        // inCData says whether the output now has an open section. open and close add markers only
        // when that state changes.
        bool inCData = false;
        int brackets = 0;
        const auto close = [&] {
            if (inCData)
                m_sink.ascii("]]>");
            inCData = false;
        };
        const auto open = [&] {
            if (!inCData)
                m_sink.ascii("<![CDATA[");
            inCData = true;
        };
        for (const Piece& p : list) {
            // Raw and Markup pieces hold offsets into their source, not into the arena.
            switch (p.kind) {
            case Piece::Raw:
                // Kept bytes that start inside a section need one open. Kept bytes that start
                // outside any section close whatever is open.
                if (p.flags & pfStartsInCData) {
                    if (inCData && brackets > 0)
                        m_sink.ascii("]]><![CDATA["); // "]" + "]>" must not close it
                    open();
                } else {
                    close();
                }
                m_sink.raw(p.src, p.begin, p.end);
                // The state is taken from where the piece ends, since its own bytes may close or
                // open sections.
                inCData = (p.flags & pfEndsInCData) != 0;
                brackets = inCData ? trailingBrackets(p) : 0;
                break;
            case Piece::Markup:
                close();
                m_sink.raw(p.src, p.begin, p.end);
                break;
            case Piece::Text:
                close();
                m_sink.text(m_st.str(Str{p.begin, p.end - p.begin}));
                break;
            // The bracket count carries over from earlier pieces, so "]]" in one piece followed by
            // ">" in the next is still split.
            case Piece::CData:
                open();
                m_sink.cdataContent(m_st.str(Str{p.begin, p.end - p.begin}), brackets);
                break;
            }
        }
        // After any list, no section is left open.
        close();
    }

    // An edited attribute value from its pieces: kept bytes as they were, new text escaped.
    void valuePieces(const std::vector<Piece>& list, std::uint32_t quote)
    {
        for (const Piece& p : list) {
            if (p.kind == Piece::Raw)
                m_sink.raw(p.src, p.begin, p.end);
            else if (p.kind == Piece::Text || p.kind == Piece::CData)
                m_sink.attrValue(m_st.str(Str{p.begin, p.end - p.begin}), quote);
        }
    }

    void segment(std::uint32_t s)
    {
        // Order: a piece list if the segment has one, then a raw source range if it has a source,
        // and otherwise its stored text as CDATA or as character data.
        if (const std::int32_t pieces = m_st.segPieces(s); pieces >= 0) {
            this->pieces(m_st.pieceLists[pieces]);
            return;
        }
        if (const std::uint32_t src = m_st.segSrc(s); src != kNone) {
            m_sink.raw(src, m_st.segments[s].begin, m_st.segments[s].end);
            return;
        }
        if (m_st.segFlags[s] & sgCData)
            m_sink.cdata(m_st.segmentText(s));
        else
            m_sink.text(m_st.segmentText(s));
    }

    const DocumentState& m_st;
    Sink& m_sink;
};
} // namespace

const ValuePieces* valuePiecesOf(const DocumentState& st, std::uint32_t element, const Attr& attr)
{
    // Pieces are used only for a changed attribute that came from the source and has an entry. The
    // entry's value must still have the same offset, length and hash as the current value, so a
    // later edit that replaced the value makes them unused.
    if (!attr.changed || attr.origPos < 0 || st.valuePieces.empty())
        return nullptr;
    const auto found = st.valuePieces.find(valuePiecesKey(element, attr.origPos));
    if (found == st.valuePieces.end())
        return nullptr;
    const ValuePieces& kept = found->second;
    const std::string_view value = st.str(attr.value);
    if (kept.value.off != attr.value.off || kept.value.len != attr.value.len
        || kept.hash != std::hash<std::string_view>()(value))
        return nullptr;
    return &kept;
}

std::pair<std::uint32_t, std::uint32_t> sourceValueBytes(const DocumentState& st,
                                                         std::uint32_t element,
                                                         std::int32_t origPos)
{
    const Element& el = st.elements[element];
    const Source& source = st.sources[el.src];
    const TagLayout layout = scanStartTag(source, el.startBegin, st.startLen(el));
    // at() throws std::out_of_range for an origPos beyond the tag's attributes.
    const AttrSpan& span = layout.attrs.at(static_cast<std::size_t>(origPos));
    // From just after the opening quote to the closing quote. Example: x='1' with valueBegin 6 and
    // end 8 in UTF-8 gives {6, 7}.
    return {span.valueBegin, span.end - source.encoding->unit()};
}
void writeDocument(const DocumentState& st, int fd, const std::string& what)
{
    Sink sink(st, *st.encoding, fd, what);
    // With a file, the prolog and epilog bytes are copied from source 0 around the tree. A new
    // document gets a declaration naming UTF-8 and line ends from lineEnd.
    if (st.hasFile) {
        sink.raw(0, 0, st.prologEnd);
    } else {
        sink.ascii("<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
        sink.ascii(st.lineEnd);
    }
    TreeWriter(st, sink).write(0);
    if (st.hasFile)
        sink.raw(0, st.epilogBegin, static_cast<std::uint32_t>(st.sources[0].bytes.size()));
    else
        sink.ascii(st.lineEnd);
    sink.flush();
}

std::string writeElement(const DocumentState& st, std::uint32_t element)
{
    // UTF-8 with descriptor -1, so the whole element stays in memory for result().
    Sink sink(st, *Encoding::utf8(), -1, std::string());
    TreeWriter(st, sink).write(element);
    return std::move(sink.result());
}

} // namespace xmldoc

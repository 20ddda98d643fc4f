/*
 * Reads XML content and attribute values straight from a source's bytes, and keeps those bytes as
 * pieces when the text they stand for is edited. ContentReader walks a byte range one atom at a
 * time: a run of plain characters, a reference, a line end, a CDATA open or close, or a comment or
 * PI. It turns each atom into UTF-8 text, counts that text's length, and after its first failure
 * reads nothing more. piecesText and markupOfPieces run it over a piece list to rebuild the text
 * or to list the comments and PIs, and piecesText marks each Raw piece it checked as verified.
 * splitAround, behind keepAround and keepAroundAll, needs that mark: it reads into any Raw piece
 * an edit cuts, keeps the bytes on each side, drops what the edit replaced and points the new text
 * into the arena copy.
 */
#include "KeptBytes.h"

#include <algorithm>
#include <cstring>

namespace xmldoc {

namespace {

// Nesting bound for named references inside replacement texts: expandNamed fails once depth
// reaches 64, so an entity that refers to itself ends in failure, not endless recursion.
constexpr int kMaxExpansionDepth = 64;
// Upper bounds on one run atom, so long plain text becomes several atoms; in UTF-8 next may stop a
// few bytes short of the byte bound so as not to end inside a character.
constexpr std::uint32_t kRunChars = 4096;     // characters in a run atom, other encodings
constexpr std::uint32_t kRunBytes = 1u << 16; // bytes in a run atom, UTF-8

// A UTF-8 continuation byte, 0x80 to 0xBF (top bits 10); runs and cuts must not start on one.
bool isContinuation(char c)
{
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Bytes cp takes in UTF-8, e.g. U+00E9 takes 2 and U+1F600 takes 4; text lengths are counted in
// these bytes whatever the source encoding.
std::size_t utf8Length(char32_t cp)
{
    return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
}

// The five predefined names, each standing for one ASCII character and needing no entity table.
bool predefined(std::string_view name, char& c)
{
    if (name == "amp")
        c = '&';
    else if (name == "lt")
        c = '<';
    else if (name == "gt")
        c = '>';
    else if (name == "quot")
        c = '"';
    else if (name == "apos")
        c = '\'';
    else
        return false;
    return true;
}

// Parses what follows "&#": decimal digits, or 'x' then hex digits in either case; only a
// lowercase 'x' selects hex. Empty digits, a lone 'x', any other character, a value above 0x10FFFF
// or a code point isXmlChar rejects all fail. E.g. "x41" gives 0x41 and "65" gives 65.
bool charReference(std::string_view digits, char32_t& cp)
{
    if (digits.empty())
        return false;
    unsigned base = 10;
    if (digits[0] == 'x') {
        base = 16;
        digits.remove_prefix(1);
        if (digits.empty())
            return false;
    }
    std::uint32_t value = 0;
    for (const char c : digits) {
        unsigned d = 0;
        if (c >= '0' && c <= '9')
            d = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = static_cast<unsigned>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = static_cast<unsigned>(c - 'A' + 10);
        else
            return false;
        value = value * base + d;
        // Checked after each digit, so value never exceeds 0x10FFFF * 16 + 15 and cannot wrap in
        // 32 bits.
        if (value > 0x10FFFF)
            return false;
    }
    cp = value;
    return isXmlChar(cp);
}

// The text a reference inside a replacement text stands for, read from r at i (its '&'); i
// moves past its ';'.
bool expandReference(const EntityValues* entities, std::string_view r, std::size_t& i,
                     std::string& out, int depth, bool attribute);

// Replacement text as content: characters, references, CDATA sections; comments and PIs add
// nothing; an element cannot be read back as text.
bool expandContent(const EntityValues* entities, std::string_view r, std::string& out, int depth)
{
    std::size_t i = 0;
    while (i < r.size()) {
        const char c = r[i];
        if (c == '&') {
            // Recursion goes through expandReference and expandNamed, which raise depth by one per
            // named entity.
            if (!expandReference(entities, r, i, out, depth, false))
                return false;
        } else if (c == '<') {
            // CDATA content is copied as it stands, with no reference expansion; an unclosed
            // section fails.
            if (r.substr(i, 9) == "<![CDATA[") {
                const std::size_t close = r.find("]]>", i + 9);
                if (close == std::string_view::npos)
                    return false;
                out.append(r.substr(i + 9, close - i - 9));
                i = close + 3;
            } else if (r.substr(i, 4) == "<!--") {
                const std::size_t close = r.find("-->", i + 4);
                if (close == std::string_view::npos)
                    return false;
                i = close + 3;
            } else if (r.substr(i, 2) == "<?") {
                const std::size_t close = r.find("?>", i + 2);
                if (close == std::string_view::npos)
                    return false;
                i = close + 2;
            } else {
                // Any other '<', such as an element's start tag, fails the expansion.
                return false;
            }
        } else if (c == '\r') {
            // A CR in a replacement text fails the expansion, and with it the reference.
            return false;
        } else {
            out += c;
            ++i;
        }
    }
    return true;
}

// Replacement text in an attribute value: whitespace characters become spaces.
bool expandAttribute(const EntityValues* entities, std::string_view r, std::string& out, int depth)
{
    std::size_t i = 0;
    while (i < r.size()) {
        const char c = r[i];
        if (c == '&') {
            if (!expandReference(entities, r, i, out, depth, true))
                return false;
        } else if (c == '<') {
            // Any '<' in an attribute value's replacement text fails.
            return false;
        } else {
            // Each such character becomes its own space, so "\r\n" gives two spaces here, while
            // ContentReader::next makes a CR LF pair in the source one space.
            out += (c == '\t' || c == '\n' || c == '\r') ? ' ' : c;
            ++i;
        }
    }
    return true;
}

bool expandNamed(const EntityValues* entities, std::string_view name, std::string& out, int depth,
                 bool attribute)
{
    char c = 0;
    // Predefined names are checked before the table and the depth bound, so they expand even when
    // entities is null.
    if (predefined(name, c)) {
        out += c;
        return true;
    }
    // A missing table, an unknown name or nesting 64 deep fails, and the caller then fails the
    // whole reference.
    if (!entities || depth >= kMaxExpansionDepth)
        return false;
    const auto found = entities->find(std::string(name));
    if (found == entities->end())
        return false;
    // The replacement text is read by the same rules as the text that referred to it, one level
    // deeper.
    return attribute ? expandAttribute(entities, found->second, out, depth + 1)
                     : expandContent(entities, found->second, out, depth + 1);
}

bool expandReference(const EntityValues* entities, std::string_view r, std::size_t& i,
                     std::string& out, int depth, bool attribute)
{
    // The name runs from after '&' to the first ';', e.g. "&amp;x" at i = 0 gives "amp" and leaves
    // i = 5; without a ';' it fails with i unmoved.
    const std::size_t semicolon = r.find(';', i);
    if (semicolon == std::string_view::npos)
        return false;
    const std::string_view name = r.substr(i + 1, semicolon - i - 1);
    i = semicolon + 1;
    // "&#...;" is a character reference written out as UTF-8; anything else is looked up by name.
    if (!name.empty() && name[0] == '#') {
        char32_t cp = 0;
        if (!charReference(name.substr(1), cp))
            return false;
        appendUtf8(out, cp);
        return true;
    }
    return expandNamed(entities, name, out, depth, attribute);
}

// Whether a Raw piece's bytes may end with "]]>".
bool mayCloseCData(const DocumentState& st, const Piece& p)
{
    // Plain pieces hold no markup, and a piece that ends inside CDATA did not end by closing it;
    // both answer false without reading bytes.
    if (p.flags & (pfPlain | pfEndsInCData))
        return false;
    const Source& source = st.sources[p.src];
    const unsigned unit = source.encoding->unit();
    // Compares code units, not bytes, so in a two-byte encoding the last six bytes are looked at;
    // a piece shorter than three units cannot end so.
    if (p.end - p.begin < 3 * unit)
        return false;
    const std::uint32_t at = p.end - 3 * unit;
    return source.encoding->unitAt(source.bytes, at) == ']'
           && source.encoding->unitAt(source.bytes, at + unit) == ']'
           && source.encoding->unitAt(source.bytes, at + 2 * unit) == '>';
}

} // namespace

// begin and end are byte offsets into source.bytes; inCData tells whether begin lies inside a
// CDATA section, and attributeValue selects attribute-value rules, which next checks before the
// CDATA state.
ContentReader::ContentReader(const Source& source, std::uint32_t begin, std::uint32_t end,
                             bool inCData, bool attributeValue)
    : m_source(source)
    , m_bytes(source.bytes)
    , m_unit(source.encoding->unit())
    , m_pos(begin)
    , m_end(end)
    , m_inCData(inCData)
    , m_attribute(attributeValue)
{}

// Whether the ASCII string occurs at pos, one code unit per character; it never matches past
// m_end.
bool ContentReader::at(std::uint32_t pos, std::string_view ascii) const
{
    const Encoding& enc = *m_source.encoding;
    for (const char c : ascii) {
        if (pos >= m_end || enc.unitAt(m_bytes, pos) != static_cast<unsigned char>(c))
            return false;
        pos += m_unit;
    }
    return true;
}

std::uint32_t ContentReader::find(std::uint32_t pos, std::string_view ascii) const
{
    // Character by character: in a multi-byte encoding a byte after the first may look like
    // markup.
    const Encoding& enc = *m_source.encoding;
    const std::string_view bytes = m_bytes.substr(0, m_end);
    while (pos < m_end) {
        if (at(pos, ascii))
            return pos;
        std::size_t next = pos;
        char32_t cp = 0;
        // A character that does not decode ends the search as if nothing were found, and next then
        // fails the reader.
        if (!enc.next(bytes, next, cp))
            return kNone;
        pos = static_cast<std::uint32_t>(next);
    }
    return kNone;
}

bool ContentReader::reference(ContentAtom& atom, std::string* text)
{
    const Encoding& enc = *m_source.encoding;
    const std::string_view bytes = m_bytes.substr(0, m_end);
    std::string name;
    // Starts one unit past the '&' and decodes the name up to ';'; reaching m_end first, a name
    // over 1024 bytes or an undecodable character fails the reader.
    std::size_t pos = m_pos + m_unit;
    for (;;) {
        if (pos >= m_end || name.size() > 1024) {
            m_failed = true;
            return false;
        }
        char32_t cp = 0;
        if (!enc.next(bytes, pos, cp)) {
            m_failed = true;
            return false;
        }
        if (cp == ';')
            break;
        appendUtf8(name, cp);
    }
    // The expansion is built even when text is null, since its length becomes the atom's textLen;
    // entity nesting is counted from 0 here.
    std::string expansion;
    bool ok = false;
    if (!name.empty() && name[0] == '#') {
        char32_t cp = 0;
        ok = charReference(std::string_view(name).substr(1), cp);
        if (ok)
            appendUtf8(expansion, cp);
    } else {
        ok = expandNamed(m_source.entities.get(), name, expansion, 0, m_attribute);
    }
    if (!ok) {
        m_failed = true;
        return false;
    }
    // The atom spans the reference's bytes through ';', while textLen is the expanded length, e.g.
    // "&lt;" is four units of source and one byte of text.
    m_pos = static_cast<std::uint32_t>(pos);
    atom.end = m_pos;
    atom.textLen = static_cast<std::uint32_t>(expansion.size());
    if (text)
        text->append(expansion);
    return true;
}

bool ContentReader::next(ContentAtom& atom, std::string* text)
{
    // After a failure every call returns false; a caller tells failure from the end by failed().
    if (m_failed || m_pos >= m_end)
        return false;
    const Encoding& enc = *m_source.encoding;
    // Reset, so fields a case leaves alone, such as markup and run, read false and textLen 0.
    atom = ContentAtom{};
    atom.begin = m_pos;
    const std::uint32_t u = enc.unitAt(m_bytes, m_pos);
    // Takes one line-end or whitespace unit, plus the LF of a CR LF pair, as one character of
    // text: "\r\n" gives an atom of two units with textLen 1, standing for '\n' in content or ' '
    // in an attribute. Only a CR pulls in a following LF.
    const auto lineEnd = [&](char stands) {
        m_pos += m_unit;
        if (u == '\r' && m_pos < m_end && enc.unitAt(m_bytes, m_pos) == '\n')
            m_pos += m_unit;
        atom.end = m_pos;
        atom.textLen = 1;
        if (text)
            *text += stands;
        return true;
    };
    // Attribute rules come first, so reading an attribute value never enters or leaves CDATA.
    if (m_attribute) {
        if (u == '&')
            return reference(atom, text);
        if (u == '\t' || u == '\n' || u == '\r')
            return lineEnd(' ');
        if (u == '<') {
            m_failed = true;
            return false;
        }
    } else if (m_inCData) {
        // The close of the section is an atom of no text; it only flips the CDATA state, which
        // callers watch through inCData().
        if (at(m_pos, "]]>")) {
            m_pos += 3 * m_unit;
            atom.end = m_pos;
            m_inCData = false;
            return true;
        }
        if (u == '\r')
            return lineEnd('\n');
    } else {
        if (u == '<') {
            // The open of a CDATA section is likewise an atom of no text.
            if (at(m_pos, "<![CDATA[")) {
                m_pos += 9 * m_unit;
                atom.end = m_pos;
                m_inCData = true;
                return true;
            }
            // A comment or PI becomes a markup atom of no text spanning through its close; an
            // unclosed one, or any other '<' such as a tag, fails the reader.
            std::uint32_t close = kNone;
            std::uint32_t closeLen = 0;
            if (at(m_pos, "<!--")) {
                close = find(m_pos + 4 * m_unit, "-->");
                closeLen = 3;
            } else if (at(m_pos, "<?")) {
                close = find(m_pos + 2 * m_unit, "?>");
                closeLen = 2;
            }
            if (close == kNone) {
                m_failed = true;
                return false;
            }
            m_pos = close + closeLen * m_unit;
            atom.end = m_pos;
            atom.markup = true;
            return true;
        }
        if (u == '&')
            return reference(atom, text);
        if (u == '\r')
            return lineEnd('\n');
    }
    // A run of characters that stand for themselves. Its first is taken whatever it is (a ']'
    // that does not close the CDATA section).
    atom.run = true;
    // In CDATA, '&' and '<' also stop a run; the next call then takes them as the first character
    // of a new run, since the CDATA branch only treats "]]>" and CR on their own.
    const auto stops = [&](std::uint32_t c) {
        if (c == '\r' || c == '&' || c == '<')
            return true;
        if (m_attribute)
            return c == '\t' || c == '\n';
        return m_inCData && c == ']';
    };
    if (enc.kind == Encoding::Utf8) {
        // UTF-8 text is the source bytes themselves, so the run is scanned byte by byte and its
        // textLen equals its byte length.
        std::uint32_t pos = m_pos + 1;
        const std::uint32_t limit = std::min(m_end, m_pos + kRunBytes);
        while (pos < limit && !stops(static_cast<unsigned char>(m_bytes[pos])))
            ++pos;
        // If the scan stopped inside a character, step back to its lead byte, but never before the
        // second byte, so the run keeps its first byte.
        while (pos < m_end && pos > m_pos + 1 && isContinuation(m_bytes[pos]))
            --pos;
        // Only when pos is still inside the first character: that character is then taken whole.
        while (pos < m_end && isContinuation(m_bytes[pos]))
            ++pos; // a run of one long character
        if (text)
            text->append(m_bytes.substr(m_pos, pos - m_pos));
        atom.textLen = pos - m_pos;
        m_pos = pos;
        atom.end = pos;
        return true;
    }
    // Other encodings decode character by character, and textLen counts the UTF-8 bytes of what
    // was decoded, e.g. a UTF-16 run "aé" spans four bytes with textLen 3.
    const std::string_view bytes = m_bytes.substr(0, m_end);
    std::uint32_t chars = 0;
    std::size_t pos = m_pos;
    while (pos < m_end && chars < kRunChars) {
        // stops looks at the first code unit of the next character; the first character is taken
        // whatever it is.
        if (chars > 0 && stops(enc.unitAt(m_bytes, pos)))
            break;
        char32_t cp = 0;
        // An undecodable character fails the reader even after characters were taken.
        if (!enc.next(bytes, pos, cp)) {
            m_failed = true;
            return false;
        }
        atom.textLen += static_cast<std::uint32_t>(utf8Length(cp));
        if (text)
            appendUtf8(*text, cp);
        ++chars;
    }
    m_pos = static_cast<std::uint32_t>(pos);
    atom.end = m_pos;
    return true;
}

// The byte position in a run atom where its text reaches textOffset. In UTF-8 the offset is a byte
// count; otherwise characters are decoded until their UTF-8 lengths add up, e.g. in the UTF-16 run
// "aé" offset 1 gives begin + 2 and offset 3 gives begin + 4. An offset inside a character's UTF-8
// bytes moves past that character.
std::uint32_t ContentReader::cutRun(const ContentAtom& atom, std::size_t textOffset) const
{
    const Encoding& enc = *m_source.encoding;
    if (enc.kind == Encoding::Utf8)
        return atom.begin + static_cast<std::uint32_t>(textOffset);
    const std::string_view bytes = m_bytes.substr(0, atom.end);
    std::size_t pos = atom.begin;
    std::size_t done = 0;
    while (done < textOffset && pos < atom.end) {
        char32_t cp = 0;
        if (!enc.next(bytes, pos, cp))
            break;
        done += utf8Length(cp);
    }
    return static_cast<std::uint32_t>(pos);
}

// Text and CData pieces are copied from the arena, Markup adds nothing, and a plain Raw piece is
// its source bytes as they stand. Any other Raw piece is read again from its CDATA start state;
// its text length and CDATA end state must match what it records, or the whole result is nullopt.
// Each piece that matches gets pfVerified, which splitAround needs before cutting into it; flags
// set before a failure stay.
std::optional<std::string> piecesText(const DocumentState& st, std::vector<Piece>& pieces,
                                      bool attributeValue)
{
    std::string text;
    for (Piece& p : pieces) {
        switch (p.kind) {
        case Piece::Text:
        case Piece::CData:
            text.append(st.arena, p.begin, p.end - p.begin);
            break;
        case Piece::Markup:
            break;
        case Piece::Raw: {
            const Source& source = st.sources[p.src];
            if (p.flags & pfPlain) {
                text.append(source.bytes, p.begin, p.end - p.begin);
                break;
            }
            const std::size_t start = text.size();
            ContentReader reader(source, p.begin, p.end, (p.flags & pfStartsInCData) != 0,
                                 attributeValue);
            ContentAtom atom;
            while (reader.next(atom, &text)) {
            }
            // An early stop shows as failed(); a length or end state that differs means the bytes
            // no longer read as the piece records.
            if (reader.failed() || text.size() - start != p.textLen
                || reader.inCData() != ((p.flags & pfEndsInCData) != 0))
                return std::nullopt;
            p.flags |= pfVerified;
            break;
        }
        }
    }
    return text;
}

// Appends each comment and PI to out with the text offset it sits at, counting text as piecesText
// does. Those inside a Raw piece are found by reading it with content rules and become Markup
// pieces of their own; a read that fails ends that piece's list with no error.
void markupOfPieces(const DocumentState& st, const std::vector<Piece>& pieces,
                    std::vector<std::pair<std::size_t, Piece>>& out)
{
    std::size_t offset = 0;
    for (const Piece& p : pieces) {
        switch (p.kind) {
        case Piece::Text:
        case Piece::CData:
            offset += p.end - p.begin;
            break;
        case Piece::Markup:
            out.emplace_back(offset, p);
            break;
        case Piece::Raw: {
            if (p.flags & pfPlain) {
                offset += p.textLen;
                break;
            }
            ContentReader reader(st.sources[p.src], p.begin, p.end,
                                 (p.flags & pfStartsInCData) != 0, false);
            ContentAtom atom;
            while (reader.next(atom)) {
                if (atom.markup)
                    out.emplace_back(offset,
                                     Piece{Piece::Markup, 0, p.src, atom.begin, atom.end, 0});
                offset += atom.textLen;
            }
            break;
        }
        }
    }
}

namespace {

// What one edit makes of pieces: those up to the end of the new text, those after it, and the
// old text offset where the latter start.
struct KeptParts
{
    // Pieces before the cut, then the new text piece, then the comments and PIs that sat in the
    // replaced part.
    std::vector<Piece> head;
    // Pieces from restAt on; their Text and CData are already pointed into the copy at shifted
    // offsets.
    std::vector<Piece> tail;
    // Never before the right end of the cut, and past it when an atom the cut fell inside is
    // replaced whole.
    std::size_t restAt = 0;
};

// Splits pieces around one edit of their text: old offsets [prefix, oldLen - suffix) become new
// text, and edit.copy holds the whole new text, newLen bytes at copy.off in the arena. Text and
// CData pieces are re-pointed into the copy by their text offsets, not by their old positions. Raw
// pieces on one side of the cut are kept whole, and one the cut falls in is read atom by atom.
// Returns nullopt when such a piece is neither verified nor plain, or fails to read.
std::optional<KeptParts> splitAround(const DocumentState& st, const std::vector<Piece>& before,
                                     const TextEdit& edit, bool attributeValue, bool wholeCData)
{
    // E.g. oldLen 10 with prefix 3 and suffix 4 replaces old text [3, 6).
    const std::size_t cutL = edit.prefix;
    const std::size_t cutR = edit.oldLen - edit.suffix;
    const std::size_t shift = edit.newLen - edit.oldLen; // modulo arithmetic: may be "negative"
    std::vector<Piece> prefix;
    std::vector<Piece> middle; // comments and PIs of the replaced part
    std::vector<Piece> suffix;
    std::size_t keptL = 0;            // text offset where the new text starts
    std::size_t restAt = edit.oldLen; // text offset where the kept end starts
    int phase = 0;                    // 0: before the edit, 1: in it, 2: after it

    const auto newText = [&](const Piece& p, std::size_t from, std::size_t to, std::size_t t,
                             std::size_t base) {
        // The part [from, to) of text piece p (at text offset t) in the new copy.
        Piece q = p;
        // base is 0 before the edit and shift after it, e.g. with shift -3 old offset 8 maps to
        // copy offset 5.
        q.begin = static_cast<std::uint32_t>(edit.copy.off + base + from);
        q.end = static_cast<std::uint32_t>(edit.copy.off + base + to);
        (void)t;
        return q;
    };
    // A Raw piece narrowed to bytes [begin, end) with text length len and the CDATA state at each
    // end; it keeps its plain and verified flags and the rest of p.
    const auto raw = [](const Piece& p, std::uint32_t begin, std::uint32_t end, std::size_t len,
                        bool startCD, bool endCD) {
        Piece q = p;
        q.begin = begin;
        q.end = end;
        q.textLen = static_cast<std::uint32_t>(len);
        q.flags = static_cast<std::uint8_t>((p.flags & (pfPlain | pfVerified))
                                            | (startCD ? pfStartsInCData : 0)
                                            | (endCD ? pfEndsInCData : 0));
        return q;
    };

    std::size_t t = 0;
    for (const Piece& p : before) {
        // Text length of each piece: Raw records it, Markup has none, Text and CData are their
        // arena bytes.
        const std::size_t len = p.kind == Piece::Raw      ? p.textLen
                                : p.kind == Piece::Markup ? 0
                                                          : p.end - p.begin;
        if (p.kind == Piece::Markup) {
            // A comment or PI at or before the left cut stays before the new text, one inside the
            // replaced part is kept and placed after it, and one from the right cut on goes to the
            // tail.
            if (phase == 0 && t <= cutL) {
                prefix.push_back(p);
            } else if (phase < 2 && t < cutR) {
                middle.push_back(p);
                phase = 1;
            } else {
                if (phase < 2)
                    restAt = t;
                phase = 2;
                suffix.push_back(p);
            }
            continue;
        }
        if (p.kind == Piece::Text || p.kind == Piece::CData) {
            const std::size_t end = t + len;
            if (phase == 0) {
                const std::size_t keep = std::min(end, cutL);
                // A piece of no text is kept only when it lies at or before the cut, such as an
                // empty CDATA section there.
                if (keep > t || (len == 0 && end <= cutL))
                    prefix.push_back(newText(p, t, keep, t, 0));
                // keptL ends at the cut, or at the end of the last text before it.
                keptL = keep;
                if (end > cutL)
                    phase = 1;
            }
            // The part after cutR of a Text or CData piece the cut falls in, or a whole piece past
            // the cut, goes to the tail at shifted copy offsets; the part inside the cut is
            // dropped.
            if (phase == 1 && end > cutR) {
                restAt = std::max(t, cutR);
                phase = 2;
                suffix.push_back(newText(p, restAt, end, t, shift));
            } else if (phase == 2) {
                suffix.push_back(newText(p, t, end, t, shift));
            }
            t = end;
            continue;
        }
        // Raw. One that ends at the cut is read through unless it surely does not end with the
        // close of a CDATA section, which the new text goes before.
        if (phase == 0 && (t + len < cutL || (t + len == cutL && !mayCloseCData(st, p)))) {
            prefix.push_back(p);
            keptL = t + len;
            t += len;
            continue;
        }
        // A Raw piece from the right cut on is kept whole, with its bytes and recorded length
        // unchanged.
        if (phase == 2 || (phase == 1 && t >= cutR)) {
            if (phase < 2)
                restAt = t;
            phase = 2;
            suffix.push_back(p);
            t += len;
            continue;
        }
        // Cutting into a Raw piece relies on its recorded textLen and CDATA flags, which only
        // pfVerified or pfPlain vouch for.
        if (!(p.flags & (pfVerified | pfPlain)))
            return std::nullopt;
        ContentReader reader(st.sources[p.src], p.begin, p.end, (p.flags & pfStartsInCData) != 0,
                             attributeValue);
        ContentAtom whole;
        // A plain piece is taken as one run atom instead of being read.
        if (p.flags & pfPlain) {
            whole.begin = p.begin;
            whole.end = p.end;
            whole.textLen = p.textLen;
            whole.run = true;
        }
        bool usedWhole = false;
        // openByte, openCD and openText mark where the part of this piece still to be emitted
        // begins: its byte, its CDATA state and its text offset.
        std::uint32_t openByte = p.begin;
        bool openCD = (p.flags & pfStartsInCData) != 0;
        std::size_t openText = t;
        bool inCD = openCD; // before the current atom
        std::size_t u = t;
        ContentAtom atom;
        for (;;) {
            if (p.flags & pfPlain) {
                if (usedWhole)
                    break;
                atom = whole;
                usedWhole = true;
            } else if (!reader.next(atom)) {
                break;
            }
            const std::size_t alen = atom.textLen;
            std::size_t a0 = u;
            std::uint32_t b0 = atom.begin;
            if (phase == 0) {
                // The close of a CDATA section right at the cut is not passed over: the cut falls
                // before it, so text put there lands inside the section and becomes CDATA.
                const bool closesCData = alen == 0 && !atom.markup && inCD
                                         && !((p.flags & pfPlain) ? inCD : reader.inCData());
                if ((alen == 0 && u <= cutL && !(closesCData && u == cutL))
                    || (alen > 0 && u + alen <= cutL)) {
                    u += alen;
                    inCD = (p.flags & pfPlain) ? inCD : reader.inCData();
                    continue;
                }
                // A run the left cut falls inside is split there. Any other atom the cut falls
                // inside, such as a reference, is replaced whole and keptL moves back to its
                // start, so the new text covers what it stood for; e.g. a reference for "xyz" at
                // text [0, 3) with cutL 1 gives keptL 0.
                if (atom.run && u < cutL) {
                    b0 = reader.cutRun(atom, cutL - u);
                    a0 = cutL;
                }
                // Nothing is emitted when the cut is at the piece's first byte.
                if (b0 > openByte)
                    prefix.push_back(raw(p, openByte, b0, a0 - openText, openCD, inCD));
                keptL = a0;
                phase = 1;
            }
            // The first atom at or after the right cut starts the tail, with the CDATA state
            // before it.
            if (a0 >= cutR) {
                restAt = a0;
                phase = 2;
                openByte = b0;
                openCD = inCD;
                openText = a0;
                break;
            }
            // A run straddling the right cut is split there; any other atom straddling it is taken
            // into the replaced part, so restAt passes cutR and the new text grows to cover it.
            if (atom.run && u + alen > cutR) {
                restAt = cutR;
                phase = 2;
                openByte = reader.cutRun(atom, cutR - u);
                openCD = inCD;
                openText = cutR;
                break;
            }
            // Comments and PIs inside the replaced part go after the new text, in their order.
            if (atom.markup)
                middle.push_back(Piece{Piece::Markup, 0, p.src, atom.begin, atom.end, 0});
            u += alen;
            inCD = (p.flags & pfPlain) ? inCD : reader.inCData();
        }
        if (reader.failed())
            return std::nullopt;
        if (phase == 0) { // not reached: a piece that ends before the cut is kept whole above
            prefix.push_back(p);
            keptL = t + len;
        } else if (phase == 2) {
            // The tail part keeps the piece's own end state, and its text length is what lies from
            // openText to the piece's end.
            suffix.push_back(raw(p, openByte, p.end, t + len - openText, openCD,
                                 (p.flags & pfEndsInCData) != 0));
        }
        t += len;
    }

    const auto endsInCData = [](const Piece& p) {
        return p.kind == Piece::CData || (p.kind == Piece::Raw && (p.flags & pfEndsInCData));
    };
    const auto startsInCData = [](const Piece& p) {
        return p.kind == Piece::CData || (p.kind == Piece::Raw && (p.flags & pfStartsInCData));
    };
    // The new text is CDATA when it follows text ending inside CDATA, when nothing precedes it and
    // what follows starts inside CDATA, or when nothing is left and the whole value was CDATA.
    const bool leftCD = !prefix.empty() && endsInCData(prefix.back());
    const bool rightCD = !suffix.empty() && startsInCData(suffix.front());
    const bool cdata = leftCD || (prefix.empty() && rightCD)
                       || (prefix.empty() && suffix.empty() && wholeCData);
    // Where restAt lands in the new text, e.g. oldLen 10, newLen 7 and restAt 6 give newEnd 3.
    const std::size_t newEnd = edit.newLen - (edit.oldLen - restAt);
    std::vector<Piece> out = std::move(prefix);
    // The new text piece is copy [keptL, newEnd); an empty one is added only to keep an empty
    // CDATA section that is all that remains.
    if (newEnd > keptL || (cdata && !leftCD && !rightCD && out.empty() && suffix.empty()))
        out.push_back(Piece{cdata ? Piece::CData : Piece::Text, 0, kNone,
                            static_cast<std::uint32_t>(edit.copy.off + keptL),
                            static_cast<std::uint32_t>(edit.copy.off + newEnd), 0});
    out.insert(out.end(), middle.begin(), middle.end());
    return KeptParts{std::move(out), std::move(suffix), restAt};
}

} // namespace

// One edit, with head and tail joined in order.
std::optional<std::vector<Piece>> keepAround(const DocumentState& st,
                                             const std::vector<Piece>& before, const TextEdit& edit,
                                             bool attributeValue, bool wholeCData)
{
    std::optional<KeptParts> parts = splitAround(st, before, edit, attributeValue, wholeCData);
    if (!parts)
        return std::nullopt;
    parts->head.insert(parts->head.end(), parts->tail.begin(), parts->tail.end());
    return std::move(parts->head);
}

// Applies ranges given in old text offsets, each with its new length, against the whole new text
// in copy; nullopt if any split fails. edit.prefix is ranges[j].begin - restOffset, so each range
// must begin no earlier than where the one before left the kept text.
std::optional<std::vector<Piece>> keepAroundAll(const DocumentState& st,
                                                const std::vector<Piece>& before,
                                                std::size_t oldLen,
                                                const std::vector<TextRange>& ranges, Str copy,
                                                bool attributeValue, bool wholeCData)
{
    // One range at a time, each over what the one before left after it: the pieces before a
    // range are final once it is done, and a large piece is read through once in all.
    std::vector<Piece> out;
    std::vector<Piece> rest = before;
    std::size_t restOffset = 0; // old text offset where rest starts
    std::size_t newOffset = 0;  // where that is in the new text
    std::size_t j = 0;
    while (j < ranges.size()) {
        std::size_t k = j;
        std::optional<KeptParts> parts;
        std::ptrdiff_t delta = 0;
        for (;;) {
            delta = 0;
            // delta is the change in text length of ranges j through k together.
            for (std::size_t i = j; i <= k; ++i)
                delta += static_cast<std::ptrdiff_t>(ranges[i].newLen)
                         - static_cast<std::ptrdiff_t>(ranges[i].end - ranges[i].begin);
            TextEdit edit;
            // The edit is over rest alone: its old length and prefix count from restOffset, while
            // suffix, counted from the end of the old text that rest shares, needs no shift.
            edit.oldLen = oldLen - restOffset;
            edit.newLen = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(edit.oldLen)
                                                   + delta);
            edit.prefix = ranges[j].begin - restOffset;
            edit.suffix = oldLen - ranges[k].end;
            edit.copy = Str{copy.off + static_cast<std::uint32_t>(newOffset),
                            static_cast<std::uint32_t>(edit.newLen)};
            // Tail Text and CData are placed counting only ranges up to k; the next round places
            // them again from their text offsets.
            parts = splitAround(st, rest, edit, attributeValue, wholeCData);
            if (!parts)
                return std::nullopt;
            // A reference the edit cut that reaches into the next range: the two are one.
            if (k + 1 < ranges.size() && restOffset + parts->restAt > ranges[k + 1].begin) {
                // E.g. with ranges [2, 3) and [4, 5), a reference over text [2, 5) gives restAt 5,
                // past 4, so both ranges are split again as one edit.
                ++k;
                continue;
            }
            break;
        }
        out.insert(out.end(), parts->head.begin(), parts->head.end());
        rest = std::move(parts->tail);
        // Where the kept text starts in the new text, e.g. newOffset 0, restAt 6 and delta -2 give
        // 4.
        newOffset += static_cast<std::size_t>(static_cast<std::ptrdiff_t>(parts->restAt) + delta);
        restOffset += parts->restAt;
        j = k + 1;
    }
    // What follows the last range is kept as the last round left it.
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

// True when every piece is Text or CData, as for an empty list: no piece refers to source bytes or
// markup.
bool onlyNewText(const std::vector<Piece>& pieces)
{
    return std::none_of(pieces.begin(), pieces.end(), [](const Piece& p) {
        return p.kind == Piece::Raw || p.kind == Piece::Markup;
    });
}

// Clamps an edit's common prefix and suffix so they do not overlap within the shorter of old and
// new text, then shortens each so it does not end or start inside a UTF-8 character of the new
// text. E.g. new text "aé" (61 C3 A9) with prefix 2 gives 1, and suffix 1 gives 0.
void toCharacterBoundaries(std::string_view text, std::size_t oldLen, std::size_t& prefix,
                           std::size_t& suffix)
{
    const std::size_t shorter = std::min(oldLen, text.size());
    prefix = std::min(prefix, shorter);
    suffix = std::min(suffix, shorter - prefix);
    while (prefix > 0 && prefix < text.size() && isContinuation(text[prefix]))
        --prefix;
    while (suffix > 0 && isContinuation(text[text.size() - suffix]))
        --suffix;
}

} // namespace xmldoc

/*
 * Converts between code points and the bytes of UTF-8, UTF-16 in either byte order, single-byte
 * tables and multi-byte tables, and checks the character classes of XML 1.0 names. An Encoding is
 * built by a factory and is then only read: next reads one character at pos and advances it,
 * append writes one and reports whether the encoding can hold it, and sameAs compares two
 * encodings by their tables. The fixed encodings are function-local statics. fromIconv probes
 * iconv byte by byte to fill the decode and encode tables, and caches each result, failures
 * included, under the upper-cased name behind a mutex.
 */
#include "Encoding.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iconv.h>
#include <map>
#include <mutex>

namespace xmldoc {

// Reads one UTF-8 character starting at pos, which must be below s.size(). On success pos moves
// past the character; on failure pos is left alone, but cp may hold a partial value. For C3 A9,
// extra is 1, cp starts as 0x03 and becomes 0x03 << 6 | 0x29 = 0xE9.
bool decodeUtf8(std::string_view s, std::size_t& pos, char32_t& cp)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char b0 = byte(pos);
    if (b0 < 0x80) {
        cp = b0;
        ++pos;
        return true;
    }
    int extra = 0;
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        extra = 1;
        cp = b0 & 0x1F;
        min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        extra = 2;
        cp = b0 & 0x0F;
        min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        extra = 3;
        cp = b0 & 0x07;
        min = 0x10000;
    } else {
        return false;
    }
    // Fewer than extra + 1 bytes remain from pos, so a truncated sequence fails before any byte
    // past the end is read.
    if (s.size() - pos <= static_cast<std::size_t>(extra))
        return false;
    for (int i = 1; i <= extra; ++i) {
        const unsigned char b = byte(pos + i);
        if ((b & 0xC0) != 0x80)
            return false;
        cp = (cp << 6) | (b & 0x3F);
    }
    // Rejects overlong forms (C0 80 gives 0, below min 0x80), values past U+10FFFF that an F4 to
    // F7 lead can build, and UTF-16 surrogate values.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return false;
    pos += extra + 1;
    return true;
}

// Steps over ASCII bytes directly and hands each other lead byte to decodeUtf8; an empty string is
// valid.
bool validUtf8(std::string_view s)
{
    std::size_t pos = 0;
    char32_t cp = 0;
    while (pos < s.size()) {
        if (static_cast<unsigned char>(s[pos]) < 0x80) {
            ++pos;
            continue;
        }
        if (!decodeUtf8(s, pos, cp))
            return false;
    }
    return true;
}

bool isXmlChar(char32_t cp)
{
    return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF)
           || (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

bool isNameStartChar(char32_t c)
{
    return c == ':' || (c >= 'A' && c <= 'Z') || c == '_' || (c >= 'a' && c <= 'z')
           || (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF)
           || (c >= 0x370 && c <= 0x37D) || (c >= 0x37F && c <= 0x1FFF)
           || (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F)
           || (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF)
           || (c >= 0xF900 && c <= 0xFDCF) || (c >= 0xFDF0 && c <= 0xFFFD)
           || (c >= 0x10000 && c <= 0xEFFFF);
}

bool isNameChar(char32_t c)
{
    return isNameStartChar(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7
           || (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

// Decodes each character and tracks whether it is the first and whether it follows the colon; both
// positions require a name start character. For a:b the result is true; :a, a:, a::b, a:1 and the
// empty string are false.
bool isQName(std::string_view s)
{
    std::size_t pos = 0;
    bool first = true;
    bool afterColon = false;
    int colons = 0;
    while (pos < s.size()) {
        char32_t cp = 0;
        if (!decodeUtf8(s, pos, cp))
            return false;
        if (cp == ':') {
            if (first || ++colons > 1)
                return false;
            afterColon = true;
            continue;
        }
        if ((first || afterColon) ? !isNameStartChar(cp) : !isNameChar(cp))
            return false;
        first = false;
        afterColon = false;
    }
    // Empty input leaves first true, and a trailing colon leaves afterColon true.
    return !first && !afterColon;
}

// %04X pads to at least four digits and widens as needed: 0x41 gives U+0041 and 0x1F600 gives
// U+1F600. The buffer holds U+ plus eight digits and the terminator.
std::string hexCodePoint(char32_t cp)
{
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "U+%04X", static_cast<unsigned>(cp));
    return buffer;
}

// UTF kinds match on kind alone. Single-byte encodings compare their byte tables. Multi-byte
// encodings also need the same sequence map object, because shared_ptr equality compares pointers.
bool Encoding::sameAs(const Encoding& other) const
{
    if (kind != other.kind)
        return false;
    if (kind == MultiByte)
        return decodeSequence == other.decodeSequence && decode == other.decode;
    return kind != SingleByte || decode == other.decode;
}

bool Encoding::append(std::string& out, char32_t cp) const
{
    switch (kind) {
    case Utf8:
        appendUtf8(out, cp);
        return true;
    case Utf16LE:
    case Utf16BE: {
        const auto put = [&](std::uint16_t u) {
            if (kind == Utf16LE) {
                out += static_cast<char>(u & 0xFF);
                out += static_cast<char>(u >> 8);
            } else {
                out += static_cast<char>(u >> 8);
                out += static_cast<char>(u & 0xFF);
            }
        };
        // A character past U+FFFF becomes a surrogate pair: for U+1F600, v is 0xF600, which gives
        // 0xD83D and then 0xDE00.
        if (cp >= 0x10000) {
            const char32_t v = cp - 0x10000;
            put(static_cast<std::uint16_t>(0xD800 + (v >> 10)));
            put(static_cast<std::uint16_t>(0xDC00 + (v & 0x3FF)));
        } else {
            put(static_cast<std::uint16_t>(cp));
        }
        return true;
    }
    case SingleByte: {
        const auto it = encode.find(cp);
        if (it == encode.end())
            return false;
        out += static_cast<char>(it->second);
        return true;
    }
    case MultiByte: {
        // A character that a single byte stands for is written as that byte before the sequence
        // table is tried.
        if (const auto single = encode.find(cp); single != encode.end()) {
            out += static_cast<char>(single->second);
            return true;
        }
        // The value packs the sequence big-endian, so 0xA4A1 writes A4 A1.
        const auto it = encodeSequence->find(cp);
        if (it == encodeSequence->end())
            return false;
        if (it->second > 0xFFFF) // three bytes: no lead byte is 0
            out += static_cast<char>(it->second >> 16);
        out += static_cast<char>((it->second >> 8) & 0xFF);
        out += static_cast<char>(it->second & 0xFF);
        return true;
    }
    }
    return false;
}

// Single-byte-unit encodings copy the text as it is. UTF-16 writes each byte as a code unit whose
// high byte is zero, with the low byte first for little-endian.
void Encoding::appendAscii(std::string& out, std::string_view ascii) const
{
    if (unit() == 1) {
        out.append(ascii);
        return;
    }
    for (char c : ascii) {
        if (kind == Utf16LE) {
            out += c;
            out += '\0';
        } else {
            out += '\0';
            out += c;
        }
    }
}

// Reads a code unit at pos, which must be below bytes.size(). For UTF-16 it returns 0xFFFFFFFF
// when fewer than two bytes remain, a value no real unit can have.
std::uint32_t Encoding::unitAt(std::string_view bytes, std::size_t pos) const
{
    if (unit() == 1)
        return static_cast<unsigned char>(bytes[pos]);
    if (pos + 1 >= bytes.size())
        return 0xFFFFFFFF;
    const auto a = static_cast<unsigned char>(bytes[pos]);
    const auto b = static_cast<unsigned char>(bytes[pos + 1]);
    return kind == Utf16LE ? (a | (b << 8)) : ((a << 8) | b);
}

// Reads one character at pos, which must be below bytes.size(), and advances pos past it; on
// failure pos is unchanged.
bool Encoding::next(std::string_view bytes, std::size_t& pos, char32_t& cp) const
{
    switch (kind) {
    case Utf8:
        return decodeUtf8(bytes, pos, cp);
    case SingleByte: {
        const std::int32_t v = decode[static_cast<unsigned char>(bytes[pos])];
        if (v < 0)
            return false;
        cp = static_cast<char32_t>(v);
        ++pos;
        return true;
    }
    case MultiByte: {
        const std::int32_t v = decode[static_cast<unsigned char>(bytes[pos])];
        if (v >= 0) {
            cp = static_cast<char32_t>(v);
            ++pos;
            return true;
        }
        // decode holds -n for the lead byte of an n-byte character and -1 for a byte that starts
        // none. A length that runs past the end fails before sequenceAt reads the bytes.
        const auto length = static_cast<std::size_t>(-v);
        if (v == -1 || bytes.size() - pos < length)
            return false;
        const int c = sequenceAt(bytes.data() + pos);
        if (c < 0)
            return false;
        cp = static_cast<char32_t>(c);
        pos += length;
        return true;
    }
    case Utf16LE:
    case Utf16BE: {
        const std::uint32_t u = unitAt(bytes, pos);
        if (u == 0xFFFFFFFF)
            return false;
        if (u >= 0xD800 && u <= 0xDBFF) {
            // A truncated pair gives 0xFFFFFFFF here, which fails the low-surrogate range check.
            const std::uint32_t low = unitAt(bytes, pos + 2);
            if (low < 0xDC00 || low > 0xDFFF)
                return false;
            cp = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
            pos += 4;
            return true;
        }
        // A low surrogate with no high surrogate before it is invalid.
        if (u >= 0xDC00 && u <= 0xDFFF)
            return false;
        cp = u;
        pos += 2;
        return true;
    }
    }
    return false;
}

std::shared_ptr<const Encoding> Encoding::utf8()
{
    // Built on the first call and shared afterwards; C++ runs this initialisation once, even
    // across threads.
    static const auto instance = [] {
        auto e = std::make_shared<Encoding>();
        e->kind = Utf8;
        e->name = "UTF-8";
        return e;
    }();
    return instance;
}

std::shared_ptr<const Encoding> Encoding::utf16(bool littleEndian)
{
    static const auto le = [] {
        auto e = std::make_shared<Encoding>();
        e->kind = Utf16LE;
        e->name = "UTF-16LE";
        return e;
    }();
    static const auto be = [] {
        auto e = std::make_shared<Encoding>();
        e->kind = Utf16BE;
        e->name = "UTF-16BE";
        return e;
    }();
    return littleEndian ? le : be;
}

// Builds a single-byte encoding from a byte-to-code-point map, in which a negative entry marks a
// byte that stands for no character.
std::shared_ptr<const Encoding> Encoding::singleByte(std::string name,
                                                     const std::array<std::int32_t, 256>& map)
{
    auto e = std::make_shared<Encoding>();
    e->kind = SingleByte;
    e->name = std::move(name);
    e->decode = map;
    // Going from 255 down, the lowest byte is written last, so it wins when several bytes stand
    // for one character. If 0x20 and 0xA0 both map to U+0020, append writes 0x20.
    for (int b = 255; b >= 0; --b) {
        if (map[b] >= 0)
            e->encode[static_cast<char32_t>(map[b])] = static_cast<std::uint8_t>(b);
    }
    return e;
}

std::shared_ptr<const Encoding> Encoding::latin1()
{
    static const auto instance = [] {
        std::array<std::int32_t, 256> map{};
        for (int b = 0; b < 256; ++b)
            map[b] = b;
        return singleByte("ISO-8859-1", map);
    }();
    return instance;
}

std::shared_ptr<const Encoding> Encoding::ascii()
{
    static const auto instance = [] {
        std::array<std::int32_t, 256> map{};
        for (int b = 0; b < 256; ++b)
            map[b] = b < 128 ? b : -1;
        return singleByte("US-ASCII", map);
    }();
    return instance;
}

// Builds the key from as many bytes as the lead byte's -n entry says, big-endian, so A4 A1 becomes
// 0xA4A1; the caller must make those bytes readable. A lead byte that starts no sequence, and an
// encoding without a sequence table, give -1.
int Encoding::sequenceAt(const char* s) const noexcept
{
    const std::int32_t length = -decode[static_cast<unsigned char>(s[0])];
    if (length < 2 || !decodeSequence)
        return -1;
    std::uint32_t key = 0;
    for (std::int32_t i = 0; i < length; ++i)
        key = (key << 8) | static_cast<unsigned char>(s[i]);
    const auto it = decodeSequence->find(key);
    return it == decodeSequence->end() ? -1 : static_cast<int>(it->second);
}

namespace {

// Owns one iconv descriptor. ok is false when iconv_open failed and returned (iconv_t)-1, and only
// an opened descriptor is closed.
struct IconvHandle
{
    iconv_t cd;
    bool ok() const { return cd != reinterpret_cast<iconv_t>(-1); }
    ~IconvHandle()
    {
        if (ok())
            iconv_close(cd);
    }
};

// What iconv makes of a few bytes on their own.
struct Reading
{
    enum What { Char, Incomplete, Invalid, NotOneChar };
    What what;
    char32_t cp = 0;
};

// Converts n bytes, at most four, to UTF-32LE on their own. EINVAL means the bytes are the valid
// start of a longer sequence, and any other failure means they are invalid. A success counts as
// one character only if it produces exactly four output bytes.
Reading readBytes(iconv_t cd, const unsigned char* bytes, std::size_t n)
{
    // Resets the descriptor's shift state, so an earlier probe cannot change how these bytes read.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char in[4] = {};
    std::memcpy(in, bytes, n);
    char* inPtr = in;
    std::size_t inLeft = n;
    unsigned char out[16];
    char* outPtr = reinterpret_cast<char*>(out);
    std::size_t outLeft = sizeof out;
    if (iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft) == static_cast<std::size_t>(-1))
        return {errno == EINVAL ? Reading::Incomplete : Reading::Invalid};
    if (sizeof out - outLeft != 4)
        return {Reading::NotOneChar}; // a shift sequence, or several characters
    // The four output bytes are read back as a little-endian 32-bit code point.
    return {Reading::Char, static_cast<char32_t>(out[0] | (out[1] << 8) | (out[2] << 16)
                                                 | (static_cast<std::uint32_t>(out[3]) << 24))};
}

// The bytes iconv writes for cp; empty when it cannot.
std::string writeChar(iconv_t cd, char32_t cp)
{
    // Resets the shift state as readBytes does, then converts cp given as UTF-32LE bytes.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char in[4] = {static_cast<char>(cp & 0xFF), static_cast<char>((cp >> 8) & 0xFF),
                  static_cast<char>((cp >> 16) & 0xFF), static_cast<char>(cp >> 24)};
    char* inPtr = in;
    std::size_t inLeft = sizeof in;
    char out[16];
    char* outPtr = out;
    std::size_t outLeft = sizeof out;
    if (iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft) == static_cast<std::size_t>(-1))
        return {};
    return std::string(out, sizeof out - outLeft);
}

// The tables of an encoding iconv knows, found by reading every byte, and every sequence a
// lead byte starts; nullptr and the reason when this component cannot read it byte-exactly.
std::shared_ptr<Encoding> readIconvTables(const std::string& name, std::string& whyNot)
{
    // The reader converts from the encoding to UTF-32LE. When iconv does not know the name, this
    // returns nullptr and leaves whyNot untouched.
    const IconvHandle reader{iconv_open("UTF-32LE", name.c_str())};
    if (!reader.ok())
        return nullptr;
    auto e = std::make_shared<Encoding>();
    e->kind = Encoding::SingleByte;
    e->name = name;
    auto sequences = std::make_shared<std::unordered_map<std::uint32_t, char32_t>>();
    bool notOneChar = false, mixedLengths = false, tooLong = false, markupInside = false,
         wideSingle = false;
    // For each lead byte, a byte that is a character alone goes into decode. A byte that iconv
    // calls incomplete is extended by every second byte, and where it is still incomplete, by
    // every third. A three-byte result that is still incomplete counts as a four-byte character.
    for (int lead = 0; lead < 256; ++lead) {
        unsigned char seq[3] = {static_cast<unsigned char>(lead), 0, 0};
        const Reading alone = readBytes(reader.cd, seq, 1);
        e->decode[lead] = -1;
        if (alone.what == Reading::Char) {
            wideSingle = wideSingle || alone.cp > 0xFFFF; // expat's byte map is 16-bit
            e->decode[lead] = static_cast<std::int32_t>(alone.cp);
            continue;
        }
        notOneChar = notOneChar || alone.what == Reading::NotOneChar;
        if (alone.what != Reading::Incomplete)
            continue;
        int length = 0;
        // Notes an n-byte character found for this lead. A lead that completes to both 2 and 3
        // bytes sets mixedLengths, and any trailing byte below 0x40, which covers <, &, > and both
        // quotes, sets markupInside.
        const auto found = [&](int n, char32_t cp) {
            mixedLengths = mixedLengths || (length && length != n);
            length = n;
            if (n > 3)
                return;
            markupInside = markupInside || seq[1] < 0x40 || (n == 3 && seq[2] < 0x40);
            (*sequences)[n == 2 ? (seq[0] << 8 | seq[1]) : (seq[0] << 16 | seq[1] << 8 | seq[2])]
                = cp;
        };
        for (int second = 0; second < 256; ++second) {
            seq[1] = static_cast<unsigned char>(second);
            const Reading two = readBytes(reader.cd, seq, 2);
            notOneChar = notOneChar || two.what == Reading::NotOneChar;
            if (two.what == Reading::Char)
                found(2, two.cp);
            if (two.what != Reading::Incomplete)
                continue;
            for (int third = 0; third < 256; ++third) {
                seq[2] = static_cast<unsigned char>(third);
                const Reading three = readBytes(reader.cd, seq, 3);
                notOneChar = notOneChar || three.what == Reading::NotOneChar;
                if (three.what == Reading::Char)
                    found(3, three.cp);
                else if (three.what == Reading::Incomplete)
                    found(4, 0);
            }
        }
        // These three conditions rule the encoding out whatever the remaining bytes read as, so
        // probing stops. markupInside and wideSingle still let the loop finish.
        tooLong = tooLong || length > 3;
        if (notOneChar || mixedLengths || tooLong)
            break;
        // A lead that is incomplete alone but that no byte completes stays -1; a lead whose
        // sequences all take two bytes gets -2.
        if (length) {
            e->decode[lead] = -length;
            e->kind = Encoding::MultiByte;
        }
    }
    if (notOneChar)
        whyNot = "its bytes do not stand for one character at a time (it shifts between "
                 "character sets, or combines characters)";
    else if (mixedLengths)
        whyNot = "the first byte of a character does not tell how many bytes it takes";
    else if (tooLong)
        whyNot = "its characters take more than three bytes";
    else if (markupInside)
        whyNot = "bytes of markup such as \"<\" can occur inside its characters";
    else if (wideSingle)
        whyNot = "a single byte stands for a character beyond U+FFFF";
    if (!whyNot.empty())
        return nullptr;

    // The lowest byte wins on duplicates, as in singleByte.
    for (int b = 255; b >= 0; --b) {
        if (e->decode[b] >= 0)
            e->encode[static_cast<char32_t>(e->decode[b])] = static_cast<std::uint8_t>(b);
    }
    if (e->kind == Encoding::SingleByte)
        return e;
    // Each character is written as iconv writes it, where that reads back as the character;
    // else as the lowest of its sequences.
    auto writes = std::make_shared<std::unordered_map<char32_t, std::uint32_t>>();
    // Keeps, for each character, the lowest key among the sequences that decode to it. emplace
    // leaves an existing entry in place, and only a lower key replaces it.
    for (const auto& [key, cp] : *sequences) {
        const auto [it, added] = writes->emplace(cp, key);
        if (!added && key < it->second)
            it->second = key;
    }
    // The writer converts UTF-32LE to the encoding; if it cannot be opened, the lowest sequences
    // stay.
    const IconvHandle writer{iconv_open(name.c_str(), "UTF-32LE")};
    if (writer.ok()) {
        for (auto& [cp, key] : *writes) {
            const std::string bytes = writeChar(writer.cd, cp);
            // Only a two- or three-byte output can be a sequence key, so an empty result (a failed
            // write) or a single byte is skipped.
            if (bytes.size() < 2 || bytes.size() > 3)
                continue;
            std::uint32_t preferred = 0;
            for (char c : bytes)
                preferred = (preferred << 8) | static_cast<unsigned char>(c);
            // iconv's own output is used only when the sequence table reads it back as the same
            // character.
            const auto back = sequences->find(preferred);
            if (back != sequences->end() && back->second == cp)
                key = preferred;
        }
    }
    e->decodeSequence = std::move(sequences);
    e->encodeSequence = std::move(writes);
    return e;
}

// Upper-cases ASCII letters only, so utf-8 and UTF-8 share one cache key while all other bytes
// stay as given.
std::string upperCase(std::string s)
{
    for (char& c : s) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 32);
    }
    return s;
}

} // namespace

std::shared_ptr<const Encoding> Encoding::fromIconv(const std::string& name, std::string& whyNot)
{
    // Reading a multi-byte encoding's tables takes tens of thousands of iconv calls: once per
    // name and process. Spellings of one encoding share the sequence tables, so sameAs holds.
    struct Known
    {
        std::shared_ptr<const Encoding> encoding;
        std::string whyNot;
    };
    static std::mutex mutex;
    static std::map<std::string, Known> known;
    // The lock is held for the whole read, so a second caller, for this name or another, waits
    // until the tables are made.
    const std::lock_guard<std::mutex> lock(mutex);
    const std::string key = upperCase(name);
    if (const auto it = known.find(key); it != known.end()) {
        whyNot = it->second.whyNot;
        const std::shared_ptr<const Encoding>& e = it->second.encoding;
        // A cached failure returns nullptr with its reason. A cached success under the same
        // spelling returns the shared object.
        if (!e || e->name == name)
            return e;
        // Another spelling of a known name gets a copy that carries the caller's name; the copy
        // keeps the same sequence map pointers.
        auto renamed = std::make_shared<Encoding>(*e);
        renamed->name = name;
        return renamed;
    }
    std::shared_ptr<Encoding> e = readIconvTables(name, whyNot);
    // When a name is new to the cache and its multi-byte tables read the same as a known
    // encoding's, it takes that encoding's maps. sameAs then holds across names that differ by
    // more than letter case.
    if (e && e->kind == MultiByte) {
        for (const auto& [other, entry] : known) {
            const Encoding* same = entry.encoding.get();
            if (same && same->kind == MultiByte && same->decode == e->decode
                && *same->decodeSequence == *e->decodeSequence) {
                e->decodeSequence = same->decodeSequence;
                e->encodeSequence = same->encodeSequence;
                break;
            }
        }
    }
    // Failures are cached too, so iconv is probed at most once for each upper-cased name.
    known.emplace(key, Known{e, whyNot});
    return e;
}

} // namespace xmldoc

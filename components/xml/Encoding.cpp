#include "Encoding.h"

#include <cerrno>
#include <cstdio>
#include <iconv.h>

namespace xmldoc {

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
    if (s.size() - pos <= static_cast<std::size_t>(extra))
        return false;
    for (int i = 1; i <= extra; ++i) {
        const unsigned char b = byte(pos + i);
        if ((b & 0xC0) != 0x80)
            return false;
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return false;
    pos += extra + 1;
    return true;
}

void appendUtf8(std::string& out, char32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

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
    return !first && !afterColon;
}

std::string hexCodePoint(char32_t cp)
{
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "U+%04X", static_cast<unsigned>(cp));
    return buffer;
}

bool Encoding::sameAs(const Encoding& other) const
{
    return kind == other.kind && (kind != SingleByte || decode == other.decode);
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
    }
    return false;
}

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
    case Utf16LE:
    case Utf16BE: {
        const std::uint32_t u = unitAt(bytes, pos);
        if (u == 0xFFFFFFFF)
            return false;
        if (u >= 0xD800 && u <= 0xDBFF) {
            const std::uint32_t low = unitAt(bytes, pos + 2);
            if (low < 0xDC00 || low > 0xDFFF)
                return false;
            cp = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
            pos += 4;
            return true;
        }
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

std::shared_ptr<const Encoding> Encoding::singleByte(std::string name,
                                                     const std::array<std::int32_t, 256>& map)
{
    auto e = std::make_shared<Encoding>();
    e->kind = SingleByte;
    e->name = std::move(name);
    e->decode = map;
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

MapResult singleByteMap(const std::string& name, std::array<std::int32_t, 256>& map)
{
    iconv_t cd = iconv_open("UTF-32LE", name.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1))
        return MapResult::Unknown;
    MapResult result = MapResult::Ok;
    for (int b = 0; b < 256 && result == MapResult::Ok; ++b) {
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        char in = static_cast<char>(b);
        char* inPtr = &in;
        std::size_t inLeft = 1;
        unsigned char out[16];
        char* outPtr = reinterpret_cast<char*>(out);
        std::size_t outLeft = sizeof out;
        const std::size_t n = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
        const std::size_t produced = sizeof out - outLeft;
        if (n == static_cast<std::size_t>(-1)) {
            if (errno == EINVAL)
                result = MapResult::MultiByte; // a lead byte: not a single-byte encoding
            else
                map[b] = -1;
            continue;
        }
        if (produced != 4) {
            result = MapResult::MultiByte; // shift sequences or several characters per byte
            continue;
        }
        map[b] = static_cast<std::int32_t>(out[0] | (out[1] << 8) | (out[2] << 16)
                                           | (static_cast<std::uint32_t>(out[3]) << 24));
    }
    iconv_close(cd);
    return result;
}

} // namespace xmldoc

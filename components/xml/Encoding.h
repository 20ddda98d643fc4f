#pragma once

// Character encodings of the files the component reads and writes, and the character classes
// of XML 1.0.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace xmldoc {

struct Encoding
{
    enum Kind { Utf8, Utf16LE, Utf16BE, SingleByte };
    Kind kind = Utf8;
    std::string name;
    // SingleByte: the code point of every byte, -1 where the byte is not a character.
    std::array<std::int32_t, 256> decode{};
    std::unordered_map<char32_t, std::uint8_t> encode;

    unsigned unit() const { return kind == Utf16LE || kind == Utf16BE ? 2 : 1; }
    bool sameAs(const Encoding& other) const;
    // Appends cp; false when the encoding cannot hold it (nothing appended).
    bool append(std::string& out, char32_t cp) const;
    // Appends ASCII text (markup), which every supported encoding can hold.
    void appendAscii(std::string& out, std::string_view ascii) const;
    // Reads one character at pos; false at an invalid sequence.
    bool next(std::string_view bytes, std::size_t& pos, char32_t& cp) const;
    // The code unit at a byte offset (the byte itself for 8-bit encodings).
    std::uint32_t unitAt(std::string_view bytes, std::size_t pos) const;

    static std::shared_ptr<const Encoding> utf8();
    static std::shared_ptr<const Encoding> utf16(bool littleEndian);
    static std::shared_ptr<const Encoding> latin1();
    static std::shared_ptr<const Encoding> ascii();
    static std::shared_ptr<const Encoding> singleByte(std::string name,
                                                      const std::array<std::int32_t, 256>& map);
};

enum class MapResult { Ok, Unknown, MultiByte };
// The byte map of a single-byte encoding as iconv knows it.
MapResult singleByteMap(const std::string& name, std::array<std::int32_t, 256>& map);

bool decodeUtf8(std::string_view s, std::size_t& pos, char32_t& cp);
void appendUtf8(std::string& out, char32_t cp);
bool validUtf8(std::string_view s);

bool isXmlChar(char32_t cp);
bool isNameStartChar(char32_t cp);
bool isNameChar(char32_t cp);
// A Name of XML 1.0 that is also a QName of the namespaces recommendation (at most one colon,
// neither first nor last, and a name start character after it).
bool isQName(std::string_view utf8);

std::string hexCodePoint(char32_t cp); // "U+00E9"

} // namespace xmldoc

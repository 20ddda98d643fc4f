#pragma once

// Character encodings of the files the component reads and writes, and the character classes
// of XML 1.0.

#include "Utf8.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace xmldoc {

struct Encoding
{
    enum Kind { Utf8, Utf16LE, Utf16BE, SingleByte, MultiByte };
    Kind kind = Utf8;
    std::string name;
    // SingleByte and MultiByte: for every byte, the code point of the character it is alone,
    // -1 where it starts no character, or -n where it starts a character of n bytes (MultiByte).
    // This is the byte map expat takes for an encoding it does not know itself.
    std::array<std::int32_t, 256> decode{};
    std::unordered_map<char32_t, std::uint8_t> encode;
    // MultiByte: the characters of two and three bytes, keyed by their bytes read as one
    // big-endian number, and the bytes iconv writes for each. Shared by every spelling of the
    // encoding's name.
    std::shared_ptr<const std::unordered_map<std::uint32_t, char32_t>> decodeSequence;
    std::shared_ptr<const std::unordered_map<char32_t, std::uint32_t>> encodeSequence;

    unsigned unit() const { return kind == Utf16LE || kind == Utf16BE ? 2 : 1; }
    // Holds every character.
    bool unicode() const { return kind == Utf8 || kind == Utf16LE || kind == Utf16BE; }
    bool sameAs(const Encoding& other) const;
    // Appends cp; false when the encoding cannot hold it (nothing appended).
    bool append(std::string& out, char32_t cp) const;
    // Appends ASCII text (markup), which every supported encoding can hold.
    void appendAscii(std::string& out, std::string_view ascii) const;
    // Reads one character at pos; false at an invalid sequence.
    bool next(std::string_view bytes, std::size_t& pos, char32_t& cp) const;
    // The code unit at a byte offset (the byte itself for 8-bit encodings).
    std::uint32_t unitAt(std::string_view bytes, std::size_t pos) const;
    // MultiByte: the character whose bytes start at s (as many as its first byte says), or -1.
    int sequenceAt(const char* s) const noexcept;

    static std::shared_ptr<const Encoding> utf8();
    static std::shared_ptr<const Encoding> utf16(bool littleEndian);
    static std::shared_ptr<const Encoding> latin1();
    static std::shared_ptr<const Encoding> ascii();
    static std::shared_ptr<const Encoding> singleByte(std::string name,
                                                      const std::array<std::int32_t, 256>& map);
    // An encoding iconv knows, read through tables made from iconv: single-byte ones, and
    // multi-byte ones whose characters take two or three bytes, the first byte telling how
    // many, with no byte below 0x40 after the first (so a markup byte is always markup).
    // nullptr for any other, with the reason in whyNot (empty when iconv does not know it).
    static std::shared_ptr<const Encoding> fromIconv(const std::string& name, std::string& whyNot);
};

bool decodeUtf8(std::string_view s, std::size_t& pos, char32_t& cp);
using unicode::appendUtf8;
bool validUtf8(std::string_view s);

bool isXmlChar(char32_t cp);
bool isNameStartChar(char32_t cp);
bool isNameChar(char32_t cp);
// A Name of XML 1.0 that is also a QName of the namespaces recommendation (at most one colon,
// neither first nor last, and a name start character after it).
bool isQName(std::string_view utf8);

std::string hexCodePoint(char32_t cp); // "U+00E9"

} // namespace xmldoc

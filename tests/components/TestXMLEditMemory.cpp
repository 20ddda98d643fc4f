// Typing rewrites a whole text or value at every keystroke; the document must not keep every
// earlier version of it.

#include "XMLDocument.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

namespace {

// Resident memory of this process in bytes.
long long residentBytes()
{
    long long pages = 0, resident = 0;
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f)
        return -1;
    const int n = std::fscanf(f, "%lld %lld", &pages, &resident);
    std::fclose(f);
    return n == 2 ? resident * 4096 : -1;
}

struct Typing : ::testing::Test
{
    std::filesystem::path file = std::filesystem::temp_directory_path()
                                 / ("edit-memory-" + std::to_string(::getpid()) + ".xml");
    void TearDown() override { std::filesystem::remove(file); }
};

} // namespace

TEST_F(Typing, KeystrokesInABigTextDoNotAccumulate)
{
    const std::string big(1 << 20, 'x');
    std::ofstream(file) << "<r a=\"v\"><b>" << big << "</b></r>";
    XMLDocument doc = XMLDocument::Create();
    doc.LoadFile(file.string());
    XMLDocument b = doc.Children().Item(1);
    const XMLKey key = KeyFromText(b.TextKey(0));

    std::string text = doc.GetText(key);
    const long long before = residentBytes();
    ASSERT_GT(before, 0);
    // One field at a time, as a user types into one box and then another.
    for (int i = 0; i < 300; ++i) {
        text += 'y';
        doc.SetText(key, text);
    }
    for (int i = 0; i < 300; ++i)
        doc.SetPropertyValue(1, text.substr(0, 1000 * std::size_t(i)));
    // Appended, not "b" + std::to_string(...): GCC 12 at -O3 takes that for an overlapping copy.
    for (int i = 0; i < 300; ++i)
        b.SetName(std::string("b").append(std::to_string(i % 10)));
    const long long grown = residentBytes() - before;
    // Keeping each version would hold 300 MB; one or two live copies are a few MB.
    EXPECT_LT(grown, 64ll << 20) << "resident memory grew by " << grown << " bytes";

    EXPECT_EQ(doc.GetText(key), text);
    EXPECT_EQ(doc.Properties().Item(1).Value(), text.substr(0, 299000));
    EXPECT_EQ(b.Name(), "b9");
    doc.SaveFile(file.string());
    XMLDocument again = XMLDocument::Create();
    again.LoadFile(file.string());
    EXPECT_EQ(again.GetText(KeyFromText(again.Children().Item(1).TextKey(0))), text);
}

TEST_F(Typing, EditsOfTwoFieldsInTurnKeepBothValues)
{
    std::ofstream(file) << "<r><a>one</a><b>two</b></r>";
    XMLDocument doc = XMLDocument::Create();
    doc.LoadFile(file.string());
    const XMLKey a = KeyFromText(doc.Children().Item(1).TextKey(0));
    const XMLKey b = KeyFromText(doc.Children().Item(2).TextKey(0));
    doc.SetText(a, "one1");
    doc.SetText(a, "one12");
    doc.SetText(b, "two1");
    doc.SetText(a, "one123");
    doc.SetText(b, "two12");
    EXPECT_EQ(doc.GetText(a), "one123");
    EXPECT_EQ(doc.GetText(b), "two12");
}

namespace {

struct TypedText
{
    const char* name;
    std::u16string typed; // as a text box holds it
    std::string stored;   // what the document then holds
    bool reload;          // what SetText answers
};

// Sizes that straddle the blocks the new text is compared and stored in.
std::u16string repeated(char16_t c, std::size_t n, std::u16string tail)
{
    return std::u16string(n, c) + tail;
}

// ASCII runs of 0 to 99 characters, each ended by another kind of character: the runs are
// converted many characters at a time, and each length ends a different way within a step.
std::pair<std::u16string, std::string> AsciiRuns()
{
    const std::pair<std::u16string, std::string> enders[] = {
        {u"\u00E9", "\xC3\xA9"},
        {u"\r", "\n"},
        {u"\r\n", "\n"},
        {u"\u20AC", "\xE2\x82\xAC"},
        {u"\U0001F600", "\xF0\x9F\x98\x80"},
        {u"\x7F", "\x7F"},
    };
    std::pair<std::u16string, std::string> texts;
    for (std::size_t n = 0; n < 100; ++n) {
        for (std::size_t i = 0; i < n; ++i) {
            texts.first += static_cast<char16_t>(u'!' + (i * 7 + n) % 90);
            texts.second += static_cast<char>('!' + (i * 7 + n) % 90);
        }
        const auto& [typed, stored] = enders[n % std::size(enders)];
        texts.first += typed;
        texts.second += stored;
    }
    return texts;
}

const TypedText kTypedTexts[] = {
    {"Ascii", u"plain <&> text", "plain <&> text", false},
    {"NonAscii", u"caf\u00E9 \u20AC \U0001F600 \u2028",
     "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xE2\x80\xA8", false},
    {"LineEnds", u"a\r\nb\rc\nd\r", "a\nb\nc\nd\n", true},
    {"UnpairedSurrogates", std::u16string(u"x") + char16_t(0xD800) + u"y" + char16_t(0xDC00),
     "x?y?", false},
    {"CrLfAcrossBlocks", repeated(u'a', 16383, u"\r\nz"), std::string(16383, 'a') + "\nz", true},
    {"PairAcrossBlocks", repeated(u'a', 16381, u"\U0001F600z"),
     std::string(16381, 'a') + "\xF0\x9F\x98\x80z", false},
    {"AsciiRunsOfEveryLength", AsciiRuns().first, AsciiRuns().second, true},
    {"Long", repeated(u'\u00E9', 40000, u"end"),
     [] {
         std::string s;
         for (int i = 0; i < 40000; ++i)
             s += "\xC3\xA9";
         return s + "end";
     }(),
     false},
};

void PrintTo(const TypedText& c, std::ostream* out)
{
    *out << c.name;
}

class TypedTexts : public Typing, public ::testing::WithParamInterface<TypedText>
{};

} // namespace

// The UTF-16 text of a box is stored exactly as its UTF-8 conversion would be, with the same
// answer, in every state the old text can be in: in the file, typed before, typed over.
TEST_P(TypedTexts, StoreAsTheirUtf8Would)
{
    const TypedText& c = GetParam();
    std::ofstream(file) << "<r><a>old text</a><b>x</b></r>";
    XMLDocument doc = XMLDocument::Create();
    doc.LoadFile(file.string());
    const XMLKey a = KeyFromText(doc.Children().Item(1).TextKey(0));
    const XMLKey b = KeyFromText(doc.Children().Item(2).TextKey(0));

    EXPECT_EQ(doc.SetText(a, c.typed), c.reload); // old text in the file
    EXPECT_EQ(doc.GetText(a), c.stored);
    EXPECT_EQ(doc.SetText(a, c.typed), c.reload); // the same again, over its own slot
    EXPECT_EQ(doc.GetText(a), c.stored);
    EXPECT_FALSE(doc.SetText(a, u"short")); // shorter, over its own slot
    EXPECT_EQ(doc.GetText(a), "short");
    EXPECT_EQ(doc.SetText(a, c.typed), c.reload); // longer, over its own slot
    doc.SetText(b, "y");                          // a's slot is no longer the last one
    EXPECT_EQ(doc.SetText(a, c.typed), c.reload);
    EXPECT_EQ(doc.GetText(a), c.stored);
    EXPECT_EQ(doc.GetText(b), "y");

    doc.SaveFile(file.string());
    XMLDocument again = XMLDocument::Create();
    again.LoadFile(file.string());
    EXPECT_EQ(again.GetText(KeyFromText(again.Children().Item(1).TextKey(0))), c.stored);
}

INSTANTIATE_TEST_SUITE_P(Texts, TypedTexts, ::testing::ValuesIn(kTypedTexts),
                         [](const auto& param) { return std::string(param.param.name); });

// Text typed back to what the file holds changes nothing that is saved, and a text shortened
// in its own slot does not keep the longer one's bytes.
TEST_F(Typing, TypingBackAndShorteningKeepTheBytesRight)
{
    const std::string original = "<r>\n  <a>one &#38; two</a>\n</r>\n";
    std::ofstream(file) << original;
    XMLDocument doc = XMLDocument::Create();
    doc.LoadFile(file.string());
    const XMLKey a = KeyFromText(doc.Children().Item(1).TextKey(0));
    const auto saved = [&] {
        doc.SaveFile(file.string());
        std::ifstream in(file);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    };
    EXPECT_FALSE(doc.SetText(a, u"one & two"));
    EXPECT_EQ(saved(), original);
    doc.SetText(a, u"one & two!");
    doc.SetText(a, u"one & two!!");
    doc.SetText(a, u"one");
    EXPECT_EQ(doc.GetText(a), "one");
    EXPECT_EQ(saved(), "<r>\n  <a>one</a>\n</r>\n");
}

namespace {

// One keystroke's result: the loaded text of field a with count characters at at replaced by
// put, typed into a or (toB) into b instead.
struct Typed
{
    std::size_t at;
    std::size_t count;
    std::u16string put;
    bool toB = false;
};

constexpr std::size_t kEnd = std::size_t(-1);
const Typed kBack{0, 0, u""};

struct TypingRoute
{
    const char* name;
    std::vector<Typed> keystrokes;
    bool crLf = false; // the text starts with a line end written "\r\n" in the file
};

void PrintTo(const TypingRoute& c, std::ostream* out)
{
    *out << c.name;
}

// Changes at the end, the start, the middle, across the blocks a text is converted in, among
// characters that are not ASCII, in another field between, and taken back by other routes.
const TypingRoute kTypingRoutes[] = {
    {"NeverChanged", {kBack}},
    {"EndTakenBack", {{kEnd, 0, u"!"}, kBack}},
    {"StartTakenBack", {{0, 0, u"!"}, kBack}},
    {"MiddleTakenBack", {{100, 0, u"!"}, kBack}},
    {"AcrossBlocksTakenBack", {{16383, 1, u"??"}, kBack}},
    {"AmongNonAsciiTakenBack", {{30001, 0, u"\u00E9"}, kBack}},
    {"ReplacedAndBack", {{100, 1, u"X"}, kBack}},
    {"ReplacedTwice", {{100, 1, u"X"}, {100, 1, u"Y"}}},
    {"TwoStepsBack", {{kEnd, 0, u"!"}, {kEnd, 0, u"!!"}, {kEnd, 0, u"!"}, kBack}},
    {"ShortenedAndBack", {{50, kEnd, u""}, kBack}},
    {"LastCharacterGone", {{kEnd, 0, u"!"}, {20010, kEnd, u""}}},
    {"OneCharacterOff", {{kEnd, 0, u"!"}, {40005, 1, u"\u00EA"}}},
    {"BackThenOnAgain", {{kEnd, 0, u"!"}, kBack, {kEnd, 0, u"?"}}},
    {"BackOnAgainAndBack", {{kEnd, 0, u"!"}, kBack, {kEnd, 0, u"?"}, kBack}},
    {"OtherFieldBetween", {{kEnd, 0, u"!"}, {0, 0, u"b", true}, kBack}},
    {"OtherFieldThenTypedOn",
     {{kEnd, 0, u"!"}, {0, 0, u"b", true}, {kEnd, 0, u"!!"}, {kEnd, 0, u"!"}, kBack}},
    {"OtherFieldThenSameLength", {{100, 1, u"X"}, {0, 0, u"b", true}, {100, 1, u"Y"}, kBack}},
    {"OtherFieldThenTheStartOfTheFormer",
     {{40000, 1, u"\u00EA!"}, {0, 0, u"b", true}, {40000, 1, u"\u00EA"}}},
    {"LineEndOfTheFileTakenBack", {{kEnd, 0, u"!"}, kBack}, true},
    {"LineEndOfTheFileTypedOver", {{kEnd, 0, u"!"}, {0, 1, u"\n\n"}}, true},
};

// Characters below U+0800 only.
std::string Utf8(const std::u16string& text)
{
    std::string out;
    for (const char16_t c : text) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

class TypingRoutes : public Typing, public ::testing::WithParamInterface<TypingRoute>
{};

} // namespace

// Whatever the route, the document holds exactly what was typed, and a text typed back to the
// one loaded is written as it was loaded (its character reference kept), any other fresh.
TEST_P(TypingRoutes, EndWhereTheTextWasTypedBackTo)
{
    // Longer than a block, with characters that are not ASCII after the first block, and with
    // bytes a fresh writing would not give: a character reference, or "\r\n" where the file's
    // lines end in "\n".
    const bool crLf = GetParam().crLf;
    const std::string asWritten = (crLf ? "\r\n" : "") + std::string(20000, 'p')
                                  + (crLf ? "q" : "&#38;");
    std::u16string loaded16 = crLf ? u"\n" : u"";
    loaded16 += std::u16string(20000, u'p') + (crLf ? u'q' : u'&');
    std::string loaded = Utf8(loaded16), rest;
    for (int i = 0; i < 10000; ++i) {
        loaded16 += u"s\u00E9";
        rest += "s\xC3\xA9";
    }
    loaded += rest;
    std::ofstream(file, std::ios::binary)
        << "<?xml version=\"1.0\"?>\n<r><a>" << asWritten << rest << "</a><b>x</b></r>";
    XMLDocument doc = XMLDocument::Create();
    doc.LoadFile(file.string());
    const XMLKey a = KeyFromText(doc.Children().Item(1).TextKey(0));
    const XMLKey b = KeyFromText(doc.Children().Item(2).TextKey(0));
    ASSERT_EQ(doc.GetText(a), loaded);

    std::u16string inA = loaded16, inB = u"x";
    for (const Typed& key : GetParam().keystrokes) {
        std::u16string& typed = key.toB ? inB : inA;
        typed = key.toB ? u"x" : loaded16;
        const std::size_t at = std::min(key.at, typed.size());
        typed.replace(at, key.count, key.put);
        EXPECT_FALSE(doc.SetText(key.toB ? b : a, std::u16string_view(typed)));
        ASSERT_EQ(doc.GetText(a), Utf8(inA));
        ASSERT_EQ(doc.GetText(b), Utf8(inB));
    }

    doc.SaveFile(file.string());
    std::ifstream in(file, std::ios::binary);
    const std::string saved((std::istreambuf_iterator<char>(in)), {});
    const std::size_t begin = saved.find("<a>") + 3;
    const std::string savedA = saved.substr(begin, saved.find("</a>") - begin);
    EXPECT_EQ(savedA == asWritten + rest, inA == loaded16);
    XMLDocument again = XMLDocument::Create();
    again.LoadFile(file.string());
    EXPECT_EQ(again.GetText(KeyFromText(again.Children().Item(1).TextKey(0))), doc.GetText(a));
}

INSTANTIATE_TEST_SUITE_P(Routes, TypingRoutes, ::testing::ValuesIn(kTypingRoutes),
                         [](const auto& param) { return std::string(param.param.name); });

// An edit of a text or attribute value writes only what changed: the parts before and after the
// edited range keep their original bytes (references, CDATA sections, comments, PIs, line ends,
// the file's encoding).

#include "XMLDocument.h"
#include "XmlTestSupport.h"

#include <gtest/gtest.h>

#include <random>

using namespace xmltest;

namespace {

// co expands to "ACME Sons", and nest to "[ACME Sons]" through co; the cases below rely on both.
const std::string kDoctype = "<!DOCTYPE r [<!ENTITY co \"ACME Sons\"><!ENTITY nest \"[&co;]\">]>";

// Loads content, runs the edit, saves to out.xml and returns the saved bytes. out.xml is left in
// place for the reload checks.
std::string savedAfter(TempDir& dir, const std::string& content,
                       const std::function<void(XMLDocument&)>& edit)
{
    const std::string in = dir.file("in.xml");
    const std::string out = dir.file("out.xml");
    writeFile(in, content);
    XMLDocument doc = XMLDocument::Create();
    doc.LoadFile(in);
    edit(doc);
    doc.SaveFile(out);
    return readFile(out);
}

XMLKey firstTextKey(const XMLDocument& doc)
{
    // TextKey(0) returns the key as text, which is parsed here into an XMLKey.
    return static_cast<XMLKey>(std::stoll(doc.TextKey(0)));
}

TEST(KeptBytes, EditsWriteOnlyTheChangedCharacters)
{
    struct Case
    {
        const char* what;
        std::string body; // inside <r>...</r>
        std::string newText;
        std::string expectedBody;
    };
    // As loaded, the text reads "Hello ACME Sons world© <raw & stuff> end", and each case's
    // newText is compared with that.
    const std::string mixed = "Hello &co; world&#169; <![CDATA[<raw & stuff>]]> end";
    // For "a comment in the replaced part", the text "abcdef" becomes "aXf": "a" and "f" are kept
    // and "bcde" is replaced. The comment and PI, which hold no text, follow the new "X".
    const std::vector<Case> cases = {
        {"appended at the end", mixed, "Hello ACME Sons world\xC2\xA9 <raw & stuff> end!",
         mixed + "!"},
        {"inserted at the start", mixed, "*Hello ACME Sons world\xC2\xA9 <raw & stuff> end",
         "*" + mixed},
        {"typed inside the CDATA section", mixed,
         "Hello ACME Sons world\xC2\xA9 <raw && stuff> end",
         "Hello &co; world&#169; <![CDATA[<raw && stuff>]]> end"},
        {"typed at the end of a CDATA section stays in it", "<![CDATA[ab]]>", "abc",
         "<![CDATA[abc]]>"},
        {"an entity reference edited is written out", "a&co;b", "aACME-Sonsb", "aACME-Sonsb"},
        {"a comment in the replaced part follows the new text", "ab<!--c-->cd<?p x?>ef", "aXf",
         "aX<!--c--><?p x?>f"},
        {"CRLF line ends around the edit stay", "a\r\nb\r\nc", "a\nB\nc", "a\r\nB\r\nc"},
        {"new markup characters are escaped", "x&amp;y", "x&<y", "x&amp;&lt;y"},
        {"a new ']]>' inside a section does not close it", "<![CDATA[ab]]>", "a]]>b",
         "<![CDATA[a]]]]><![CDATA[>b]]>"},
        {"a nested entity keeps its reference", "&nest;|&nest;", "[ACME Sons]![ACME Sons]",
         "&nest;!&nest;"},
        {"everything deleted from a section leaves it empty", "<![CDATA[ab]]>", "", "<![CDATA[]]>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string head = "<?xml version=\"1.0\"?>\n" + kDoctype + "\n<r>";
        const std::string saved = savedAfter(dir, head + c.body + "</r>\n", [&](XMLDocument& doc) {
            doc.SetText(firstTextKey(doc), c.newText);
        });
        // Bytes outside the changed characters, the DOCTYPE included, must be identical.
        EXPECT_EQ(saved, head + c.expectedBody + "</r>\n");
        XMLDocument again = XMLDocument::Create();
        again.LoadFile(dir.file("out.xml"));
        EXPECT_EQ(again.GetText(firstTextKey(again)), c.newText);
    }
}

TEST(KeptBytes, ValueEditsWriteOnlyTheChangedCharacters)
{
    struct Case
    {
        const char* what;
        std::string value; // between the quotes
        std::string newValue;
        std::string expected;
    };
    // In "whitespace characters as written stay", the tab and CRLF read as spaces, so the value is
    // "a b c". Inserting "!" after "b" must leave the tab and CRLF bytes as written.
    const std::vector<Case> cases = {
        {"references before and after stay", "a&amp;b&#10;c&co;d", "a&b\nXcACME Sonsd",
         "a&amp;b&#10;Xc&co;d"},
        {"whitespace characters as written stay", "a\tb\r\nc", "a b! c", "a\tb!\r\nc"},
        {"a new quote is escaped", "x&quot;y", "x\"\"y", "x&quot;&quot;y"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string saved = savedAfter(
            dir, kDoctype + "<r v=\"" + c.value + "\" w='1'/>", [&](XMLDocument& doc) {
                // Makes sure each case really changes the value. A failure here returns from the
                // lambda only, and the save still runs.
                ASSERT_NE(doc.Properties().Item(1).Value(), c.newValue);
                doc.SetPropertyValue(1, c.newValue);
            });
        // The untouched single-quoted w='1' must come out as written.
        EXPECT_EQ(saved, kDoctype + "<r v=\"" + c.expected + "\" w='1'/>");
        XMLDocument again = XMLDocument::Create();
        again.LoadFile(dir.file("out.xml"));
        EXPECT_EQ(again.Properties().Item(1).Value(), c.newValue);
    }
}

TEST(KeptBytes, LegacyEncodingBytesStayAroundAnEdit)
{
    TempDir dir;
    const std::string utf8 = "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?><r a=\"\xE3\x82\xBD"
                             "\xE8\xA1\xA8x\">\xE3\x82\xBD\xE8\xA1\xA8&#x20AC;tail</r>";
    const std::string sjis = convert(utf8, "SHIFT_JIS");
    const std::string saved = savedAfter(dir, sjis, [&](XMLDocument& doc) {
        doc.SetText(firstTextKey(doc), "\xE3\x82\xBD\xE8\xA1\xA8\xE2\x82\xAC\xE3\x82\xBDtail");
        doc.SetPropertyValue(1, "\xE3\x82\xBD\xE8\xA1\xA8yx");
    });
    // The reference &#x20AC; before the edited part is kept as a reference, not re-encoded.
    EXPECT_EQ(saved,
              convert("<?xml version=\"1.0\" encoding=\"Shift_JIS\"?><r a=\"\xE3\x82\xBD"
                      "\xE8\xA1\xA8yx\">\xE3\x82\xBD\xE8\xA1\xA8&#x20AC;\xE3\x82\xBDtail</r>",
                      "SHIFT_JIS"));
}

// --- The oracle ----------------------------------------------------------------------------------

// One stretch of generated content: its bytes in UTF-8 (converted with the whole file) and the
// text it stands for.
struct Atom
{
    // UTF-8 bytes as written in the file. This is converted with the rest of the file, so byte
    // counts are taken before conversion.
    std::string bytes;
    // What the parser yields for these bytes; markers, comments and PIs yield "".
    std::string text;
};

struct Encoded
{
    const char* iconvName;
    const char* declared;
    // false for Shift_JIS here, so é is generated as a reference and non-ASCII replacements are
    // skipped.
    bool latin; // can hold é, ü, ©
};

std::vector<Atom> randomAtoms(std::mt19937& rng, bool value, const Encoded& enc)
{
    std::vector<Atom> atoms;
    // 0 to 14 draws; case 7 pushes four atoms, so a list can hold more than 14.
    const int n = std::uniform_int_distribution<int>(0, 14)(rng);
    for (int i = 0; i < n; ++i) {
        // Values draw only cases 0–6, since CDATA, comments, PIs and the default space are
        // content-only. In a value, CRLF reads as a single space.
        switch (std::uniform_int_distribution<int>(0, value ? 6 : 10)(rng)) {
        case 0:
        case 1:
            atoms.push_back({"word", "word"});
            break;
        case 2:
            atoms.push_back({"&amp;", "&"});
            break;
        case 3:
            atoms.push_back({"&co;", "ACME Sons"});
            break;
        case 4:
            atoms.push_back({"&#169;", "\xC2\xA9"});
            break;
        case 5:
            atoms.push_back({"\r\n", value ? " " : "\n"});
            break;
        case 6:
            if (enc.latin)
                atoms.push_back({"\xC3\xA9", "\xC3\xA9"});
            else
                atoms.push_back({"&#xE9;", "\xC3\xA9"});
            break;
        case 7:
            atoms.push_back({"<![CDATA[", ""});
            atoms.push_back({"<x>", "<x>"});
            // This "]" before "]]>" gives the byte run "]]]>", which the parser must end at the
            // last three characters.
            atoms.push_back({"]", "]"});
            atoms.push_back({"]]>", ""});
            break;
        case 8:
            atoms.push_back({"<!--c-->", ""});
            break;
        case 9:
            atoms.push_back({"<?pi d?>", ""});
            break;
        default:
            atoms.push_back({" ", " "});
            break;
        }
    }
    return atoms;
}

std::string randomReplacement(std::mt19937& rng, bool latin)
{
    static const std::vector<std::string> parts = {"a", "<", "&", "]]>",      "\n",           "\"",
                                                   "'", "]", ">", "\xC3\xA9", "\xE2\x82\xAC", "Z"};
    std::string out;
    const int n = std::uniform_int_distribution<int>(0, 3)(rng);
    for (int i = 0; i < n; ++i) {
        const std::string& part
            = parts[std::uniform_int_distribution<std::size_t>(0, parts.size() - 1)(rng)];
        // Skips parts whose first byte has the high bit set (é and €), so a replacement may come
        // out empty.
        if (!latin && (part[0] & 0x80))
            continue;
        out += part;
    }
    return out;
}

// Steps back over UTF-8 continuation bytes (10xxxxxx) so a cut never splits a character; 0 and
// s.size() are returned unchanged.
std::size_t charBoundary(const std::string& s, std::size_t at)
{
    while (at > 0 && at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80)
        --at;
    return at;
}

// How many first (last) bytes of the original file the edits must have left alone: the atoms
// wholly before text offset lo (after the last `hi` text bytes).
std::size_t keptPrefixBytes(const std::vector<Atom>& atoms, std::size_t lo)
{
    std::size_t text = 0;
    std::size_t bytes = 0;
    for (const Atom& a : atoms) {
        const std::size_t end = text + a.text.size();
        if (!(end < lo || (!a.text.empty() && end <= lo)))
            break;
        text = end;
        bytes += a.bytes.size();
    }
    return bytes;
}

std::size_t keptSuffixBytes(const std::vector<Atom>& atoms, std::size_t hi)
{
    // Mirrors keptPrefixBytes from the end: hi is a count of text bytes from the end, not an
    // offset.
    std::size_t text = 0;
    std::size_t bytes = 0;
    for (auto a = atoms.rbegin(); a != atoms.rend(); ++a) {
        const std::size_t end = text + a->text.size();
        if (!(end < hi || (!a->text.empty() && end <= hi)))
            break;
        text = end;
        bytes += a->bytes.size();
    }
    return bytes;
}

std::size_t commonPrefix(const std::string& a, const std::string& b)
{
    std::size_t n = 0;
    while (n < a.size() && n < b.size() && a[n] == b[n])
        ++n;
    return n;
}

std::size_t commonSuffix(const std::string& a, const std::string& b)
{
    std::size_t n = 0;
    while (n < a.size() && n < b.size() && a[a.size() - 1 - n] == b[b.size() - 1 - n])
        ++n;
    return n;
}

// Joins each little-endian byte pair into one unit, so characters outside the BMP stay as two
// surrogate units.
std::u16string utf16(const std::string& utf8)
{
    const std::string bytes = convert(utf8, "UTF-16LE");
    std::u16string out(bytes.size() / 2, u'\0');
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i])
                                       | (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
    return out;
}

TEST(KeptBytes, RandomEditsKeepTheBytesOutsideTheEditedRange)
{
    const std::vector<Encoded> encodings = {
        {"UTF-8", "UTF-8", true},
        {"ISO-8859-1", "ISO-8859-1", true},
        {"UTF-16LE", "UTF-16", true},
        {"SHIFT_JIS", "Shift_JIS", false},
    };
    // A fixed seed repeats the same 400 rounds on every run.
    std::mt19937 rng(20);
    TempDir dir;
    for (int round = 0; round < 400; ++round) {
        // Rounds cycle through the four encodings; every third round (round % 3 == 2) edits the
        // attribute v instead of the text.
        const Encoded& enc = encodings[static_cast<std::size_t>(round) % encodings.size()];
        const bool value = round % 3 == 2;
        const std::vector<Atom> atoms = randomAtoms(rng, value, enc);
        std::string bytes;
        std::string text;
        for (const Atom& a : atoms) {
            bytes += a.bytes;
            text += a.text;
        }
        const std::string head = std::string("<?xml version=\"1.0\" encoding=\"") + enc.declared
                                 + "\"?>" + kDoctype + "<r";
        const std::string before = value ? head + " v=\"" : head + ">";
        const std::string after = value ? "\"/>" : "</r>";
        std::string file = convert(before + bytes + after, enc.iconvName);
        // Only UTF-16LE gets a BOM, matching its declared "UTF-16".
        if (std::string(enc.iconvName) == "UTF-16LE")
            file = "\xFF\xFE" + file;
        const std::string in = dir.file("in.xml");
        writeFile(in, file);

        XMLDocument doc = XMLDocument::Create();
        doc.LoadFile(in);
        const XMLKey key = firstTextKey(doc);
        // Before any edit, the loaded text or value must equal the atoms' texts joined.
        ASSERT_EQ(value ? doc.Properties().Item(1).Value() : doc.GetText(key), text)
            << "round " << round;

        // A few edits in a row; lo and hi: how far from the start and the end the text is the
        // original one still.
        std::size_t lo = text.size();
        std::size_t hi = text.size();
        const int edits = std::uniform_int_distribution<int>(1, 3)(rng);
        for (int i = 0; i < edits; ++i) {
            std::size_t a = charBoundary(
                text, std::uniform_int_distribution<std::size_t>(0, text.size())(rng));
            // b is drawn from [a, size]. Since a is itself on a boundary, stepping b back never
            // passes a.
            std::size_t b = charBoundary(
                text, std::uniform_int_distribution<std::size_t>(a, text.size())(rng));
            const std::string replacement = randomReplacement(rng, enc.latin);
            std::string next = text.substr(0, a) + replacement + text.substr(b);
            if (value) {
                doc.SetPropertyValue(1, next);
            } else if (rng() % 2) {
                // Edits alternate at random between the UTF-16 and UTF-8 overloads of SetText.
                doc.SetText(key, utf16(next));
            } else {
                doc.SetText(key, next);
            }
            // lo and hi keep the smallest untouched distance from each end over all edits,
            // measured in the text of that edit.
            lo = std::min(lo, a);
            hi = std::min(hi, text.size() - b);
            text = next;
        }
        const std::string out = dir.file("out.xml");
        doc.SaveFile(out);
        const std::string saved = readFile(out);

        // The kept parts, counted in UTF-8 by atom, then converted as the file was.
        const std::string original = before + bytes + after;
        // The expected kept bytes are counted in UTF-8, then converted as the file was.
        const std::size_t wantPrefix = before.size() + keptPrefixBytes(atoms, lo);
        const std::size_t wantSuffix = after.size() + keptSuffixBytes(atoms, hi);
        const std::string keptHead = convert(original.substr(0, wantPrefix), enc.iconvName);
        const std::string keptTail = convert(original.substr(original.size() - wantSuffix),
                                             enc.iconvName);
        // keptHead was converted without the BOM, so the BOM is skipped on both sides before
        // comparing prefixes.
        const std::size_t bom = std::string(enc.iconvName) == "UTF-16LE" ? 2 : 0;
        // GE, not EQ: the save may keep more bytes than the atoms prove must be kept.
        EXPECT_GE(commonPrefix(saved.substr(bom), file.substr(bom)), keptHead.size())
            << "round " << round << "\n"
            << original << "\n"
            << saved;
        EXPECT_GE(commonSuffix(saved, file), keptTail.size()) << "round " << round << "\n"
                                                              << original << "\n"
                                                              << saved;

        XMLDocument again = XMLDocument::Create();
        again.LoadFile(out);
        // Whatever bytes were kept, the saved file must read back as the final edited text.
        EXPECT_EQ(value ? again.Properties().Item(1).Value() : again.GetText(firstTextKey(again)),
                  text)
            << "round " << round << "\n"
            << saved;
    }
}

} // namespace

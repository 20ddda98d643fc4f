// Encodings and line-end styles: files load with the right text, save back byte for byte, and
// edits are written in the file's own encoding and line ends.

#include "XMLDocument.h"
#include "XmlTestSupport.h"

#include <gtest/gtest.h>


using namespace xmltest;

namespace {

struct EncodingCase
{
    // Becomes the test-name suffix through the lambda at the INSTANTIATE_TEST_SUITE_P call, so
    // each label must be unique and hold only letters, digits or underscores.
    const char* label;
    const char* iconvName; // how the test writes the file
    const char* bom;       // written before the content, in the file's encoding
    // When empty, source() writes no XML declaration at all, so the Utf8 row covers a file that
    // has no declaration.
    const char* declared;  // encoding in the declaration, or "" for none
    const char* sample;    // UTF-8 text the encoding can hold
    // When non-empty, the edit test expects a "&#x" character reference in the saved file, because
    // this text cannot be written directly in the encoding.
    const char* foreign;   // UTF-8 text it cannot hold ("" when it holds everything)
    const char* name;      // an element name beyond ASCII that it can hold
};

// The BOM rows declare plain "UTF-16" and leave the byte order to the BOM, while the NoBom rows
// name the byte order in the declaration. The bom bytes are prepended raw, outside convert().
const EncodingCase kEncodings[] = {
    {"Utf8", "UTF-8", "", "", "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80", "",
     "n\xC3\xA9\xE6\x97\xA5"},
    {"Utf8Spelling", "UTF-8", "", "utf8", "gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80", "", "n\xC3\xA9"},
    {"Utf8Bom", "UTF-8", "\xEF\xBB\xBF", "UTF-8", "\xE6\x97\xA5\xE6\x9C\xAC", "", "\xE6\x97\xA5"},
    {"Utf16LeBom", "UTF-16LE", "\xFF\xFE", "UTF-16", "\xE6\x97\xA5 \xF0\x9F\x98\x80", "",
     "\xE6\x97\xA5"},
    {"Utf16BeBom", "UTF-16BE", "\xFE\xFF", "UTF-16", "\xE6\x97\xA5 \xF0\x9F\x98\x80", "",
     "\xE6\x97\xA5"},
    {"Utf16LeNoBom", "UTF-16LE", "", "UTF-16LE", "\xC3\xA9\xE2\x82\xAC", "", "n\xC3\xA9"},
    {"Utf16BeNoBom", "UTF-16BE", "", "UTF-16BE", "\xC3\xA9\xE2\x82\xAC", "", "n\xC3\xA9"},
    {"Latin1", "ISO-8859-1", "", "ISO-8859-1", "caf\xC3\xA9 \xC3\xBF", "\xE2\x82\xAC",
     "caf\xC3\xA9"},
    {"Ascii", "US-ASCII", "", "US-ASCII", "plain", "\xC3\xA9", "plain"},
    {"Windows1252", "WINDOWS-1252", "", "windows-1252", "\xE2\x82\xAC \xE2\x80\x9Cq\xE2\x80\x9D",
     "\xC5\x91", "\xC5\x93uvre"},
    {"Latin2", "ISO-8859-2", "", "ISO-8859-2", "\xC5\x91\xC5\xB1 \xC4\x8D", "\xE2\x82\xAC",
     "\xC5\x91\xC5\xB1"},
    {"Latin9", "ISO-8859-15", "", "iso-8859-15", "\xE2\x82\xAC \xC5\x93", "\xC2\xA4",
     "\xC5\x93uvre"},
    {"Greek", "ISO-8859-7", "", "ISO-8859-7", "\xCE\xB1\xCE\xB2\xCE\xB3", "\xD0\x96",
     "\xCE\xB1\xCE\xB2"},
    {"Koi8r", "KOI8-R", "", "KOI8-R", "\xD0\x96\xD0\xB8", "\xCE\xB1", "\xD0\x96\xD0\xB8"},
    // Multi-byte: in Shift_JIS two characters end in the byte of a backslash and half-width
    // kana are one byte; in EUC-JP kana take two bytes and U+4E02 three; U+8A31 ends in the
    // backslash byte in Big5; in GBK U+4E02 is 0x81 followed by "@", the euro sign one byte.
    {"ShiftJis", "SHIFT_JIS", "", "Shift_JIS",
     "\u65E5\u672C\u8A9E \uFF76\uFF80\uFF76\uFF85 \u8868\u30BD", "\uD55C", "\u65E5\u672C"},
    {"EucJp", "EUC-JP", "", "EUC-JP", "\u65E5\u672C\u8A9E \uFF76\uFF85 \u4E02", "\uD55C",
     "\u65E5\u672C\u4E02"},
    {"Big5", "BIG5", "", "Big5", "\u7E41\u9AD4 \u8A31", "\uD55C", "\u8A31"},
    {"Gbk", "GBK", "", "GBK", "\u7B80\u4F53 \u4E02 \u20AC", "\uD55C", "\u7B80\u4F53"},
    {"EucKr", "EUC-KR", "", "EUC-KR", "\uD55C\uAD6D\uC5B4 \u4E2D\u6587", "\u7B80", "\uD55C\uAE00"},
};

class Encodings : public ::testing::TestWithParam<EncodingCase>
{
protected:
    // Each test gets its own directory. Within a test, in.xml and out.xml are overwritten on every
    // line-end pass.
    TempDir dir;

    // The document, in UTF-8: a declaration, a comment, text, attributes, an element named in
    // the encoding's own letters and CR-free lines.
    std::string source(const std::string& text, const std::string& lineEnd) const
    {
        const EncodingCase& c = GetParam();
        std::string doc;
        // `*c.declared` tests for a non-empty string. Every line, the declaration included, ends
        // in lineEnd, so with "\r" the file contains no LF at all.
        if (*c.declared)
            doc += std::string("<?xml version=\"1.0\" encoding=\"") + c.declared + "\"?>" + lineEnd;
        // c.name serves both as an attribute name and as the name of an empty element. This is why
        // every row's name must be legal and encodable. The tests read `<item>` as
        // Children().Item(1) and this element as Item(2).
        doc += "<!-- " + text + " -->" + lineEnd + "<root a=\"" + text + "\" " + c.name + "=\""
               + text + "\">" + lineEnd + "  <item>" + text + "</item><" + c.name + "/>" + lineEnd
               + "</root>" + lineEnd;
        return doc;
    }
};

TEST_P(Encodings, LoadsAndSavesUnchanged)
{
    const EncodingCase& c = GetParam();
    for (const char* lineEnd : {"\n", "\r\n", "\r"}) {
        // The BOM goes first as raw bytes; only the UTF-8 document is converted to the file's
        // encoding.
        const std::string bytes = std::string(c.bom)
                                  + convert(source(c.sample, lineEnd), c.iconvName);
        const std::string in = dir.file("in.xml");
        writeFile(in, bytes);
        XMLDocument doc = XMLDocument::Create();
        doc.LoadFile(in);
        EXPECT_EQ(doc.Properties().Item("a").Value(), c.sample);
        EXPECT_EQ(doc.Properties().Item(c.name).Value(), c.sample);
        EXPECT_EQ(doc.Children().Item(2).Name(), c.name);
        const XMLDocument item = doc.Children().Item(1);
        EXPECT_EQ(doc.GetText(KeyFromText(item.TextKey(0))), c.sample);
        // Text between `<root>` and `<item>` reads as "\n  " for all three line ends, because the
        // parser folds "\r\n" and "\r" to "\n". The save at the end of the loop must still
        // reproduce the original CR bytes.
        EXPECT_EQ(doc.GetText(KeyFromText(doc.TextKey(0))), "\n  ");
        const std::string out = dir.file("out.xml");
        doc.SaveFile(out);
        // Both "\r\n" and "\r" are labelled "CR" here; only "\n" is labelled "LF".
        EXPECT_EQ(readFile(out), bytes) << "line end " << (lineEnd[0] == '\r' ? "CR" : "LF");
    }
}

TEST_P(Encodings, EditsAreWrittenInTheFilesEncodingAndLineEnds)
{
    const EncodingCase& c = GetParam();
    for (const char* lineEnd : {"\n", "\r\n", "\r"}) {
        const std::string in = dir.file("in.xml");
        writeFile(in, std::string(c.bom) + convert(source(c.sample, lineEnd), c.iconvName));
        XMLDocument doc = XMLDocument::Create();
        doc.LoadFile(in);
        XMLDocument item = doc.Children().Item(1);
        // The new text mixes a line break, the three markup characters and, where the row has one,
        // text the encoding cannot hold. This exercises line-end writing, escaping and character
        // references all at once.
        const std::string text = std::string(c.sample) + "\n<&>" + c.foreign;
        doc.SetText(KeyFromText(item.TextKey(0)), text);
        // Property 1 is the attribute "a"; the reload below checks it by name.
        doc.SetPropertyValue(1, text);
        item.SetName(c.name);
        const std::string out = dir.file("out.xml");
        doc.SaveFile(out);

        // The unedited parts are still there, in the file's encoding.
        const std::string expectedStart
            = std::string(c.bom)
              + convert(
                  source(c.sample, lineEnd).substr(0, source(c.sample, lineEnd).find("<root")),
                  c.iconvName);
        const std::string written = readFile(out);
        EXPECT_EQ(written.substr(0, expectedStart.size()), expectedStart);
        if (*c.foreign) {
            // "&#x" is converted too, since in UTF-16 its bytes differ from ASCII.
            EXPECT_NE(written.find(convert("&#x", c.iconvName)), std::string::npos);
        }

        XMLDocument again = XMLDocument::Create();
        again.LoadFile(out);
        const XMLDocument item2 = again.Children().Item(1);
        EXPECT_EQ(again.GetText(KeyFromText(item2.TextKey(0))), text);
        EXPECT_EQ(again.Properties().Item("a").Value(), text);
        // After SetName, item.Name() is c.name, so this checks that the renamed element reads back
        // with that name.
        EXPECT_EQ(item2.Name(), item.Name());
        // The edited text's line break is written in the file's style.
        EXPECT_NE(written.find(convert(std::string(c.sample) + lineEnd + "&lt;", c.iconvName)),
                  std::string::npos);
    }
}

// XML() returns UTF-8 markup whatever the file's encoding, BOM or declaration.
TEST_P(Encodings, XmlIsUtf8)
{
    const EncodingCase& c = GetParam();
    writeFile(dir.file("in.xml"),
              std::string(c.bom) + convert(source(c.sample, "\n"), c.iconvName));
    XMLDocument doc = XMLDocument::Create();
    doc.LoadFile(dir.file("in.xml"));
    EXPECT_EQ(doc.Children().Item(1).XML(), std::string("<item>") + c.sample + "</item>");
}

// Tests are named after the row label, e.g. Files/Encodings.LoadsAndSavesUnchanged/Latin1.
INSTANTIATE_TEST_SUITE_P(Files, Encodings, ::testing::ValuesIn(kEncodings),
                         [](const auto& param) { return std::string(param.param.label); });

// An imported file in another encoding is written in the document's own.
TEST(EncodingImports, ImportedContentTakesTheDocumentsEncoding)
{
    TempDir dir;
    writeFile(
        dir.file("latin1.xml"),
        convert("<?xml version='1.0' encoding='ISO-8859-1'?><r>caf\xC3\xA9</r>", "ISO-8859-1"));
    // The euro sign cannot be written in ISO-8859-1. The expected output shows it as &#x20AC; in
    // both attribute and text, the comment dropped, and the attribute quote turned from ' to ".
    writeFile(dir.file("utf8.xml"), "<p a='\xE2\x82\xAC'>caf\xC3\xA9 \xE2\x82\xAC<!--gone--></p>");
    writeFile(dir.file("utf16.xml"), "\xFF\xFE" + convert("<q>\xCE\xB1</q>", "UTF-16LE"));

    XMLDocument doc = XMLDocument::Create();
    doc.LoadFile(dir.file("latin1.xml"));
    // The key of the text "café" inside `<r>`; both imports go to this same position.
    const XMLKey text = KeyFromText(doc.TextKey(0));
    doc.ImportFile(dir.file("utf8.xml"), text);
    // The expected output puts this second import (`<q>`) before the first (`<p>`), and its
    // character that Latin-1 lacks becomes &#x3B1;.
    doc.ImportFile(dir.file("utf16.xml"), text);
    doc.SaveFile(dir.file("out.xml"));
    EXPECT_EQ(readFile(dir.file("out.xml")),
              convert("<?xml version='1.0' encoding='ISO-8859-1'?><r>caf\xC3\xA9<q>&#x3B1;</q>"
                      "<p a=\"&#x20AC;\">caf\xC3\xA9 &#x20AC;</p></r>",
                      "ISO-8859-1"));

    // An encoding that holds all of it: the imported bytes are converted, comment included.
    XMLDocument wide = XMLDocument::Create();
    // The odd spacing and single quotes of `<s  k = '...'>` survive in the expected output. The
    // declaration and the newline after it do not.
    writeFile(dir.file("latin1-part.xml"),
              convert("<?xml version='1.0' encoding='ISO-8859-1'?>\n<s  k = "
                      "'caf\xC3\xA9'><!--\xC3\xA9-->x</s>",
                      "ISO-8859-1"));
    writeFile(dir.file("host16.xml"), "\xFF\xFE" + convert("<h>\n</h>", "UTF-16LE"));
    wide.LoadFile(dir.file("host16.xml"));
    wide.ImportFile(dir.file("latin1-part.xml"), KeyFromText(wide.TextKey(0)));
    wide.SaveFile(dir.file("out16.xml"));
    EXPECT_EQ(readFile(dir.file("out16.xml")),
              "\xFF\xFE"
                  + convert("<h>\n<s  k = 'caf\xC3\xA9'><!--\xC3\xA9-->x</s></h>", "UTF-16LE"));

    // Same encoding: the imported bytes are copied as written, comment included.
    XMLDocument utf8 = XMLDocument::Create();
    // The host is UTF-8 like utf8.xml, so unlike the Latin-1 host above, the single quotes, the
    // euro sign and the comment "gone" are all kept.
    writeFile(dir.file("host.xml"), "<h>\n</h>");
    utf8.LoadFile(dir.file("host.xml"));
    utf8.ImportFile(dir.file("utf8.xml"), KeyFromText(utf8.TextKey(0)));
    utf8.SaveFile(dir.file("out8.xml"));
    EXPECT_EQ(readFile(dir.file("out8.xml")),
              "<h>\n<p a='\xE2\x82\xAC'>caf\xC3\xA9 \xE2\x82\xAC<!--gone--></p></h>");
}

// Between two multi-byte encodings the imported bytes are converted, comment and all; a
// character the document's encoding cannot hold becomes a character reference.
TEST(EncodingImports, MultiByteDocumentsWriteImportsInTheirOwnEncoding)
{
    TempDir dir;
    writeFile(dir.file("host.xml"),
              convert("<?xml version='1.0' encoding='Shift_JIS'?><r>\u8868</r>", "SHIFT_JIS"));
    writeFile(dir.file("eucjp.xml"),
              convert("<?xml version='1.0' encoding='EUC-JP'?>\n<p \u540D='\u5024'>\u8868"
                      "<!--\u30BD--></p>",
                      "EUC-JP"));
    writeFile(dir.file("utf8.xml"), "<q>\u65E5\uD55C</q>");
    XMLDocument doc = XMLDocument::Create();
    doc.LoadFile(dir.file("host.xml"));
    const XMLKey text = KeyFromText(doc.TextKey(0));
    doc.ImportFile(dir.file("eucjp.xml"), text);
    doc.ImportFile(dir.file("utf8.xml"), text);
    doc.SaveFile(dir.file("out.xml"));
    EXPECT_EQ(readFile(dir.file("out.xml")),
              convert("<?xml version='1.0' encoding='Shift_JIS'?><r>\u8868<q>\u65E5&#xD55C;</q>"
                      "<p \u540D='\u5024'>\u8868<!--\u30BD--></p></r>",
                      "SHIFT_JIS"));
}

// Text can fall back on character references; a name cannot.
TEST(EncodingErrors, NamesTheEncodingCannotHoldAreRefusedOnSave)
{
    TempDir dir;
    writeFile(dir.file("in.xml"), "<?xml version='1.0' encoding='ISO-8859-1'?><r a='1'/>");
    XMLDocument doc = XMLDocument::Create();
    doc.LoadFile(dir.file("in.xml"));
    // Renames the root to a name ISO-8859-1 cannot hold. The save must throw, and the message
    // names the first such character's code point.
    doc.SetName("\xCE\xB1\xCE\xB2");
    try {
        doc.SaveFile(dir.file("out.xml"));
        ADD_FAILURE() << "saved";
    } catch (const XMLError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "Cannot save: the element name \"\xCE\xB1\xCE\xB2\" cannot be "
                  "written in ISO-8859-1 (U+03B1).");
    }
    // A refused save creates no output file, since out.xml did not exist before.
    EXPECT_FALSE(std::filesystem::exists(dir.file("out.xml")));
    doc.SetName("r");
    // An attribute name the encoding cannot hold is refused the same way, even with an empty
    // value.
    doc.Properties().Add("\xCE\xB3", "");
    EXPECT_THROW(doc.SaveFile(dir.file("out.xml")), XMLError);
}

TEST(EncodingErrors, InvalidBytesAreLoadErrorsWithPosition)
{
    TempDir dir;
    const struct
    {
        std::string bytes;
        std::string message;
    } cases[] = {
        {"<r>\n ab\xFF</r>", "Line 2, column 4: not well-formed (invalid token)"},
        {"<r>\xC3\x28</r>", "Line 1, column 4: not well-formed (invalid token)"},
        {"<?xml version='1.0' encoding='US-ASCII'?><r>\xE9</r>",
         "Line 1, column 45: not well-formed (invalid token)"},
        {"<?xml version='1.0' encoding='windows-1252'?>\n<r>\x81</r>",
         "Line 2, column 4: not well-formed (invalid token)"},
        {"<?xml version='1.0' encoding='GB18030'?><r/>",
         "Line 1, column 31: the encoding \"GB18030\" is not supported: the first byte of a "
         "character does not tell how many bytes it takes"},
        {"<?xml version='1.0' encoding='ISO-2022-JP'?><r/>",
         "Line 1, column 31: the encoding \"ISO-2022-JP\" is not supported: its bytes do not "
         "stand for one character at a time (it shifts between character sets, or combines "
         "characters)"},
        {"<?xml version='1.0' encoding='Shift_JIS'?><r>\x81\x20</r>",
         "Line 1, column 46: not well-formed (invalid token)"},
        {"<?xml version='1.0' encoding='no-such-encoding'?><r/>",
         "Line 1, column 31: the encoding \"no-such-encoding\" is not supported"},
        {"\xEF\xBB\xBF<?xml version='1.0' encoding='ISO-8859-1'?><r/>",
         "Line 1, column 2: the file starts with a UTF-8 byte order mark but declares the encoding "
         "\"ISO-8859-1\""},
    };
    // Each case uses a fresh document, and the message must match exactly.
    for (const auto& c : cases) {
        writeFile(dir.file("bad.xml"), c.bytes);
        XMLDocument doc = XMLDocument::Create();
        try {
            doc.LoadFile(dir.file("bad.xml"));
            ADD_FAILURE() << "loaded: " << c.message;
        } catch (const XMLError& error) {
            EXPECT_EQ(std::string(error.what()), c.message);
        }
    }
}

} // namespace

// What the fuzz targets found (their inputs are kept in fuzz/regressions), as plain cases: each
// is a file that loaded or imported, but whose save did not load back as the same document.

#include "XMLDocument.h"
#include "XmlTestSupport.h"

#include <gtest/gtest.h>

using namespace xmltest;

namespace {

std::string utf16(const std::string& ascii, bool littleEndian)
{
    std::string out;
    for (char c : ascii) {
        out += littleEndian ? c : '\0';
        out += littleEndian ? '\0' : c;
    }
    return out;
}

// Without a byte order mark expat reads UTF-16 whenever one of the first two bytes is zero,
// not only when the other is '<': an unchanged save must copy every byte.
TEST(FuzzFindings, Utf16GuessedFromAZeroByteSavesUnchanged)
{
    TempDir dir;
    for (const bool little : {true, false}) {
        const std::string bytes = utf16("\r\n<r a='1'>text</r>\r\n", little);
        writeFile(dir.file("in.xml"), bytes);
        XMLDocument doc = XMLDocument::Create();
        doc.LoadFile(dir.file("in.xml"));
        EXPECT_EQ(doc.GetText(KeyFromText(doc.TextKey(0))), "text");
        doc.SaveFile(dir.file("out.xml"));
        EXPECT_EQ(readFile(dir.file("out.xml")), bytes);
    }
}

// Expat takes any unit after a high surrogate as its pair.
TEST(FuzzFindings, BrokenUtf16SurrogatePairIsRefused)
{
    TempDir dir;
    std::string bytes = utf16("<r>ab</r>", false);
    bytes[6] = '\xD8'; // "a" becomes a high surrogate, followed by "b"
    bytes[7] = '\0';
    writeFile(dir.file("in.xml"), bytes);
    XMLDocument doc = XMLDocument::Create();
    try {
        doc.LoadFile(dir.file("in.xml"));
        ADD_FAILURE() << "loaded";
    } catch (const XMLError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "Line 1, column 4: not well-formed (a UTF-16 surrogate without its pair)");
    }
}

// A reference to an entity of an external DTD means nothing once the element is moved into
// another document without that DTD: the import writes the element from its data.
TEST(FuzzFindings, ImportedReferenceToAnExternalEntityDoesNotBreakTheSave)
{
    TempDir dir;
    writeFile(dir.file("base.xml"), "<r>a</r>");
    writeFile(dir.file("in.xml"), "<!DOCTYPE i SYSTEM \"i.dtd\"><i>x&ext;y</i>");
    XMLDocument doc = XMLDocument::Create();
    doc.LoadFile(dir.file("base.xml"));
    doc.ImportFile(dir.file("in.xml"), KeyFromText(doc.TextKey(0)));
    doc.SaveFile(dir.file("out.xml"));
    EXPECT_EQ(readFile(dir.file("out.xml")), "<r>a<i>xy</i></r>");
}

// An imported attribute name that the document's encoding cannot hold refuses the save, as a
// typed one does, instead of being written as "?".
TEST(FuzzFindings, ImportedAttributeNameOutsideTheEncodingRefusesTheSave)
{
    TempDir dir;
    const std::string base = "<?xml version='1.0' encoding='ISO-8859-1'?><r>a</r>";
    writeFile(dir.file("base.xml"), base);
    writeFile(dir.file("out.xml"), base);
    writeFile(dir.file("in.xml"), "<i \xE5\xA1\xA1='1'>\xE5\xA1\xA1</i>");
    XMLDocument doc = XMLDocument::Create();
    doc.LoadFile(dir.file("base.xml"));
    doc.ImportFile(dir.file("in.xml"), KeyFromText(doc.TextKey(0)));
    try {
        doc.SaveFile(dir.file("out.xml"));
        ADD_FAILURE() << "saved: " << readFile(dir.file("out.xml"));
    } catch (const XMLError& error) {
        EXPECT_NE(std::string(error.what()).find("attribute name"), std::string::npos)
            << error.what();
    }
    EXPECT_EQ(readFile(dir.file("out.xml")), base);
}

} // namespace

// Hostile input: each gives a clean XMLError or loads; none crashes, hangs or exhausts memory.

#include "XMLDocument.h"
#include "XmlTestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

using namespace xmltest;

namespace {

// Entities lol1 to lol9 each hold ten references to the one before, so &lol9; would expand to 10^9
// copies of "lol", 3×10^9 bytes, from a file under 1 KB. The case expects a refusal.
std::string billionLaughs()
{
    std::string doc = "<?xml version='1.0'?>\n<!DOCTYPE lolz [\n<!ENTITY lol0 \"lol\">\n";
    for (int i = 1; i <= 9; ++i) {
        doc += "<!ENTITY lol" + std::to_string(i) + " \"";
        for (int j = 0; j < 10; ++j)
            doc += "&lol" + std::to_string(i - 1) + ";";
        doc += "\">\n";
    }
    return doc + "]>\n<lolz>&lol9;</lolz>\n";
}

std::string quadraticBlowup()
{
    // One 100,000-byte entity referenced 100,000 times: about 400 KB of file would expand to 10^10
    // bytes of text. The case expects a refusal.
    std::string doc = "<!DOCTYPE r [<!ENTITY a \"" + std::string(100000, 'x') + "\">]><r>";
    for (int i = 0; i < 100000; ++i)
        doc += "&a;";
    return doc + "</r>";
}

// Each entity refers to the one before: expat would expand the chain by recursion.
std::string nestedEntities(int depth)
{
    // e0 holds "x". The last entity, e(depth-1), is referenced both in an attribute and in
    // content, so both expansion paths are reached.
    std::string doc = "<!DOCTYPE r [\n<!ENTITY e0 \"x\">\n";
    for (int i = 1; i < depth; ++i)
        doc += "<!ENTITY e" + std::to_string(i) + " \"&e" + std::to_string(i - 1) + ";\">\n";
    return doc + "]><r a='&e" + std::to_string(depth - 1) + ";'>&e" + std::to_string(depth - 1)
           + ";</r>";
}

std::string deepNesting(int depth)
{
    std::string doc;
    // Each level adds "<a>" and "</a>", 7 bytes, plus one "x", so depth*8 bytes is room enough.
    doc.reserve(static_cast<std::size_t>(depth) * 8);
    for (int i = 0; i < depth; ++i)
        doc += "<a>";
    doc += "x";
    for (int i = 0; i < depth; ++i)
        doc += "</a>";
    return doc;
}

std::string manyAttributes(int count)
{
    std::string doc = "<r";
    // Names a0, a1, … are all distinct, so the document trips no duplicate-attribute error; only
    // the count is hostile.
    for (int i = 0; i < count; ++i)
        doc += " a" + std::to_string(i) + "='" + std::to_string(i) + "'";
    return doc + "/>";
}

std::string garbage(std::size_t size, unsigned seed)
{
    // A fixed seed makes the same bytes on every run; each byte is the low 8 bits of one draw.
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(random() & 0xFF);
    return bytes;
}

struct HostileCase
{
    const char* name;
    std::function<std::string()> content; // written to a file; empty function: path given below
    // true: LoadFile must not throw. false: it must throw an XMLError with a non-empty message.
    bool loads;
};

class Hostile : public ::testing::TestWithParam<HostileCase>
{};

TEST_P(Hostile, CleanErrorOrLoad)
{
    TempDir dir;
    const std::string path = dir.file("hostile.xml");
    writeFile(path, GetParam().content());
    XMLDocument doc = XMLDocument::Create();
    if (GetParam().loads) {
        EXPECT_NO_THROW(doc.LoadFile(path));
        return;
    }
    try {
        doc.LoadFile(path);
        ADD_FAILURE() << "loaded";
    } catch (const XMLError& error) {
        EXPECT_FALSE(std::string(error.what()).empty());
    }
    // After a refused load the document must still answer, with an empty name.
    EXPECT_EQ(doc.Name(), ""); // a fresh, usable document
}

// A chain of twenty entities loads while one of 200,000 is refused. HugeComment fills 50,000,000
// bytes with '-' + 1, a character other than '-', so "--" never appears inside the comment.
const HostileCase kCases[] = {
    {"BillionLaughs", billionLaughs, false},
    {"QuadraticBlowup", quadraticBlowup, false},
    {"NulByte", [] { return std::string("<r>a\0b</r>", 10); }, false},
    {"NulInName", [] { return std::string("<r\0/>", 5); }, false},
    {"InvalidUtf8", [] { return std::string("<r>\xF8\x88\x80\x80\x80</r>"); }, false},
    {"Surrogate", [] { return std::string("<r>\xED\xA0\x80</r>"); }, false},
    {"Truncated", [] { return std::string("<r><a>text</a><b x='1"); }, false},
    {"OnlyDeclaration", [] { return std::string("<?xml version='1.0'?>"); }, false},
    {"Empty", [] { return std::string(); }, false},
    {"Garbage", [] { return garbage(100000, 1); }, false},
    {"GarbageAfterRoot", [] { return "<r/>" + garbage(1000, 2); }, false},
    {"ExternalDtdIsNotLoaded",
     [] { return std::string("<!DOCTYPE r SYSTEM 'http://example.invalid/r.dtd'><r>&ext;</r>"); },
     true},
    {"ExternalEntityIsNotLoaded",
     [] { return std::string("<!DOCTYPE r [<!ENTITY e SYSTEM '/etc/passwd'>]><r>&e;</r>"); }, true},
    {"MillionAttributes", [] { return manyAttributes(1000000); }, true},
    {"EntityChain200000Deep", [] { return nestedEntities(200000); }, false},
    {"EntityChainOfTwenty", [] { return nestedEntities(20); }, true},
    {"HugeComment", [] { return "<r><!--" + std::string(50000000, '-' + 1) + "--></r>"; }, true},
};

INSTANTIATE_TEST_SUITE_P(Inputs, Hostile, ::testing::ValuesIn(kCases),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(HostileFiles, NonRegularFilesAreRefusedWithoutHanging)
{
    TempDir dir;
    const std::string fifo = dir.file("fifo.xml");
    // Opening a FIFO for reading would wait for a writer, and /dev/zero never ends. Each path here
    // must be refused by both LoadFile and ImportFile.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path :
         {fifo, dir.path().string(), std::string("/dev/zero"), std::string("/dev/null")}) {
        XMLDocument doc = XMLDocument::Create();
        EXPECT_THROW(doc.LoadFile(path), XMLError) << path;
        EXPECT_THROW(doc.ImportFile(path, 1), XMLError) << path;
    }
}

// A sparse file over 3.75 GiB, where 32-bit positions would end, is refused before anything is
// read. (Reading one just over the old 1 GiB limit takes too long for a unit test: a 2.3 GB file
// was loaded and saved by hand.)
TEST(HostileFiles, FileOverTheSizeLimitIsRefusedBeforeReading)
{
    TempDir dir;
    const std::string path = dir.file("huge.xml");
    writeFile(path, "<r>");
    // Extends the file without writing to 0xF0000000 + 1 = 4,026,531,841 bytes, one more than 3.75
    // GiB (4,026,531,840).
    ASSERT_EQ(truncate(path.c_str(), off_t(0xF0000000) + 1), 0);
    XMLDocument doc = XMLDocument::Create();
    try {
        doc.LoadFile(path);
        ADD_FAILURE() << "loaded";
    } catch (const XMLError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "\"" + path + "\" is too large to open (more than 3.75 GiB).");
    }
}

TEST(HostileFiles, UnreadableFileIsAnError)
{
    // Permission bits do not stop root, so the expected error could not occur.
    if (geteuid() == 0)
        GTEST_SKIP() << "root reads every file";
    TempDir dir;
    const std::string path = dir.file("secret.xml");
    writeFile(path, "<r/>");
    // Mode 0 removes every permission from the file.
    chmod(path.c_str(), 0);
    XMLDocument doc = XMLDocument::Create();
    try {
        doc.LoadFile(path);
        ADD_FAILURE() << "loaded";
    } catch (const XMLError& error) {
        EXPECT_EQ(std::string(error.what()), "Cannot open \"" + path + "\": Permission denied.");
    }
}

TEST(HostileFiles, ExternalEntityContentNeverAppears)
{
    TempDir dir;
    writeFile(dir.file("secret.txt"), "SECRET");
    writeFile(dir.file("in.xml"), "<!DOCTYPE r [<!ENTITY e SYSTEM 'secret.txt'>]><r>a&e;b</r>");
    XMLDocument doc = XMLDocument::Create();
    doc.LoadFile(dir.file("in.xml"));
    EXPECT_EQ(doc.GetText(KeyFromText(doc.TextKey(0))), "ab");
    // The reference stays in XML() as written, though it contributes no text.
    EXPECT_EQ(doc.XML(), "<r>a&e;b</r>");
}

// Random damage to valid documents: each copy either loads and saves back byte for byte, or is
// refused with a message; nothing crashes.
TEST(HostileFiles, DamagedDocumentsLoadOrFailCleanly)
{
    TempDir dir;
    const std::string seeds[] = {
        "<?xml version='1.0'?>\n<!DOCTYPE r [<!ENTITY e 'x<b a=\"1\">in</b>y'>]>\n<r "
        "xmlns:p='urn:p' p:a='1'>"
        "a&e;c<![CDATA[<x>]]><!--c--><?pi d?><p:q k=\"v\"/>\r\n&#233;&amp;</r>\n",
        "<a><b><c>text</c><c/></b>tail<d e='&lt;' f=\"&#10;\">x</d></a>",
        std::string("\xFF\xFE<\0r\0>\0\xE9\0<\0/\0r\0>\0", 18),
    };
    std::mt19937 random(42);
    int loaded = 0, refused = 0;
    for (const std::string& seed : seeds) {
        for (int round = 0; round < 700; ++round) {
            std::string bytes = seed;
            // One to three damages per copy, stopping early if the bytes run out.
            for (int n = 1 + static_cast<int>(random() % 3); n > 0 && !bytes.empty(); --n) {
                const std::size_t at = random() % bytes.size();
                switch (random() % 3) {
                case 0:
                    bytes[at] = static_cast<char>(random() & 0xFF);
                    break;
                case 1:
                    bytes.erase(at, 1);
                    break;
                default:
                    // The literal has 14 characters plus its terminator, so % 15 can also insert
                    // the terminator, a second way to insert a NUL.
                    bytes.insert(at, 1, "<>&;'\"/=!?[]x\0"[random() % 15]);
                    break;
                }
            }
            const std::string in = dir.file("damaged.xml");
            writeFile(in, bytes);
            XMLDocument doc = XMLDocument::Create();
            try {
                doc.LoadFile(in);
            } catch (const XMLError& error) {
                EXPECT_FALSE(std::string(error.what()).empty());
                ++refused;
                continue;
            }
            ++loaded;
            doc.SaveFile(dir.file("saved.xml"));
            // Any damaged copy that loads must save back byte for byte.
            EXPECT_EQ(readFile(dir.file("saved.xml")), bytes);
            EXPECT_FALSE(doc.XML().empty());
        }
    }
    // 3 seeds × 700 rounds = 2100 copies; both bounds make sure the load path and the refusal path
    // are each exercised.
    EXPECT_GT(loaded, 50);
    EXPECT_GT(refused, 1000);
}

// Load, save, XML(), removal and destruction of a very deep document, all without recursion.
TEST(HostileFiles, MillionDeepNesting)
{
    TempDir dir;
    const int depth = 1000000;
    writeFile(dir.file("deep.xml"), deepNesting(depth));
    {
        XMLDocument doc = XMLDocument::Create();
        doc.LoadFile(dir.file("deep.xml"));
        XMLDocument deepest = doc;
        // The root is the outermost `<a>`, so depth-1 steps through the first child reach the
        // innermost element.
        for (int i = 1; i < depth; ++i)
            deepest = deepest.Children().Item(1);
        EXPECT_EQ(doc.GetText(KeyFromText(deepest.TextKey(0))), "x");

        // Unchanged, then changed at the bottom so the writer walks every level.
        doc.SaveFile(dir.file("same.xml"));
        EXPECT_EQ(readFile(dir.file("same.xml")), readFile(dir.file("deep.xml")));
        deepest.SetName("b");
        doc.SaveFile(dir.file("out.xml"));
        const std::string written = readFile(dir.file("out.xml"));
        EXPECT_NE(written.find("<b>x</b>"), std::string::npos);
        // "a" renamed to "b" keeps the length, so the file size is unchanged.
        EXPECT_EQ(written.size(), readFile(dir.file("deep.xml")).size());
        EXPECT_EQ(doc.XML(), written);

        XMLDocument second = doc.Children().Item(1);
        doc.RemoveNode(second);
        // Removing the root's only child leaves "<a></a>", not a self-closed tag.
        EXPECT_EQ(doc.XML(), "<a></a>");
        // The handle points into the removed subtree, so using it throws.
        EXPECT_THROW(deepest.Name(), XMLError);
    }
    {
        // Destruction of a whole deep document.
        XMLDocument doc = XMLDocument::Create();
        // The deep tree is destroyed at the end of this scope.
        doc.LoadFile(dir.file("deep.xml"));
    }
}

} // namespace

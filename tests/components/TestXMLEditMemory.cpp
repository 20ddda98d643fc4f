// Typing rewrites a whole text or value at every keystroke; the document must not keep every
// earlier version of it.

#include "XMLDocument.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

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
    for (int i = 0; i < 300; ++i)
        b.SetName("b" + std::to_string(i % 10));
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

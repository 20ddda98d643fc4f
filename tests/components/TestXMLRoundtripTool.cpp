// The xmlroundtrip companion: counts, edits by document-order position, and failures that write
// nothing.

#include "LargeDocuments.h"
#include "MemoryLimit.h"
#include "XmlTestSupport.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <sys/wait.h>

using namespace xmltest;

namespace {

struct ToolRun
{
    int status = -1;
    std::string output;
};

std::string quote(const std::string& arg)
{
    std::string out = "'";
    for (char c : arg) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// limitKB: the tool's address space in KiB (ulimit -v), 0 for none.
ToolRun run(const std::vector<std::string>& args, std::size_t limitKB = 0)
{
    std::string command = quote(XMLROUNDTRIP_BIN);
    if (limitKB)
        command = "ulimit -v " + std::to_string(limitKB) + " && exec " + command;
    // Appended, not " " + quote(a): GCC 12 at -O3 takes that for an overlapping copy.
    for (const std::string& a : args)
        command.append(" ").append(quote(a));
    command += " 2>&1";
    ToolRun result;
    FILE* pipe = popen(command.c_str(), "r");
    std::array<char, 4096> buffer{};
    std::size_t n = 0;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        result.output.append(buffer.data(), n);
    const int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

const char* kInput
    = "<?xml version='1.0'?>\r\n<r a='1'>\r\n  <x k=\"v\">one</x>\r\n  <y/>\r\n</r>\r\n";

struct ToolCase
{
    const char* name;
    std::vector<std::string> edits;
    const char* expected;
};

class Tool : public ::testing::TestWithParam<ToolCase>
{};

TEST_P(Tool, EditsChangeOnlyTheirBytes)
{
    TempDir dir;
    writeFile(dir.file("in.xml"), kInput);
    std::vector<std::string> args = {dir.file("in.xml"), dir.file("out.xml")};
    args.insert(args.end(), GetParam().edits.begin(), GetParam().edits.end());
    const ToolRun r = run(args);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "elements=3 texts=5\n");
    EXPECT_EQ(readFile(dir.file("out.xml")), GetParam().expected);
}

const ToolCase kToolCases[] = {
    {"Unchanged", {}, kInput},
    {"Rename",
     {"--rename", "2", "z"},
     "<?xml version='1.0'?>\r\n<r a='1'>\r\n  <z k=\"v\">one</z>\r\n  <y/>\r\n</r>\r\n"},
    {"SetText",
     {"--set-text", "3", "a\nb"},
     "<?xml version='1.0'?>\r\n<r a='1'>\r\n  <x k=\"v\">one</x>a\r\nb<y/>\r\n</r>\r\n"},
    {"SetAttr",
     {"--set-attr", "1", "a", "2", "--set-attr", "3", "n", "<"},
     "<?xml version='1.0'?>\r\n<r a='2'>\r\n  <x k=\"v\">one</x>\r\n  <y n=\"&lt;\"/>\r\n</r>\r\n"},
    {"RemoveAttr",
     {"--remove-attr", "2", "k"},
     "<?xml version='1.0'?>\r\n<r a='1'>\r\n  <x>one</x>\r\n  <y/>\r\n</r>\r\n"},
    {"Remove", {"--remove", "2"}, "<?xml version='1.0'?>\r\n<r a='1'>\r\n  \r\n  <y/>\r\n</r>\r\n"},
    {"Sequence",
     {"--remove", "2", "--rename", "2", "w"},
     "<?xml version='1.0'?>\r\n<r a='1'>\r\n  \r\n  <w/>\r\n</r>\r\n"},
};

INSTANTIATE_TEST_SUITE_P(Edits, Tool, ::testing::ValuesIn(kToolCases),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(ToolFailures, PrintTheErrorWriteNothingAndExitOne)
{
    TempDir dir;
    writeFile(dir.file("in.xml"), kInput);
    writeFile(dir.file("bad.xml"), "<r><x></r>");
    const std::vector<std::vector<std::string>> cases = {
        {dir.file("bad.xml"), dir.file("out.xml")},
        {dir.file("missing.xml"), dir.file("out.xml")},
        {dir.file("in.xml"), dir.file("out.xml"), "--rename", "9", "z"},
        {dir.file("in.xml"), dir.file("out.xml"), "--rename", "1", "not a name"},
        {dir.file("in.xml"), dir.file("out.xml"), "--remove", "1"},
        {dir.file("in.xml"), dir.file("out.xml"), "--remove-attr", "1", "zz"},
        {dir.file("in.xml"), dir.file("out.xml"), "--frobnicate"},
        {dir.file("in.xml")},
    };
    for (const auto& args : cases) {
        const ToolRun r = run(args);
        EXPECT_EQ(r.status, 1) << args.back();
        EXPECT_FALSE(r.output.empty());
        EXPECT_FALSE(std::filesystem::exists(dir.file("out.xml"))) << args.back();
    }
    EXPECT_NE(run(cases[0]).output.find("Line 1, column 9: mismatched tag"), std::string::npos);
}

// Under a memory limit every run either works or says in one sentence that memory ran out,
// while loading or while editing and saving; never a bare "std::bad_alloc". A numbered edit
// lists every element (a million here), so it needs more memory than the load: just below the
// least limit that works, the edit is what runs out.
TEST(RoundtripTool, OutOfMemoryIsReportedInOneSentence)
{
    if (!memorylimit::kUsable)
        GTEST_SKIP() << "AddressSanitizer: no address space limit applies";
    TempDir dir;
    // A million elements.
    writeFile(dir.file("big.xml"),
              testdocs::largeDocument("r", 8'000'000, [](int) { return "<a>t</a>"; }));
    const std::string in = dir.file("big.xml"), out = dir.file("out.xml");
    const std::string loading = "There is not enough memory to open \"" + in + "\".\n";
    const std::string editing = "There is not enough memory to edit \"" + in
                                + "\" and save it as \"" + out + "\".\n";
    int loadRefused = 0, editRefused = 0;
    // True when the run worked; a refusal must be one of the two sentences.
    const auto works = [&](std::size_t limitKB) {
        const ToolRun r = run({in, out, "--rename", "900000", "b"}, limitKB);
        if (r.status == 0)
            return true;
        if (r.output == loading)
            ++loadRefused;
        else if (r.output == editing)
            ++editRefused;
        else
            ADD_FAILURE() << "with " << limitKB << " KiB (status " << r.status << "): " << r.output;
        return false;
    };
    std::size_t low = 16 << 10, high = 4 << 20; // KiB: refused at low, works at high
    ASSERT_FALSE(works(low));
    ASSERT_TRUE(works(high));
    while (high - low > 1024) {
        const std::size_t middle = (low + high) / 2;
        (works(middle) ? high : low) = middle;
    }
    for (std::size_t below = 1; below <= 16; ++below)
        EXPECT_FALSE(works(high - below * 1024));
    EXPECT_GE(loadRefused, 1);
    EXPECT_GE(editRefused, 1);
}

} // namespace

// The benchmark's file generator: the same bytes on every run, well-formed, the requested size,
// and each shape holding what the benchmark's figures rely on (a 10,000-deep chain with text
// around every level, a root with exactly the children asked for, the constructs of prose).

#include <expat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <map>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace {

struct GenRun
{
    int status = -1;
    std::string output;
};

GenRun generate(const std::string& args)
{
    GenRun result;
    FILE* pipe = popen(
        (std::string("'") + XMLVIEWER_GEN_BIN + "' " + args + " 2>/dev/null").c_str(), "r");
    std::array<char, 1 << 16> buffer{};
    std::size_t n = 0;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        result.output.append(buffer.data(), n);
    const int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// What expat reports about a file.
struct Census
{
    bool wellFormed = false;
    std::size_t elements = 0;
    std::size_t maxDepth = 0;
    std::size_t rootChildren = 0;
    std::size_t comments = 0;
    std::size_t instructions = 0;
    std::size_t cdata = 0;
    std::map<std::string, std::size_t> names;
    // Elements whose first and last content are both non-blank text though they have children.
    std::size_t wrappedInText = 0;

    // Per open element: child elements so far, text before the first child, text since the last.
    struct Open
    {
        std::size_t children = 0;
        bool textFirst = false;
        bool textLast = false;
    };
    std::vector<Open> open;
};

void XMLCALL onStart(void* data, const XML_Char* name, const XML_Char**)
{
    auto& c = *static_cast<Census*>(data);
    ++c.elements;
    ++c.names[name];
    if (!c.open.empty()) {
        ++c.open.back().children;
        c.open.back().textLast = false;
        if (c.open.size() == 1)
            ++c.rootChildren;
    }
    c.open.push_back({});
    c.maxDepth = std::max(c.maxDepth, c.open.size());
}

void XMLCALL onEnd(void* data, const XML_Char*)
{
    auto& c = *static_cast<Census*>(data);
    const Census::Open closed = c.open.back();
    if (closed.children != 0 && closed.textFirst && closed.textLast)
        ++c.wrappedInText;
    c.open.pop_back();
}

void XMLCALL onText(void* data, const XML_Char* text, int length)
{
    auto& c = *static_cast<Census*>(data);
    const std::string_view s(text, static_cast<std::size_t>(length));
    if (c.open.empty() || s.find_first_not_of(" \n\t") == std::string_view::npos)
        return;
    Census::Open& top = c.open.back();
    if (top.children == 0)
        top.textFirst = true;
    top.textLast = true;
}

Census census(const std::string& xml)
{
    Census c;
    XML_Parser parser = XML_ParserCreate(nullptr);
    XML_SetUserData(parser, &c);
    XML_SetElementHandler(parser, onStart, onEnd);
    XML_SetCharacterDataHandler(parser, onText);
    XML_SetCommentHandler(
        parser, [](void* data, const XML_Char*) { ++static_cast<Census*>(data)->comments; });
    XML_SetProcessingInstructionHandler(parser, [](void* data, const XML_Char*, const XML_Char*) {
        ++static_cast<Census*>(data)->instructions;
    });
    XML_SetStartCdataSectionHandler(parser,
                                    [](void* data) { ++static_cast<Census*>(data)->cdata; });
    c.wellFormed = XML_Parse(parser, xml.data(), static_cast<int>(xml.size()), 1) == XML_STATUS_OK;
    XML_ParserFree(parser);
    return c;
}

constexpr std::size_t kMiB = 1 << 20;

class BenchGenShape : public ::testing::TestWithParam<const char*>
{};

TEST_P(BenchGenShape, IsDeterministicWellFormedAndOfTheAskedSize)
{
    const GenRun first = generate(std::string(GetParam()) + " 2");
    const GenRun second = generate(std::string(GetParam()) + " 2");
    ASSERT_EQ(first.status, 0);
    EXPECT_TRUE(first.output == second.output) << "two runs gave different bytes";
    EXPECT_GE(first.output.size(), 2 * kMiB);
    // At most one unit (a deep chain is the largest, under 1 MiB) over the size.
    EXPECT_LT(first.output.size(), 3 * kMiB);
    EXPECT_TRUE(census(first.output).wellFormed);
}

INSTANTIATE_TEST_SUITE_P(Shapes, BenchGenShape,
                         ::testing::Values("records", "document", "deep", "wide", "dense"));

TEST(BenchGen, RecordsHoldFieldsEmptyElementsAndEntityReferences)
{
    const GenRun run = generate("records 1");
    const Census c = census(run.output);
    ASSERT_TRUE(c.wellFormed);
    EXPECT_EQ(c.maxDepth, 3u);
    EXPECT_EQ(c.names.at("record"), c.rootChildren);
    const double fieldsPerRecord = double(c.elements - 1 - c.rootChildren) / double(c.rootChildren);
    EXPECT_GE(fieldsPerRecord, 5.0);
    EXPECT_LE(fieldsPerRecord, 11.0);
    EXPECT_GT(c.names.count("flag"), 0u);
    EXPECT_NE(run.output.find("&amp;"), std::string::npos);
    EXPECT_NE(run.output.find("&lt;"), std::string::npos);
}

TEST(BenchGen, DocumentMixesProseConstructs)
{
    const GenRun run = generate("document 1");
    const Census c = census(run.output);
    ASSERT_TRUE(c.wellFormed);
    EXPECT_GT(c.comments, 0u);
    EXPECT_GT(c.instructions, 0u);
    EXPECT_GT(c.cdata, 0u);
    EXPECT_GT(c.names.count("em"), 0u);
    EXPECT_GE(c.maxDepth, 4u); // nested sections with inline elements
    EXPECT_NE(run.output.find("&#233;"), std::string::npos);
    EXPECT_NE(run.output.find("&amp;"), std::string::npos);
    EXPECT_TRUE(std::any_of(run.output.begin(), run.output.end(),
                            [](char ch) { return static_cast<unsigned char>(ch) >= 0x80; }));
}

TEST(BenchGen, DeepNestsTenThousandLevelsWithTextAroundEach)
{
    const Census c = census(generate("deep 1").output);
    ASSERT_TRUE(c.wellFormed);
    EXPECT_EQ(c.maxDepth, 10001u); // the root and 10,000 levels
    // Every level but the innermost has text before and after its child.
    EXPECT_EQ(c.wrappedInText, c.names.at("level") - c.rootChildren);
}

TEST(BenchGen, WideHasExactlyTheChildrenAskedFor)
{
    const Census c = census(generate("wide --children 1000").output);
    ASSERT_TRUE(c.wellFormed);
    EXPECT_EQ(c.rootChildren, 1000u);
    EXPECT_EQ(c.maxDepth, 2u);
}

TEST(BenchGen, DenseHoldsThreeTreeNodesPerTenBytesAtLeast)
{
    const GenRun run = generate("dense 1");
    const Census c = census(run.output);
    ASSERT_TRUE(c.wellFormed);
    EXPECT_EQ(c.maxDepth, 2u);
    EXPECT_EQ(c.rootChildren, c.elements - 1);
    // The tree's nodes: every element and every text segment (three per element, less one).
    const double nodes = 3.0 * double(c.elements) - 1;
    EXPECT_GE(nodes / double(run.output.size()), 0.3);
}

// Replace All's figure needs a word of about 100,000 matches at 100 MB in every shape: the
// generator plants one about once per KiB, as a whole word in a text, nowhere else.
TEST_P(BenchGenShape, PlantsAWordAboutOncePerKiB)
{
    const std::string xml = generate(std::string(GetParam()) + " 2").output;
    const std::string word = "zebra";
    std::size_t count = 0;
    for (std::size_t at = xml.find(word); at != std::string::npos; at = xml.find(word, at + 1)) {
        ++count;
        const auto isLetter = [](char c) { return std::isalnum(static_cast<unsigned char>(c)); };
        EXPECT_FALSE(isLetter(xml[at - 1]) || isLetter(xml[at + word.size()]))
            << xml.substr(at - 20, 50);
        EXPECT_NE(xml[xml.find_last_of("<>", at)], '<')
            << "not in a text: " << xml.substr(at - 20, 50);
    }
    const double perKiB = double(count) / (double(xml.size()) / 1024);
    EXPECT_GT(perKiB, 0.9) << count;
    EXPECT_LE(perKiB, 1.0) << count;
}

TEST(BenchGen, RefusesWhatItCannotMake)
{
    for (const char* args : {"", "records", "records 0", "records x", "tall 1", "wide --children"})
        EXPECT_EQ(generate(args).status, 2) << args;
}

} // namespace

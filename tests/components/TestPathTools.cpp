/*
 * Tests PathTools with parameterised gtest tables: SplitPath breaks a path into folder, file name
 * and extension, and PathFromCommandLine turns a command-line argument into a path. Each table row
 * runs as its own test instance.
 */
#include "PathTools.h"

#include <gtest/gtest.h>

namespace {

// One row: the input path and the three parts SplitPath should give for it.
struct SplitCase
{
    const char* path;
    const char* folder;
    const char* fileName;
    const char* extension;
};

class SplitPathTest : public ::testing::TestWithParam<SplitCase>
{};

TEST_P(SplitPathTest, GivesFolderFileNameAndExtension)
{
    const SplitCase& c = GetParam();
    // The outputs start as "stale", so a case expecting an empty part proves that SplitPath writes
    // every output rather than leaving it untouched.
    std::string folder = "stale", fileName = "stale", extension = "stale";
    PathTools().SplitPath(c.path, folder, fileName, extension);
    EXPECT_EQ(folder, c.folder);
    EXPECT_EQ(fileName, c.fileName);
    EXPECT_EQ(extension, c.extension);
}

// Only '/' separates folders, and the folder keeps it. The extension follows the file name's last
// dot, so dots in folders don't count and ".hidden" has none. "C:\\dir\\f.xml" is all file name.
INSTANTIATE_TEST_SUITE_P(
    Paths, SplitPathTest,
    ::testing::Values(SplitCase{"/a/b/c.xml", "/a/b/", "c.xml", "xml"},
                      SplitCase{"/c.xml", "/", "c.xml", "xml"},
                      SplitCase{"c.xml", "", "c.xml", "xml"}, SplitCase{"", "", "", ""},
                      SplitCase{"/a/b/", "/a/b/", "", ""},
                      SplitCase{"/a/b/README", "/a/b/", "README", ""},
                      SplitCase{"/a.d/b/archive.tar.gz", "/a.d/b/", "archive.tar.gz", "gz"},
                      SplitCase{"/a.d/noext", "/a.d/", "noext", ""},
                      SplitCase{"/home/u/.hidden", "/home/u/", ".hidden", ""},
                      SplitCase{"/home/u/name.", "/home/u/", "name.", ""},
                      SplitCase{"rel/dir/f.XML", "rel/dir/", "f.XML", "XML"},
                      SplitCase{"/d/with space/ä ö.xml", "/d/with space/", "ä ö.xml", "xml"},
                      SplitCase{"C:\\dir\\f.xml", "", "C:\\dir\\f.xml", "xml"}));

struct CommandLineCase
{
    const char* commandLine;
    const char* path;
};

class PathFromCommandLineTest : public ::testing::TestWithParam<CommandLineCase>
{};

TEST_P(PathFromCommandLineTest, StripsBlanksAndOnePairOfQuotes)
{
    EXPECT_EQ(PathTools().PathFromCommandLine(GetParam().commandLine), GetParam().path);
}

// Outer blanks go first, then one matching pair of quotes, double or single. Unmatched or lone
// quotes stay, so "\"" comes back as it is while "\"\"" gives an empty path.
INSTANTIATE_TEST_SUITE_P(CommandLines, PathFromCommandLineTest,
                         ::testing::Values(CommandLineCase{"/a/b.xml", "/a/b.xml"},
                                           CommandLineCase{"  /a/b.xml \t\n", "/a/b.xml"},
                                           CommandLineCase{"\"/a/with space.xml\"",
                                                           "/a/with space.xml"},
                                           CommandLineCase{"  '/a/b.xml'  ", "/a/b.xml"},
                                           // Blanks inside the quotes belong to the name.
                                           CommandLineCase{"\" /a/b.xml \"", " /a/b.xml "},
                                           CommandLineCase{"\"\"/a/b.xml\"\"", "\"/a/b.xml\""},
                                           CommandLineCase{"\"/a/b.xml'", "\"/a/b.xml'"},
                                           CommandLineCase{"\"/a/b.xml", "\"/a/b.xml"},
                                           CommandLineCase{"/it's.xml", "/it's.xml"},
                                           CommandLineCase{"\"", "\""}, CommandLineCase{"\"\"", ""},
                                           CommandLineCase{"   ", ""}, CommandLineCase{"", ""}));

} // namespace

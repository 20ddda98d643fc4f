// Saves that meet real faults, through the document component and through the xmlroundtrip
// program: the save fails with the reason, the old file stays byte for byte and nothing is left
// beside it. A save killed half-way leaves the old file and at most one hidden file, which the
// next save of that file removes.
#include "AtomicFile.h"
#include "SaveFaults.h"
#include "XMLDocument.h"
#include "XmlTestSupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <optional>

using namespace faults;

namespace {

std::string BigDocument(const std::string& name)
{
    return "<" + name + ">" + std::string(300000, 'x') + "</" + name + ">";
}

// The old file (or the folder in its place) is as it was, and the folder holds what it held.
void ExpectUntouched(const Prepared& p, const std::vector<std::string>& listingBefore)
{
    if (!p.oldBytes.empty()) {
        EXPECT_TRUE(testfiles::readFile(p.target) == p.oldBytes) << "the old file changed";
    }
    EXPECT_EQ(Listing(p.folder), listingBefore);
    EXPECT_TRUE(HiddenFiles(p.folder).empty());
}

struct ToolRun
{
    int status = 0;
    std::string output;
};

// Runs xmlroundtrip with args; prepare runs in the child before the program starts.
ToolRun RunTool(const std::vector<std::string>& args, const std::function<void()>& prepare = {})
{
    int fds[2];
    if (::pipe(fds) != 0)
        return {-1, "pipe failed"};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 1);
        ::dup2(fds[1], 2);
        ::close(fds[0]);
        ::close(fds[1]);
        // Opened before prepare may drop privileges: the build folder need not be open to
        // the unprivileged user (a checkout under a private folder), the program file is.
        const int program = ::open(XMLROUNDTRIP_BIN, O_RDONLY | O_CLOEXEC);
        if (prepare)
            prepare();
        std::vector<char*> argv{const_cast<char*>(XMLROUNDTRIP_BIN)};
        for (const std::string& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        if (program >= 0)
            ::fexecve(program, argv.data(), environ);
        ::_exit(127);
    }
    ::close(fds[1]);
    ToolRun run;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
        run.output.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    ::waitpid(pid, &run.status, 0);
    return run;
}

// A process of the unprivileged user (root runs drop to nobody for good).
void BecomeUnprivileged()
{
    if (::geteuid() == 0 && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0))
        ::_exit(126);
}

class SaveFaults : public ::testing::TestWithParam<FaultCase>
{
protected:
    void TearDown() override { Release(prepared); }
    xmltest::TempDir dir;
    Prepared prepared;
};

} // namespace

TEST_P(SaveFaults, DocumentSaveSaysWhyAndKeepsTheOldFile)
{
    const FaultCase& c = GetParam();
    const std::string source = dir.file("source.xml");
    testfiles::writeFile(source, BigDocument("new"));
    XMLDocument doc = XMLDocument::Create();
    doc.LoadFile(source);
    doc.SetName("changed");
    prepared = Prepare(c.fault, dir.path().string(), BigDocument("old"));
    if (!prepared.skip.empty())
        GTEST_SKIP() << prepared.skip;
    const std::vector<std::string> before = Listing(prepared.folder);

    const auto save = [&]() -> std::string {
        std::optional<Unprivileged> as;
        if (prepared.unprivileged)
            as.emplace();
        try {
            doc.SaveFile(prepared.target);
            return "saved";
        } catch (const XMLError& error) {
            return error.what();
        }
    };
    // The child keeps SIGXFSZ's default action: the save itself must not die of it.
    const std::string message = c.fault == Fault::FileSizeLimit ? RunInChild(save, LimitFileSize)
                                                                : save();
    EXPECT_NE(message.find(c.reason), std::string::npos) << message;
    EXPECT_NE(message.find("Cannot save \"" + prepared.target + "\""), std::string::npos)
        << message;
    ExpectUntouched(prepared, before);
    EXPECT_EQ(doc.FileName(), source) << "a failed save does not rename the document";
}

TEST_P(SaveFaults, ToolSaysWhyExitsOneAndKeepsTheOldFile)
{
    const FaultCase& c = GetParam();
    const std::string source = dir.file("source.xml");
    testfiles::writeFile(source, BigDocument("new"));
    prepared = Prepare(c.fault, dir.path().string(), BigDocument("old"));
    if (!prepared.skip.empty())
        GTEST_SKIP() << prepared.skip;
    const std::vector<std::string> before = Listing(prepared.folder);

    const ToolRun run = RunTool({source, prepared.target, "--rename", "1", "changed"}, [&] {
        if (c.fault == Fault::FileSizeLimit)
            LimitFileSize();
        if (prepared.unprivileged)
            BecomeUnprivileged();
    });
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 1)
        << "status " << run.status << ": " << run.output;
    EXPECT_NE(run.output.find(c.reason), std::string::npos) << run.output;
    ExpectUntouched(prepared, before);
}

INSTANTIATE_TEST_SUITE_P(Faults, SaveFaults, ::testing::ValuesIn(kFaults), FaultName);

namespace {

// About 32 MB of small elements: long enough to write that a save can be caught half-way.
std::string LargeDocument(const std::string& name)
{
    std::string xml = "<" + name + ">\n";
    const std::string element = "<e a=\"1\">some text that takes room</e>\n";
    xml.reserve(element.size() * 800000 + 64);
    for (int i = 0; i < 800000; ++i)
        xml += element;
    xml += "</" + name + ">\n";
    return xml;
}

// Waits until pid has written at least a megabyte into a file in folder that is not yet the
// target (an unnamed file, or a hidden one), then stops it there. False when the save finished
// (or the process ended) first.
bool StopMidSave(pid_t pid, const std::string& folder, const std::string& target)
{
    const std::string fdFolder = "/proc/" + std::to_string(pid) + "/fd";
    for (;;) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return false;
        if (DIR* fds = ::opendir(fdFolder.c_str())) {
            while (const dirent* entry = ::readdir(fds)) {
                const std::string fd = fdFolder + "/" + entry->d_name;
                char link[4096];
                const ssize_t n = ::readlink(fd.c_str(), link, sizeof link - 1);
                if (n <= 0)
                    continue;
                const std::string path(link, static_cast<std::size_t>(n));
                struct stat info = {};
                if (path.rfind(folder + "/", 0) == 0 && path != target
                    && ::stat(fd.c_str(), &info) == 0 && info.st_size >= (1 << 20)) {
                    ::kill(pid, SIGSTOP);
                    ::closedir(fds);
                    ::waitpid(pid, &status, WUNTRACED);
                    return WIFSTOPPED(status);
                }
            }
            ::closedir(fds);
        }
    }
}

void KillAndReap(pid_t pid)
{
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

} // namespace

// The real program, killed while it writes: the old file stays whole, no more than one hidden
// file is left, and the next save leaves none.
TEST(SaveKill, ToolKilledMidSaveKeepsTheOldFileAndTheNextSaveLeavesNothing)
{
    xmltest::TempDir dir;
    const std::string folder = dir.file("place");
    std::filesystem::create_directories(folder);
    const std::string source = dir.file("source.xml");
    const std::string target = folder + "/doc.xml";
    testfiles::writeFile(source, LargeDocument("new"));
    const std::string old = BigDocument("old");
    testfiles::writeFile(target, old);

    bool caught = false;
    for (int attempt = 0; attempt < 5 && !caught; ++attempt) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::execl(XMLROUNDTRIP_BIN, XMLROUNDTRIP_BIN, source.c_str(), target.c_str(), "--rename",
                    "1", "changed", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        caught = StopMidSave(pid, folder, target);
        if (caught) {
            EXPECT_TRUE(testfiles::readFile(target) == old)
                << "the target changed before the save finished";
            KillAndReap(pid);
        } else {
            testfiles::writeFile(target, old); // finished too soon: try again
        }
    }
    ASSERT_TRUE(caught) << "no attempt was caught in the middle of its save";
    EXPECT_TRUE(testfiles::readFile(target) == old);
    EXPECT_LE(HiddenFiles(folder).size(), 1u);

    const ToolRun next = RunTool({source, target, "--rename", "1", "changed"});
    EXPECT_TRUE(WIFEXITED(next.status) && WEXITSTATUS(next.status) == 0) << next.output;
    EXPECT_TRUE(HiddenFiles(folder).empty());
    EXPECT_EQ(Listing(folder), std::vector<std::string>({"doc.xml"}));
    EXPECT_EQ(testfiles::readFile(target).substr(0, 9), "<changed>");
}

// Where the file system has no unnamed files the new contents are in a hidden file from the
// start: a killed save leaves exactly that one, and the next save of the same file removes it.
TEST(SaveKill, HiddenFileOfAKilledSaveIsRemovedByTheNextSave)
{
    xmltest::TempDir dir;
    const std::string folder = dir.file("place");
    std::filesystem::create_directories(folder);
    const std::string source = dir.file("source.xml");
    const std::string target = folder + "/doc.xml";
    testfiles::writeFile(source, LargeDocument("new"));
    const std::string old = BigDocument("old");
    testfiles::writeFile(target, old);
    XMLDocument doc = XMLDocument::Create();
    doc.LoadFile(source);
    doc.SetName("changed");

    AtomicFile::SetUnnamedFilesAllowed(false);
    bool caught = false;
    for (int attempt = 0; attempt < 5 && !caught; ++attempt) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            try {
                doc.SaveFile(target);
            } catch (...) {
            }
            ::_exit(0);
        }
        caught = StopMidSave(pid, folder, target);
        if (caught)
            KillAndReap(pid);
        else
            testfiles::writeFile(target, old);
    }
    ASSERT_TRUE(caught) << "no attempt was caught in the middle of its save";
    EXPECT_TRUE(testfiles::readFile(target) == old);
    const std::vector<std::string> left = HiddenFiles(folder);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(AtomicFile::IsTemporaryOf(left[0], "doc.xml")) << left[0];

    doc.SaveFile(target);
    AtomicFile::SetUnnamedFilesAllowed(true);
    EXPECT_EQ(Listing(folder), std::vector<std::string>({"doc.xml"}));
    EXPECT_EQ(testfiles::readFile(target).substr(0, 9), "<changed>");
}

// The one file-replacing routine of the program: which hidden files a save may remove, the
// hidden-file path of file systems without unnamed files, and SIGXFSZ held back.
#include "AtomicFile.h"
#include "SaveFaults.h"
#include "XmlTestSupport.h"

#include <csignal>

#include <sys/file.h>

using namespace faults;

namespace {

// A pid that belonged to a process that is gone.
pid_t DeadPid()
{
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
}

void Replace(const std::string& target, const std::string& bytes)
{
    AtomicFile file(target);
    file.Write(bytes.data(), bytes.size());
    file.Commit();
}

class AtomicFileModes : public ::testing::TestWithParam<bool>
{
protected:
    void SetUp() override { AtomicFile::SetUnnamedFilesAllowed(GetParam()); }
    void TearDown() override { AtomicFile::SetUnnamedFilesAllowed(true); }
    xmltest::TempDir dir;
};

} // namespace

// Only hidden files of this very target whose process is gone and that nobody holds locked are
// removed: a save in progress elsewhere, another file's and a stranger's hidden files stay.
TEST_P(AtomicFileModes, SaveRemovesOnlyStaleHiddenFilesOfItsTarget)
{
    const std::string folder = dir.path().string();
    const std::string target = dir.file("doc.xml");
    testfiles::writeFile(target, "old");
    const std::string dead = std::to_string(DeadPid());
    // A live process that holds its file locked, as a save in progress does.
    const std::string lockedName = ".doc.xml." + dead + ".lockd1.tmp";
    const int locked = ::open((folder + "/" + lockedName).c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(locked, 0);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
        ::flock(locked, LOCK_EX);
        if (::write(ready[1], "x", 1) != 1)
            ::_exit(1);
        ::pause();
        ::_exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(locked);

    const struct
    {
        std::string name;
        bool removed;
    } cases[] = {
        {".doc.xml." + dead + ".a1b2c3.tmp", true},
        {".doc.xml." + std::to_string(::getppid()) + ".a1b2c3.tmp", false}, // a running process
        {lockedName, false},
        {".other.xml." + dead + ".a1b2c3.tmp", false}, // another file's
        {".doc.xml.a1b2c3", false}, // an older version's name: it names no owner to check
        {".doc.xml.backup", false}, // ... and a user's file can look the same
        {".doc.xml." + dead + ".A1B2C3.tmp", false},
        {"doc.xml." + dead + ".a1b2c3.tmp", false},
    };
    for (const auto& c : cases) {
        if (c.name != lockedName)
            testfiles::writeFile(folder + "/" + c.name, "partial");
    }
    Replace(target, "new");

    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    EXPECT_EQ(testfiles::readFile(target), "new");
    for (const auto& c : cases)
        EXPECT_EQ(std::filesystem::exists(folder + "/" + c.name), !c.removed) << c.name;
}

TEST_P(AtomicFileModes, CommitKeepsPermissionsAndLeavesNothingBeside)
{
    const std::string target = dir.file("doc.xml");
    testfiles::writeFile(target, "old");
    ::chmod(target.c_str(), 0640);
    Replace(target, "new");
    struct stat info = {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(testfiles::readFile(target), "new");
    EXPECT_EQ(Listing(dir.path().string()), std::vector<std::string>({"doc.xml"}));
    // The stamp a commit returns is the file now in place.
    AtomicFile again(target);
    again.Write("newer", 5);
    const FileStamp stamp = again.Commit();
    EXPECT_EQ(FileStamp::Of(target), stamp);
}

TEST_P(AtomicFileModes, UncommittedFileLeavesTheOldOneAndNothingBeside)
{
    const std::string target = dir.file("doc.xml");
    testfiles::writeFile(target, "old");
    {
        AtomicFile file(target);
        file.Write("half of the new", 15);
    }
    EXPECT_EQ(testfiles::readFile(target), "old");
    EXPECT_EQ(Listing(dir.path().string()), std::vector<std::string>({"doc.xml"}));
}

INSTANTIATE_TEST_SUITE_P(Files, AtomicFileModes, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& mode) {
                             return mode.param ? "Unnamed" : "HiddenFromTheStart";
                         });

// Past the size limit the write fails with EFBIG; the signal the kernel sends with it is taken
// before the mask is restored, so the process neither dies now nor later.
TEST(AtomicFileSignals, FileSizeLimitFailsTheWriteAndTheProcessLives)
{
    xmltest::TempDir dir;
    const std::string target = dir.file("doc.xml");
    testfiles::writeFile(target, "old");
    const std::string result = RunInChild(
        [&]() -> std::string {
            std::string reason;
            try {
                const std::string big(kSizeLimit * 2, 'x');
                Replace(target, big);
            } catch (const AtomicFileError& error) {
                reason = error.what();
            }
            sigset_t pending, mask;
            sigpending(&pending);
            ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
            return reason + "|pending=" + std::to_string(sigismember(&pending, SIGXFSZ))
                   + "|blocked=" + std::to_string(sigismember(&mask, SIGXFSZ));
        },
        LimitFileSize);
    EXPECT_EQ(result, "File too large|pending=0|blocked=0");
    EXPECT_EQ(testfiles::readFile(target), "old");
    EXPECT_EQ(Listing(dir.path().string()), std::vector<std::string>({"doc.xml"}));
}

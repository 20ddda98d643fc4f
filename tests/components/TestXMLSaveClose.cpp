// A save whose temporary file fails to close: the error is reported, the old file stays, and
// the descriptor is closed once only (a second close could close a file opened meanwhile).
#include "XMLDocument.h"
#include "XmlTestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

bool g_failNextClose = false;
int g_failedFd = -1;
int g_closesAfterFailure = 0;

} // namespace

// Stands in for the C library's close in this executable: fails the first close after arming
// the way Linux does (the descriptor is released, EIO is reported) and counts any later close
// of the same descriptor.
extern "C" int close(int fd)
{
    if (g_failNextClose && fd > 2) {
        g_failNextClose = false;
        g_failedFd = fd;
        syscall(SYS_close, fd);
        errno = EIO;
        return -1;
    }
    if (fd == g_failedFd)
        ++g_closesAfterFailure;
    return static_cast<int>(syscall(SYS_close, fd));
}

TEST(SaveClose, FailedCloseIsReportedOnceAndKeepsTheOldFile)
{
    xmltest::TempDir dir;
    const std::string source = dir.file("in.xml");
    const std::string target = dir.file("target.xml");
    xmltest::writeFile(source, "<r>a</r>");
    xmltest::writeFile(target, "old");
    XMLDocument doc = XMLDocument::Create();
    doc.LoadFile(source);
    doc.SetName("changed");

    g_failNextClose = true;
    try {
        doc.SaveFile(target);
        ADD_FAILURE() << "a save whose file did not close was reported as done";
    } catch (const XMLError& error) {
        EXPECT_NE(std::string(error.what()).find(target), std::string::npos) << error.what();
    }
    const int closesAfterFailure = g_closesAfterFailure;
    g_failNextClose = false;
    g_failedFd = -1;

    EXPECT_EQ(closesAfterFailure, 0) << "the failed descriptor was closed again";
    EXPECT_EQ(xmltest::readFile(target), "old");
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path()))
        ++files;
    EXPECT_EQ(files, 2u); // in.xml and target.xml: the temporary is gone

    doc.SaveFile(target);
    EXPECT_EQ(xmltest::readFile(target), "<changed>a</changed>");
}

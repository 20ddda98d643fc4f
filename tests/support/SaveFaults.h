#pragma once

// Real faults for saves, shared by the component and window tests: a child process under a file
// size limit, a read-only file or folder, a missing folder, a folder in the file's place and a
// full file system. Nothing is simulated: the save meets the fault in the kernel.

#include "TestFiles.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/fsuid.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace faults {

enum class Fault {
    FileSizeLimit,
    ReadOnlyFile,
    ReadOnlyFolder,
    MissingFolder,
    TargetIsFolder,
    FullFileSystem
};

struct FaultCase
{
    const char* name;
    Fault fault;
    const char* reason; // what the message must say
};

// Every fault, and the reason the user must be given for it.
inline const FaultCase kFaults[] = {
    {"FileSizeLimit", Fault::FileSizeLimit, "File too large"},
    {"ReadOnlyFile", Fault::ReadOnlyFile, "the file is read-only"},
    {"ReadOnlyFolder", Fault::ReadOnlyFolder, "is not writable"},
    {"MissingFolder", Fault::MissingFolder, "does not exist"},
    {"TargetIsFolder", Fault::TargetIsFolder, "it is a folder"},
    {"FullFileSystem", Fault::FullFileSystem, "No space left on device"},
};

inline std::string FaultName(const ::testing::TestParamInfo<FaultCase>& info)
{
    return info.param.name;
}

// The limit the file size fault sets; documents saved under it are larger.
constexpr rlim_t kSizeLimit = 50000;
// The user a root test run becomes where permissions must bite.
constexpr uid_t kNobody = 65534;

// Names in folder, sorted ("" entries never appear).
inline std::vector<std::string> Listing(const std::string& folder)
{
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Names in folder that start with a dot: where a save's temporary would show.
inline std::vector<std::string> HiddenFiles(const std::string& folder)
{
    std::vector<std::string> hidden;
    for (const std::string& name : Listing(folder)) {
        if (name[0] == '.')
            hidden.push_back(name);
    }
    return hidden;
}

// Runs body in a child process and returns what it returned; a child that did not exit normally
// (a signal killed it) gives "killed by signal N".
inline std::string RunInChild(const std::function<std::string()>& body,
                              const std::function<void()>& beforeBody = {})
{
    int fds[2];
    if (::pipe(fds) != 0)
        return "pipe failed";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        if (beforeBody)
            beforeBody();
        const std::string out = body();
        std::size_t done = 0;
        while (done < out.size()) {
            const ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status))
        return "killed by signal " + std::to_string(WTERMSIG(status));
    return out;
}

// The file size limit of the fault, for a child: SIGXFSZ keeps its default action (death), as
// in a program that did nothing about it.
inline void LimitFileSize()
{
    ::signal(SIGXFSZ, SIG_DFL);
    const rlimit limit{kSizeLimit, kSizeLimit};
    ::setrlimit(RLIMIT_FSIZE, &limit);
}

// For its lifetime this thread meets file permissions as an ordinary user: root passes every
// permission check, so a root run takes the file system identity of "nobody" (per thread, and
// without the capabilities that would override permissions).
class Unprivileged
{
public:
    Unprivileged()
    {
        if (::geteuid() == 0) {
            ::setfsgid(kNobody);
            ::setfsuid(kNobody);
            m_active = true;
        }
    }
    ~Unprivileged()
    {
        if (m_active) {
            ::setfsuid(0);
            ::setfsgid(0);
        }
    }
    Unprivileged(const Unprivileged&) = delete;
    Unprivileged& operator=(const Unprivileged&) = delete;
    // Gives path to the user this scope acts as (a root run hands it to nobody).
    static void Own(const std::string& path)
    {
        if (::geteuid() == 0 && ::chown(path.c_str(), kNobody, kNobody) != 0) {
        }
    }

private:
    bool m_active = false;
};

// Mounts a tmpfs of bytes at folder, visible to this thread only (its own mount namespace, so
// nothing stays mounted if the test dies). Returns why it cannot, or "".
inline std::string MountSmallFileSystem(const std::string& folder, std::size_t bytes)
{
    static bool privateNamespace = false;
    if (!privateNamespace) {
        if (::unshare(CLONE_NEWNS) != 0)
            return std::string("no mount namespace of our own: ") + std::strerror(errno);
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::string("cannot make the mounts private: ") + std::strerror(errno);
        privateNamespace = true;
    }
    std::filesystem::create_directories(folder);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0777";
    if (::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
        return std::string("cannot mount a small tmpfs: ") + std::strerror(errno);
    return {};
}

inline void Unmount(const std::string& folder)
{
    ::umount2(folder.c_str(), MNT_DETACH);
}

// Where a fault's target lives and what it holds before the save.
struct Prepared
{
    std::string target;
    std::string folder;   // the target's folder: no temporary may stay there
    std::string oldBytes; // "" when there is no old file
    bool unprivileged = false;
    std::string mount; // a mount point to take down afterwards
    std::string skip;  // why the fault cannot be set up here
};

// Sets up fault in base (made reachable for nobody); the old file, where there is one, holds
// oldBytes. When opened is given, it is called with the target path before the fault is armed
// (the window opens its document from it then).
inline Prepared Prepare(Fault fault, const std::string& base, const std::string& oldBytes,
                        const std::function<void(const std::string&)>& opened = {})
{
    ::chmod(base.c_str(), 0755);
    Prepared p;
    p.folder = base + "/" + "place";
    std::filesystem::create_directories(p.folder);
    p.target = p.folder + "/doc.xml";
    p.oldBytes = oldBytes;
    const auto writeOld = [&] {
        testfiles::writeFile(p.target, oldBytes);
        if (opened)
            opened(p.target);
    };
    switch (fault) {
    case Fault::FileSizeLimit:
        writeOld();
        break;
    case Fault::ReadOnlyFile:
        writeOld();
        ::chmod(p.target.c_str(), 0444);
        break;
    case Fault::ReadOnlyFolder:
        // A new file: one that exists and may be written is rewritten in place.
        p.oldBytes.clear();
        Unprivileged::Own(p.folder);
        ::chmod(p.folder.c_str(), 0555);
        p.unprivileged = true;
        break;
    case Fault::MissingFolder:
        p.folder = base + "/gone";
        p.target = p.folder + "/doc.xml";
        p.oldBytes.clear();
        break;
    case Fault::TargetIsFolder:
        std::filesystem::create_directories(p.target + "/inside");
        p.oldBytes.clear();
        break;
    case Fault::FullFileSystem:
        p.skip = MountSmallFileSystem(p.folder, 512 * 1024);
        if (!p.skip.empty())
            break;
        p.mount = p.folder;
        writeOld();
        break;
    }
    return p;
}

// Takes the fault down again so the scratch folder can be removed.
inline void Release(const Prepared& p)
{
    if (!p.mount.empty())
        Unmount(p.mount);
    if (!p.folder.empty())
        ::chmod(p.folder.c_str(), 0755);
}

} // namespace faults

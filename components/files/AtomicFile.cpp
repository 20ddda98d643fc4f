#include "AtomicFile.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::atomic<bool> g_unnamedFilesAllowed{true};

const char* const kSuffix = ".tmp";

std::string SystemReason(int error)
{
    return std::strerror(error);
}

std::string Quoted(const std::string& text)
{
    return "\"" + text + "\"";
}

// Six letters and digits that differ between calls, processes and runs.
std::string RandomPart()
{
    static std::atomic<std::uint64_t> counter{0};
    timespec now = {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    std::uint64_t x = static_cast<std::uint64_t>(now.tv_nsec)
                      ^ (static_cast<std::uint64_t>(now.tv_sec) << 30)
                      ^ (static_cast<std::uint64_t>(::getpid()) << 17)
                      ^ (counter++ * 0x9E3779B97F4A7C15ull);
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string out;
    for (int i = 0; i < 6; ++i) {
        out += digits[x % 36];
        x /= 36;
    }
    return out;
}

// The pid in a hidden file's name, or 0 when the name is not one of ours for target.
long OwnerOf(const std::string& name, const std::string& target)
{
    const std::string prefix = "." + target + ".";
    const std::size_t suffixLength = std::strlen(kSuffix);
    if (name.size() <= prefix.size() + suffixLength || name.compare(0, prefix.size(), prefix) != 0
        || name.compare(name.size() - suffixLength, suffixLength, kSuffix) != 0)
        return 0;
    const std::string middle = name.substr(prefix.size(),
                                           name.size() - prefix.size() - suffixLength);
    const std::size_t dot = middle.find('.');
    if (dot == 0 || dot == std::string::npos || middle.size() - dot - 1 != 6)
        return 0;
    long pid = 0;
    for (std::size_t i = 0; i < dot; ++i) {
        if (middle[i] < '0' || middle[i] > '9' || pid > 100000000)
            return 0;
        pid = pid * 10 + (middle[i] - '0');
    }
    for (std::size_t i = dot + 1; i < middle.size(); ++i) {
        const char c = middle[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')))
            return 0;
    }
    return pid;
}

// Removes the hidden files of earlier saves of base whose process is gone. A file whose process
// still runs, or that some process holds locked, may be a save in progress and stays.
// Temporaries of older versions (".BASE." and six letters or digits) are left alone: that name
// carries no owner, and a user's ".BASE.backup" or a running rsync's file looks the same.
void RemoveStaleTemporaries(const std::string& folder, const std::string& base)
{
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr)
        return;
    const long self = static_cast<long>(::getpid());
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        const long pid = OwnerOf(name, base);
        if (pid <= 0 || pid == self)
            continue;
        if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)
            continue;
        const std::string path = folder + "/" + name;
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0)
            continue;
        struct stat info = {};
        if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
            ::unlink(path.c_str());
        ::close(fd);
    }
    ::closedir(dir);
}

// Why a new file cannot be made in folder.
std::string FolderReason(const std::string& folder, int error)
{
    switch (error) {
    case ENOENT:
    case ENOTDIR:
        return "the folder " + Quoted(folder) + " does not exist";
    case EACCES:
    case EPERM:
    case EROFS:
        return "the folder " + Quoted(folder) + " is not writable (" + SystemReason(error) + ")";
    default:
        return SystemReason(error);
    }
}

} // namespace

void AtomicFile::SetUnnamedFilesAllowed(bool allowed)
{
    g_unnamedFilesAllowed = allowed;
}

bool AtomicFile::IsTemporaryOf(const std::string& fileName, const std::string& targetName)
{
    return OwnerOf(fileName, targetName) > 0;
}

AtomicFile::AtomicFile(const std::string& path)
    : m_target(path)
{
    if (path.empty())
        throw AtomicFileError("no file name");
    struct stat info = {};
    if (::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
        // Replace the file the link points to, not the link.
        if (char* resolved = ::realpath(path.c_str(), nullptr)) {
            m_target = resolved;
            std::free(resolved);
        }
    }
    m_existed = ::stat(m_target.c_str(), &info) == 0;
    if (m_existed) {
        if (S_ISDIR(info.st_mode))
            throw AtomicFileError("it is a folder");
        if (!S_ISREG(info.st_mode))
            throw AtomicFileError("it is not a regular file");
        // Root may write anything; a file without any write permission is still meant to stay.
        if ((info.st_mode & 0222) == 0
            || (::faccessat(AT_FDCWD, m_target.c_str(), W_OK, AT_EACCESS) != 0
                && (errno == EACCES || errno == EPERM)))
            throw AtomicFileError("the file is read-only");
        m_mode = info.st_mode & 07777;
        m_uid = info.st_uid;
        m_gid = info.st_gid;
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        m_mode = 0666 & ~mask;
    }

    const auto slash = m_target.find_last_of('/');
    m_folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : m_target.substr(0, slash));
    m_base = slash == std::string::npos ? m_target : m_target.substr(slash + 1);
    RemoveStaleTemporaries(m_folder, m_base);

    sigset_t xfsz, previous;
    sigemptyset(&xfsz);
    sigaddset(&xfsz, SIGXFSZ);
    if (::pthread_sigmask(SIG_BLOCK, &xfsz, &previous) == 0)
        m_unblockXfsz = !sigismember(&previous, SIGXFSZ);
    try {
        if (g_unnamedFilesAllowed)
            openUnnamed();
        if (m_fd < 0)
            openNamed();
    } catch (...) {
        discard();
        throw;
    }
}

AtomicFile::~AtomicFile()
{
    discard();
}

void AtomicFile::openUnnamed()
{
    m_fd = ::open(m_folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (m_fd >= 0)
        return;
    const int error = errno;
    // The file system (or the kernel) has no unnamed files: a named one serves.
    if (error == EOPNOTSUPP || error == EISDIR || error == EINVAL)
        return;
    fail(error);
}

void AtomicFile::openNamed()
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = m_folder + "/." + m_base + "." + std::to_string(::getpid()) + "."
                                 + RandomPart() + kSuffix;
        m_fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (m_fd >= 0) {
            m_tempPath = name;
            // Held until the file is renamed or removed: a running save is never stale.
            ::flock(m_fd, LOCK_EX | LOCK_NB);
            return;
        }
        if (errno != EEXIST)
            fail(errno);
    }
    fail(EEXIST);
}

void AtomicFile::giveName()
{
    ::flock(m_fd, LOCK_EX | LOCK_NB);
    const std::string self = "/proc/self/fd/" + std::to_string(m_fd);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = m_folder + "/." + m_base + "." + std::to_string(::getpid()) + "."
                                 + RandomPart() + kSuffix;
        int done = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW);
        if (done != 0 && errno == ENOENT) // no /proc: the privileged way
            done = ::linkat(m_fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH);
        if (done == 0) {
            m_tempPath = name;
            return;
        }
        if (errno != EEXIST)
            throw AtomicFileError(SystemReason(errno));
    }
    throw AtomicFileError(SystemReason(EEXIST));
}

void AtomicFile::Write(const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(m_fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw AtomicFileError(SystemReason(errno));
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

FileStamp AtomicFile::Commit()
{
    if (m_fd < 0 || m_committed)
        throw AtomicFileError("the file was already written");
    if (m_existed && ::fchown(m_fd, m_uid, m_gid) != 0) {
        // Not the owner: the file becomes ours, which is what a rewrite gives anyway.
    }
    if (::fchmod(m_fd, static_cast<mode_t>(m_mode)) != 0 || ::fsync(m_fd) != 0)
        throw AtomicFileError(SystemReason(errno));
    struct stat info = {};
    if (::fstat(m_fd, &info) != 0)
        throw AtomicFileError(SystemReason(errno));
    if (m_tempPath.empty())
        giveName();
    // A failed close has released the descriptor all the same: never close it twice.
    const int closed = ::close(m_fd);
    m_fd = -1;
    if (closed != 0)
        throw AtomicFileError(SystemReason(errno));
    if (::rename(m_tempPath.c_str(), m_target.c_str()) != 0)
        throw AtomicFileError(SystemReason(errno));
    m_tempPath.clear();
    m_committed = true;
    // Make the rename itself durable; failing here loses nothing already visible.
    const int dir = ::open(m_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return FileStamp::FromStat(info);
}

void AtomicFile::discard()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    if (!m_tempPath.empty()) {
        ::unlink(m_tempPath.c_str());
        m_tempPath.clear();
    }
    if (m_unblockXfsz) {
        m_unblockXfsz = false;
        // A write past the size limit left the signal pending: take it before unblocking.
        sigset_t xfsz;
        sigemptyset(&xfsz);
        sigaddset(&xfsz, SIGXFSZ);
        const timespec none = {};
        while (::sigtimedwait(&xfsz, nullptr, &none) == SIGXFSZ) {
        }
        ::pthread_sigmask(SIG_UNBLOCK, &xfsz, nullptr);
    }
}

void AtomicFile::fail(int error) const
{
    throw AtomicFileError(FolderReason(m_folder, error));
}

#include "AtomicFile.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <map>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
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

// The file path leads to: symbolic links followed, also to a name that does not exist yet (a
// dangling link names the file to create). A loop of links stops at 40, as the kernel does.
std::string ResolveLinks(const std::string& path)
{
    std::string current = path;
    for (int depth = 0; depth < 40; ++depth) {
        struct stat info = {};
        if (::lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode))
            return current;
        std::string link(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 255) + 1, '\0');
        const ssize_t n = ::readlink(current.c_str(), link.data(), link.size());
        if (n <= 0 || static_cast<std::size_t>(n) >= link.size())
            return current;
        link.resize(static_cast<std::size_t>(n));
        if (link[0] == '/') {
            current = link;
        } else {
            const auto slash = current.find_last_of('/');
            current = slash == std::string::npos ? link : current.substr(0, slash + 1) + link;
        }
    }
    return current;
}

using Attributes = std::map<std::string, std::string>;

// Splits a listxattr answer into names.
std::vector<std::string> AttributeNames(const std::string& list)
{
    std::vector<std::string> names;
    for (std::size_t pos = 0; pos < list.size();) {
        const std::size_t end = list.find('\0', pos);
        const std::size_t stop = end == std::string::npos ? list.size() : end;
        if (stop > pos)
            names.push_back(list.substr(pos, stop - pos));
        pos = stop + 1;
    }
    return names;
}

// Every extended attribute of a file (the access ACL is one: system.posix_acl_access), through
// path or, when fd >= 0, the descriptor. False when they cannot all be read; a file system
// without extended attributes has none.
bool ReadAttributes(const std::string& path, int fd, Attributes& out)
{
    out.clear();
    std::string list;
    for (;;) {
        const ssize_t size = fd >= 0 ? ::flistxattr(fd, nullptr, 0)
                                     : ::llistxattr(path.c_str(), nullptr, 0);
        if (size < 0)
            return errno == ENOTSUP;
        list.assign(static_cast<std::size_t>(size), '\0');
        const ssize_t got = fd >= 0 ? ::flistxattr(fd, list.data(), list.size())
                                    : ::llistxattr(path.c_str(), list.data(), list.size());
        if (got >= 0) {
            list.resize(static_cast<std::size_t>(got));
            break;
        }
        if (errno != ERANGE)
            return false;
    }
    for (const std::string& name : AttributeNames(list)) {
        std::string value;
        for (;;) {
            const ssize_t size = fd >= 0 ? ::fgetxattr(fd, name.c_str(), nullptr, 0)
                                         : ::lgetxattr(path.c_str(), name.c_str(), nullptr, 0);
            if (size < 0)
                return false;
            value.assign(static_cast<std::size_t>(size), '\0');
            const ssize_t got = fd >= 0 ? ::fgetxattr(fd, name.c_str(), value.data(), value.size())
                                        : ::lgetxattr(path.c_str(), name.c_str(), value.data(),
                                                      value.size());
            if (got >= 0) {
                value.resize(static_cast<std::size_t>(got));
                break;
            }
            if (errno != ERANGE)
                return false;
        }
        out[name] = value;
    }
    return true;
}

const char* const kAccessAcl = "system.posix_acl_access";

// Where the new bytes wait when the target's folder is not writable.
std::string PrivateFolder()
{
    for (const char* variable : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
        const char* value = std::getenv(variable);
        struct stat info = {};
        if (value != nullptr && value[0] == '/' && ::stat(value, &info) == 0
            && S_ISDIR(info.st_mode) && ::access(value, W_OK | X_OK) == 0)
            return value;
    }
    return "/tmp";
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
    // Write the file a link points to, not the link; a dangling link names the file to create.
    m_target = ResolveLinks(path);
    struct stat info = {};
    m_existed = ::stat(m_target.c_str(), &info) == 0;
    if (m_existed) {
        if (S_ISDIR(info.st_mode))
            throw AtomicFileError("it is a folder");
        if (!S_ISREG(info.st_mode))
            throw AtomicFileError("it is not a regular file");
        // Root may write anything; a file without any write permission is still meant to stay.
        if ((info.st_mode & 0222) == 0
            || (::faccessat(AT_FDCWD, m_target.c_str(), W_OK, AT_EACCESS) != 0
                && (errno == EACCES || errno == EPERM || errno == EROFS)))
            throw AtomicFileError("the file is read-only");
        m_mode = info.st_mode & 07777;
        m_uid = info.st_uid;
        m_gid = info.st_gid;
        m_links = info.st_nlink;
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
    // A new file takes its mode from the kernel (the umask, or the folder's default ACL); a
    // replacement stays private until it has the old file's rights.
    const unsigned mode = m_existed ? 0600 : 0666;
    try {
        int error = g_unnamedFilesAllowed ? openUnnamed(mode) : -1;
        if (error < 0)
            error = openNamed(m_folder, mode);
        // A file this user may write, in a folder they may not: rewritten in place.
        if (error != 0 && m_existed && (error == EACCES || error == EPERM)) {
            m_inPlace = true;
            if (openNamed(PrivateFolder(), 0600) == 0)
                error = 0;
        }
        if (error != 0)
            fail(error);
    } catch (...) {
        discard();
        throw;
    }
}

AtomicFile::~AtomicFile()
{
    discard();
}

int AtomicFile::openUnnamed(unsigned mode)
{
    m_fd = ::open(m_folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, static_cast<mode_t>(mode));
    if (m_fd >= 0)
        return 0;
    const int error = errno;
    // The file system (or the kernel) has no unnamed files: a named one serves.
    if (error == EOPNOTSUPP || error == EISDIR || error == EINVAL)
        return -1;
    return error;
}

int AtomicFile::openNamed(const std::string& folder, unsigned mode)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = folder + "/." + m_base + "." + std::to_string(::getpid()) + "."
                                 + RandomPart() + kSuffix;
        m_fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC,
                      static_cast<mode_t>(mode));
        if (m_fd >= 0) {
            m_tempPath = name;
            // Held until the file is renamed or removed: a running save is never stale.
            ::flock(m_fd, LOCK_EX | LOCK_NB);
            return 0;
        }
        if (errno != EEXIST)
            return errno;
    }
    return EEXIST;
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

// Gives the new file everything the old one has; false when some of it cannot be given, and
// the old file must then be rewritten in place rather than replaced.
bool AtomicFile::carryIdentity()
{
    if (m_links != 1)
        return false;
    Attributes old;
    if (!ReadAttributes(m_target, -1, old))
        return false;
    // Another user's file cannot become theirs again; its group still can, when this user is in
    // it, which decides nothing but leaves the temporary as close as it gets.
    if (::fchown(m_fd, m_uid, m_gid) != 0 && ::fchown(m_fd, static_cast<uid_t>(-1), m_gid) != 0) {
    }
    for (const auto& [name, value] : old) {
        if (::fsetxattr(m_fd, name.c_str(), value.data(), value.size(), 0) != 0)
            return false;
    }
    // What the folder gave the new file (its default ACL as an access ACL, a label) and the old
    // file lacks goes; an ACL that stays would grant what the old file did not.
    Attributes given;
    if (!ReadAttributes({}, m_fd, given))
        return false;
    for (const auto& entry : given) {
        if (old.count(entry.first) == 0 && ::fremovexattr(m_fd, entry.first.c_str()) != 0
            && entry.first == kAccessAcl)
            return false;
    }
    // After the ACL: the mode's group bits are its mask, and the set-id bits are kept.
    if (::fchmod(m_fd, static_cast<mode_t>(m_mode)) != 0)
        return false;
    struct stat info = {};
    if (::fstat(m_fd, &info) != 0 || info.st_uid != m_uid || info.st_gid != m_gid
        || (info.st_mode & 07777) != m_mode)
        return false;
    Attributes now;
    if (!ReadAttributes({}, m_fd, now))
        return false;
    for (const auto& [name, value] : old) {
        const auto found = now.find(name);
        if (found == now.end() || found->second != value)
            return false;
    }
    return old.count(kAccessAcl) != 0 || now.count(kAccessAcl) == 0;
}

FileStamp AtomicFile::Commit()
{
    if (m_fd < 0 || m_committed)
        throw AtomicFileError("the file was already written");
    if (m_existed && !m_inPlace && !carryIdentity())
        m_inPlace = true;
    return m_inPlace ? writeInPlace() : replace();
}

FileStamp AtomicFile::replace()
{
    if (::fsync(m_fd) != 0)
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

FileStamp AtomicFile::writeInPlace()
{
    // The new bytes, whole and on disk under a name, before the old ones are touched.
    if (m_tempPath.empty())
        giveName();
    struct stat temp = {};
    if (::fsync(m_fd) != 0 || ::fstat(m_fd, &temp) != 0)
        throw AtomicFileError(SystemReason(errno));
    const off_t size = temp.st_size;
    const int out = ::open(m_target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (out < 0)
        throw AtomicFileError(errno == EACCES || errno == EPERM || errno == EROFS
                                  ? "the file is read-only"
                                  : SystemReason(errno));
    struct OutFile
    {
        int fd;
        ~OutFile()
        {
            if (fd >= 0)
                ::close(fd);
        }
    } guard{out};
    // Room for the new bytes, and no file size limit in their way, before the first one is
    // written: a full disk or a limit then leaves the old file as it was.
    rlimit limit = {};
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
        && static_cast<rlim_t>(size) > limit.rlim_cur)
        throw AtomicFileError(SystemReason(EFBIG));
    if (size > 0 && ::fallocate(out, FALLOC_FL_KEEP_SIZE, 0, size) != 0 && errno != EOPNOTSUPP
        && errno != ENOSYS)
        throw AtomicFileError(SystemReason(errno));

    std::vector<char> buffer(std::size_t(1) << 20);
    for (off_t done = 0; done < size;) {
        const ssize_t n = ::pread(m_fd, buffer.data(), buffer.size(), done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            copyFailed(n < 0 ? errno : EIO);
        for (ssize_t written = 0; written < n;) {
            const ssize_t w = ::pwrite(out, buffer.data() + written,
                                       static_cast<std::size_t>(n - written), done + written);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                copyFailed(w < 0 ? errno : EIO);
            written += w;
        }
        done += n;
    }
    struct stat info = {};
    if (::ftruncate(out, size) != 0 || ::fsync(out) != 0 || ::fstat(out, &info) != 0)
        copyFailed(errno);
    guard.fd = -1;
    if (::close(out) != 0)
        copyFailed(errno);
    m_committed = true;
    discard();
    return FileStamp::FromStat(info);
}

void AtomicFile::copyFailed(int error)
{
    // The target now holds part of the new bytes: the whole of them stay where the message says.
    m_keepTemp = true;
    throw AtomicFileError(SystemReason(error) + "; the file is incomplete, its new contents are in "
                          + Quoted(m_tempPath));
}

void AtomicFile::discard()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    if (!m_tempPath.empty()) {
        if (!m_keepTemp)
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

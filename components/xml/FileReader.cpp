/*
 * Opens a file for the XML component to read, turning each failure into an XMLError whose message
 * names the path. The path is first checked with stat, so a missing file, a folder and other
 * non-regular files each get their own message. The file is then opened and checked again with
 * fstat on the descriptor itself. The size comes from that second check and is limited to
 * kMaxSource, and read retries on EINTR.
 */
#include "FileReader.h"

#include "DocumentState.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace xmldoc {
namespace {

std::string systemReason(int error)
{
    return std::strerror(error);
}

} // namespace

FileReader::FileReader(const std::string& path)
    : m_path(path)
{
    struct stat info = {};
    if (::stat(path.c_str(), &info) != 0) {
        const int error = errno;
        // ENOTDIR, where part of the path that should be a folder is a file, is also reported as a
        // missing file.
        if (error == ENOENT || error == ENOTDIR)
            throw XMLError("The file \"" + path + "\" does not exist.");
        throw XMLError("Cannot open \"" + path + "\": " + systemReason(error) + ".");
    }
    if (S_ISDIR(info.st_mode))
        throw XMLError("\"" + path + "\" is a folder, not a file.");
    if (!S_ISREG(info.st_mode))
        throw XMLError("\"" + path + "\" is not a regular file.");
    // Non-blocking, so that a file swapped for a FIFO after the check cannot hang the open.
    m_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (m_fd < 0)
        throw XMLError("Cannot open \"" + path + "\": " + systemReason(errno) + ".");
    // The descriptor is closed by hand before each throw here, because a constructor that throws
    // runs no destructor.
    if (::fstat(m_fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(m_fd);
        throw XMLError("\"" + path + "\" is not a regular file.");
    }
    m_size = static_cast<std::size_t>(info.st_size);
    if (m_size > kMaxSource) {
        ::close(m_fd);
        throw tooLarge();
    }
}

FileReader::~FileReader()
{
    ::close(m_fd);
}

XMLError FileReader::tooLarge() const
{
    return XMLError("\"" + m_path + "\" is too large to open (more than 3.75 GiB).");
}

XMLError FileReader::empty() const
{
    return XMLError("The file \"" + m_path + "\" is empty.");
}

std::size_t FileReader::read(char* into, std::size_t most)
{
    for (;;) {
        const ssize_t n = ::read(m_fd, into, most);
        if (n >= 0)
            return static_cast<std::size_t>(n);
        if (errno != EINTR)
            throw XMLError("Cannot read \"" + m_path + "\": " + systemReason(errno) + ".");
    }
}

} // namespace xmldoc

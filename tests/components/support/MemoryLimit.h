#pragma once

// Runs a piece of a test in a child process whose address space is limited (RLIMIT_AS), so that
// a real allocation fails somewhere inside the code under test. The child reports back a line
// of text through a pipe and ends with _exit, leaving the parent untouched.

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

namespace memorylimit {

// AddressSanitizer reserves terabytes of address space up front: no useful limit fits it, and
// its allocator aborts instead of throwing.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kUsable = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kUsable = false;
#else
inline constexpr bool kUsable = true;
#endif
#else
inline constexpr bool kUsable = true;
#endif

// The process's address space now (VmSize), in bytes.
inline std::size_t addressSpace()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmSize:", 0) == 0)
            return std::stoull(line.substr(7)) * 1024;
    }
    return 0;
}

// Bytes the program holds from the allocator now (what it freed does not count, even where
// the allocator keeps it for reuse).
inline std::size_t heapInUse()
{
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}

// Runs body in a child whose address space may grow by budget bytes from its size at the fork.
// Returns what body returned, or a description of how the child died.
inline std::string runLimited(std::size_t budget, const std::function<std::string()>& body)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return "pipe failed";
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0)
        return "fork failed";
    if (pid == 0) {
        ::close(fds[0]);
        std::string result;
        const rlimit limit{addressSpace() + budget, addressSpace() + budget};
        if (::setrlimit(RLIMIT_AS, &limit) != 0) {
            result = "setrlimit failed";
        } else {
            try {
                result = body();
            } catch (const std::exception& error) {
                result = std::string("escaped: ") + error.what();
            }
        }
        const char* p = result.data();
        std::size_t left = result.size();
        while (left > 0) {
            const ssize_t n = ::write(fds[1], p, left);
            if (n <= 0)
                break;
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string output;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFSIGNALED(status))
        return "child killed by signal " + std::to_string(WTERMSIG(status)) + " after: " + output;
    return output;
}

} // namespace memorylimit

#pragma once

// Reading and writing whole files in tests, failing loudly: a test that reads a file it could
// not write, or compares against a file it could not read, must not pass on an empty string.
// Standard library only, so the fuzz targets and the widget tests share it.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

namespace testfiles {

// The file's bytes; throws std::runtime_error naming the file when it cannot be read whole.
inline std::string readFile(const std::string& path)
{
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
        throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
    std::string bytes;
    char buffer[65536];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        bytes.append(buffer, got);
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed)
        throw std::runtime_error("cannot read " + path);
    return bytes;
}

// Replaces the file's content with bytes; throws std::runtime_error naming the file when they
// cannot all be written (a full disk, a folder in the way, no permission).
inline void writeFile(const std::string& path, std::string_view bytes)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
        throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    if (std::fclose(file) != 0 || !written)
        throw std::runtime_error("cannot write " + path);
}

} // namespace testfiles

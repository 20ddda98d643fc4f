#pragma once

// What tells one version of a file from another without reading it: the file's identity (device
// and inode), its size and its modification time. A file replaced by a rename, rewritten in
// place or grown gets another stamp.

#include <cstdint>
#include <optional>
#include <string>

struct stat;

struct FileStamp
{
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modifiedSeconds = 0;
    std::int64_t modifiedNanoseconds = 0;

    bool operator==(const FileStamp&) const = default;

    static FileStamp FromStat(const struct stat& info);
    // The stamp of the file path names (a symbolic link is followed); none when it is missing.
    static std::optional<FileStamp> Of(const std::string& path);
};

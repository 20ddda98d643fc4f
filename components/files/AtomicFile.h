#pragma once

// Replaces a file in one step, so that readers, a crash or a full disk see either the old
// contents or the new ones, never a mixture. The new contents go into an unnamed file in the
// target's folder (O_TMPFILE); once complete and flushed to disk it gets a hidden name beside
// the target and is renamed over it. File systems without unnamed files get the hidden file from
// the start. A save killed before its rename leaves at most that one hidden file, and the next
// save of the same target removes it.
//
//     AtomicFile file(path);          // refuses a folder, a read-only file, ...
//     write(file.Descriptor(), ...);  // or file.Write(...)
//     file.Commit();                  // nothing replaced unless this returns
//
// While an AtomicFile exists, SIGXFSZ is held back for the calling thread: a file size limit
// makes the write fail with EFBIG instead of killing the process.

#include "FileStamp.h"

#include <csignal>
#include <cstddef>
#include <stdexcept>
#include <string>

// The reason a file cannot be replaced, as a short phrase ("the file is read-only",
// "File too large"); callers put it into their own sentence.
class AtomicFileError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

class AtomicFile
{
public:
    // Prepares to replace path (through a symbolic link, the file it points to) and removes
    // hidden files that earlier saves of it left behind.
    explicit AtomicFile(const std::string& path);
    // Discards the new contents unless Commit succeeded.
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    int Descriptor() const { return m_fd; }
    void Write(const char* data, std::size_t size);
    // Gives the new file the old one's permissions and owner, flushes it and renames it over
    // the target. Returns the stamp of the file now in place.
    FileStamp Commit();

    // The file that is replaced (a symbolic link resolved).
    const std::string& Target() const { return m_target; }

    // Whether an unnamed file is tried first; off, every save takes the hidden-file path that
    // file systems without O_TMPFILE get (for tests of that path).
    static void SetUnnamedFilesAllowed(bool allowed);
    // True when path's name is one this class gives the hidden files of target.
    static bool IsTemporaryOf(const std::string& fileName, const std::string& targetName);

private:
    void openUnnamed();
    void openNamed();
    void giveName();
    void discard();
    [[noreturn]] void fail(int error) const;

    std::string m_target;
    std::string m_folder;
    std::string m_base;
    std::string m_tempPath; // the hidden name, once there is one
    int m_fd = -1;
    bool m_existed = false;
    unsigned m_mode = 0;
    unsigned m_uid = 0;
    unsigned m_gid = 0;
    bool m_committed = false;
    bool m_unblockXfsz = false;
};

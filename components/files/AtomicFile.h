#pragma once

// Replaces a file in one step, so that readers, a crash or a full disk see either the old
// contents or the new ones, never a mixture. The new contents go into an unnamed file in the
// target's folder (O_TMPFILE); once complete and flushed to disk it gets a hidden name beside
// the target and is renamed over it. File systems without unnamed files get the hidden file from
// the start. A save killed before its rename leaves at most that one hidden file, and the next
// save of the same target removes it.
//
// The rename keeps the file's identity only when the new file can carry all of it: owner and
// group, mode, access ACL and extended attributes, and a single name (a hard link would keep
// the old contents). When it cannot (another user's file, a second link, an attribute this user
// may not set, a folder this user may not write), the file is rewritten in place instead: the
// new bytes are first complete and flushed in a temporary file (beside the target, or in
// $XDG_RUNTIME_DIR or /tmp when the folder is not writable), then room is reserved and they are
// copied over the old ones. A failure before the copy leaves the old file; a failure during it
// keeps the temporary file, whose name the error gives.
//
// A new file is created with mode 0666 less the umask by the kernel, so a default ACL of its
// folder applies. A symbolic link is followed to the file it points to, also when that file
// does not exist yet.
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
    // Gives the new file the old one's owner, group, mode, ACL and extended attributes,
    // flushes it and renames it over the target, or rewrites the target in place when the new
    // file cannot carry all of them. Returns the stamp of the file now in place.
    FileStamp Commit();
    // After Commit: whether the old file was rewritten in place rather than replaced.
    bool WroteInPlace() const { return m_inPlace; }

    // The file that is replaced (a symbolic link resolved).
    const std::string& Target() const { return m_target; }

    // Whether an unnamed file is tried first; off, every save takes the hidden-file path that
    // file systems without O_TMPFILE get (for tests of that path).
    static void SetUnnamedFilesAllowed(bool allowed);
    // True when path's name is one this class gives the hidden files of target.
    static bool IsTemporaryOf(const std::string& fileName, const std::string& targetName);

private:
    // 0, an errno, or -1 when the file system has no unnamed files.
    int openUnnamed(unsigned mode);
    int openNamed(const std::string& folder, unsigned mode);
    void giveName();
    bool carryIdentity();
    FileStamp replace();
    FileStamp writeInPlace();
    [[noreturn]] void copyFailed(int error);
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
    unsigned long m_links = 0;
    bool m_inPlace = false;
    bool m_keepTemp = false; // a copy over the target failed: the temporary is the whole text
    bool m_committed = false;
    bool m_unblockXfsz = false;
};

/*
 * Keeps settings as registry-style keys holding named string values, in one line-based text file
 * that is read whole on every query and rewritten whole on every change. Reads parse the file into
 * a map from key path to value map (Load). Changes go through Modify, which follows a symbolic
 * link, takes an exclusive lock on a ".lock" file beside the store, loads, runs a callback and
 * writes atomically only when the callback reports a change. A file that does not parse is read
 * again under the lock and, if it is still damaged, renamed aside, so the next load starts empty;
 * one error says where it went.
 */
#include "RegistryStore.h"

#include "AtomicFile.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

// The file is line based and plain UTF-8 (or whatever bytes the values hold):
//
//   ; tarvo-xmlviewer settings 1
//   [HKEY_LOCAL_MACHINE\Software\Tarvo\Data]
//   LastPathOpened=/home/user/xml/
//
// In key paths, value names and values, '%', control characters and DEL are written as %XX, in
// names also '=', '[' and ';', and in key paths '[' and ']', so every line stays one line and
// any text round-trips. Names compare without regard to ASCII letter case, as registry names do.

namespace {

// Parse requires the first line to equal this exactly, and Serialise always writes it first.
// Because it starts with ';', it would also read as a comment line.
const char* const kMagic = "; tarvo-xmlviewer settings 1";

// Only ASCII A-Z are folded, and other bytes compare as unsigned values. So "Key" and "KEY" are
// one entry, but the UTF-8 bytes of "É" and "é" stay distinct.
struct CaseInsensitiveLess
{
    bool operator()(const std::string& a, const std::string& b) const
    {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                            [](unsigned char x, unsigned char y) {
                                                if (x >= 'A' && x <= 'Z')
                                                    x = static_cast<unsigned char>(x - 'A' + 'a');
                                                if (y >= 'A' && y <= 'Z')
                                                    y = static_cast<unsigned char>(y - 'A' + 'a');
                                                return x < y;
                                            });
    }
};

using Values = std::map<std::string, std::string, CaseInsensitiveLess>;
// Key path (normalised, no trailing backslash) -> its values. Every ancestor of a key is present.
using Keys = std::map<std::string, Values, CaseInsensitiveLess>;

std::string SystemMessage(int error)
{
    return std::strerror(error);
}

std::string Quoted(const std::filesystem::path& file)
{
    return "\"" + file.string() + "\"";
}

// The key path without its one optional trailing backslash, or "" when it is not a valid path.
std::string NormalisedKey(const std::string& keyPath)
{
    std::string key = keyPath;
    // One trailing backslash is dropped and the rest is checked, e.g. "A\B\" gives "A\B". "A\B\\"
    // still ends in a backslash after the pop, so it gives "", as do "\A", "A\\B" and "".
    if (!key.empty() && key.back() == '\\')
        key.pop_back();
    if (key.empty() || key.front() == '\\' || key.back() == '\\'
        || key.find("\\\\") != std::string::npos)
        return {};
    return key;
}

std::string CheckedKey(const std::string& keyPath)
{
    std::string key = NormalisedKey(keyPath);
    if (key.empty())
        throw RegistryError("Invalid settings key path \"" + keyPath + "\".");
    return key;
}

// For "A\B\C", this adds "A", then "A\B", then "A\B\C". try_emplace leaves an existing key's
// values untouched. This keeps the rule that every ancestor is present, so KeyExists("A") is true
// after a write under "A\B".
void AddWithAncestors(Keys& keys, const std::string& key)
{
    for (std::size_t pos = key.find('\\'); pos != std::string::npos; pos = key.find('\\', pos + 1))
        keys.try_emplace(key.substr(0, pos));
    keys.try_emplace(key);
}

// Each escaped byte becomes '%' and two upper-case hex digits, e.g. newline 0x0A gives "%0A" and
// '%' gives "%25". alsoEscaped adds the characters that matter only to one kind of field.
std::string Escape(const std::string& text, const char* alsoEscaped)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F || c == '%' || std::strchr(alsoEscaped, ch) != nullptr) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        } else {
            out += ch;
        }
    }
    return out;
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// False on a malformed escape.
bool Unescape(const std::string& text, std::string& out)
{
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Two characters must follow the '%', so a trailing "%" or "%4" fails. Lower-case hex and
        // unescaped characters are accepted, so hand-edited lines still load.
        if (i + 2 >= text.size())
            return false;
        const int high = HexDigit(text[i + 1]);
        const int low = HexDigit(text[i + 2]);
        if (high < 0 || low < 0)
            return false;
        // For example, "%3d" gives 61, which is '='.
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return true;
}

// A settings file that is not one we can read: set aside once, not reported at every start.
class DamagedStoreError : public RegistryError
{
public:
    // The bare reason is kept apart from the full message, so SetAside can build a different
    // message around it.
    DamagedStoreError(const std::string& message, std::string reason)
        : RegistryError(message)
        , m_reason(std::move(reason))
    {}
    const std::string& Reason() const { return m_reason; }

private:
    std::string m_reason;
};

// A callable bound to a file and a line, so Parse can report damage in one call. Every call
// throws, so nothing after it runs. It holds a reference to the path, so it must not outlive the
// path it was given.
class DamagedStore
{
public:
    DamagedStore(const std::filesystem::path& file, std::size_t line)
        : m_file(file)
        , m_line(line)
    {}
    [[noreturn]] void operator()(const std::string& reason) const
    {
        std::ostringstream detail;
        if (m_line > 0)
            detail << "line " << m_line << ": " << reason;
        else
            detail << reason;
        throw DamagedStoreError("The settings file " + Quoted(m_file) + " is damaged ("
                                    + detail.str() + "). Repair or delete it.",
                                detail.str());
    }

private:
    const std::filesystem::path& m_file;
    std::size_t m_line;
};

Keys Parse(const std::string& content, const std::filesystem::path& file)
{
    Keys keys;
    // A missing file reads as "" and so gives an empty store.
    if (content.empty())
        return keys;
    if (content.find('\0') != std::string::npos)
        DamagedStore(file, 0)("it holds binary data");
    if (content.back() != '\n')
        DamagedStore(file, 0)("its last line is incomplete");

    std::set<std::string, CaseInsensitiveLess> sections;
    Values* current = nullptr;
    std::size_t lineNumber = 0;
    std::size_t start = 0;
    // Content is known to end in '\n', so find never returns npos here and end - start is always a
    // real length.
    while (start < content.size()) {
        const std::size_t end = content.find('\n', start);
        std::string line = content.substr(start, end - start);
        // Raw carriage returns never come from us (we escape them): a CRLF editor left them.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        start = end + 1;
        ++lineNumber;
        const DamagedStore damaged(file, lineNumber);

        if (lineNumber == 1) {
            if (line != kMagic)
                damaged("not a settings file of this program");
            continue;
        }
        if (line.empty() || line.front() == ';')
            continue;
        if (line.front() == '[') {
            if (line.back() != ']')
                damaged("a key line must end with ']'");
            std::string key;
            if (!Unescape(line.substr(1, line.size() - 2), key))
                damaged("bad %-escape");
            const std::string normalised = NormalisedKey(key);
            // The check runs on the unescaped text. A header that is not already normal is refused
            // instead of being merged silently, e.g. "[A\B\]" normalises to "A\B", which differs
            // from "A\B\".
            if (normalised.empty() || normalised != key)
                damaged("invalid key path");
            // sections records only the keys given as headers, apart from keys, which also holds
            // ancestors added without a header. So "[A\B]" followed by "[A]" is accepted, but
            // "[a]" followed by "[A]" counts as a duplicate.
            if (!sections.insert(key).second)
                damaged("the key appears twice");
            AddWithAncestors(keys, key);
            current = &keys[key];
            continue;
        }
        // The first '=' splits the line. Names never hold a raw '=' because Serialise escapes it,
        // while values may: "Path=a=b" gives the name "Path" and the value "a=b".
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos)
            damaged("expected name=value");
        if (current == nullptr)
            damaged("a value before the first key");
        std::string name, value;
        if (!Unescape(line.substr(0, equals), name) || !Unescape(line.substr(equals + 1), value))
            damaged("bad %-escape");
        if (!current->emplace(std::move(name), std::move(value)).second)
            damaged("the value name appears twice in its key");
    }
    return keys;
}

// Every key gets a header, including an ancestor with no values, so the whole tree round-trips
// through Parse. In names, escaping '=', '[' and ';' stops a value line from being split wrongly
// or read as a header or a comment. An empty store gives just the magic line.
std::string Serialise(const Keys& keys)
{
    std::string out = kMagic;
    out += '\n';
    for (const auto& [key, values] : keys) {
        out += '\n';
        out += '[';
        out += Escape(key, "[]");
        out += "]\n";
        for (const auto& [name, value] : values) {
            out += Escape(name, "=[;");
            out += '=';
            out += Escape(value, "");
            out += '\n';
        }
    }
    return out;
}

// The whole file, or "" when it does not exist.
std::string ReadFileContent(const std::filesystem::path& file)
{
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return {};
        throw RegistryError("Cannot read the settings file " + Quoted(file) + ": "
                            + SystemMessage(errno) + ".");
    }
    std::string content;
    char buffer[8192];
    for (;;) {
        // The read is retried on EINTR. Any other error closes the descriptor before throwing.
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int error = errno;
            ::close(fd);
            throw RegistryError("Cannot read the settings file " + Quoted(file) + ": "
                                + SystemMessage(error) + ".");
        }
        content.append(buffer, static_cast<std::size_t>(n));
        // A settings file is tiny: anything huge is not ours.
        if (content.size() > 16 * 1024 * 1024) {
            ::close(fd);
            // Reporting this as damage, not as a read error, sends an oversized file through
            // Load's set-aside path like any other unreadable content.
            DamagedStore(file, 0)("it is far too large");
        }
    }
    ::close(fd);
    return content;
}

void CreateFolders(const std::filesystem::path& folder)
{
    std::error_code error;
    if (folder.empty() || std::filesystem::is_directory(folder, error))
        return;
    // Parents are created first, top down, each with mode 0700. The stop at a path that is its own
    // parent ends the recursion at "/". EEXIST is tolerated, so a folder another process just made
    // does not fail.
    if (folder.has_parent_path() && folder.parent_path() != folder)
        CreateFolders(folder.parent_path());
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        throw RegistryError("Cannot create the settings folder " + Quoted(folder) + ": "
                            + SystemMessage(errno) + ".");
}

// Holds an exclusive lock on "<file>.lock" for one read-modify-write.
class StoreLock
{
public:
    // The settings file is replaced on every write, so the lock sits on a separate file that stays
    // put; every writer then locks the same file. The lock is released when the destructor closes
    // the descriptor.
    explicit StoreLock(const std::filesystem::path& file)
    {
        const std::filesystem::path lockFile = file.string() + ".lock";
        m_fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (m_fd < 0) {
            const int error = errno;
            // Creating the lock file in the folder is what failed, so these errors name the folder
            // as not writable.
            if (error == EACCES || error == EPERM || error == EROFS)
                throw RegistryError("Cannot write the settings file " + Quoted(file)
                                    + ": the folder " + Quoted(file.parent_path())
                                    + " is not writable (" + SystemMessage(error) + ").");
            throw RegistryError("Cannot lock the settings file " + Quoted(file) + ": "
                                + SystemMessage(error) + ".");
        }
        // flock blocks until another holder lets go. Only EINTR is retried.
        while (::flock(m_fd, LOCK_EX) != 0) {
            if (errno != EINTR) {
                const int error = errno;
                ::close(m_fd);
                throw RegistryError("Cannot lock the settings file " + Quoted(file) + ": "
                                    + SystemMessage(error) + ".");
            }
        }
    }
    ~StoreLock() { ::close(m_fd); }
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;

private:
    int m_fd = -1;
};

// Replaces file with content in one step (see AtomicFile).
void WriteAtomically(const std::filesystem::path& file, const std::string& content)
{
    // AtomicFileError is turned into RegistryError, so callers of this file catch one exception
    // type.
    try {
        AtomicFile out(file.string());
        out.Write(content.data(), content.size());
        out.Commit();
    } catch (const AtomicFileError& error) {
        throw RegistryError("Cannot write the settings file " + Quoted(file) + ": " + error.what()
                            + ".");
    }
}

// Renames a damaged file to a free name beside it ("settings.ini.damaged", "...damaged-2", ...)
// and returns that name; never replaces an earlier damaged copy.
std::filesystem::path MoveAside(const std::filesystem::path& file)
{
    // Tries ".damaged", then ".damaged-2", and so on up to ".damaged-100". link fails with EEXIST
    // on a taken name, so no earlier copy is ever replaced. The original name is removed only
    // after the link succeeds.
    for (int n = 1; n <= 100; ++n) {
        const std::filesystem::path aside = file.string() + ".damaged"
                                            + (n == 1 ? std::string() : "-" + std::to_string(n));
        if (::link(file.c_str(), aside.c_str()) == 0) {
            ::unlink(file.c_str());
            return aside;
        }
        if (errno == EEXIST)
            continue;
        // No hard links on this file system: a plain rename to a name that is free.
        struct stat info = {};
        // rename would replace an existing target, so it is used only when lstat finds the name
        // absent.
        if (::lstat(aside.c_str(), &info) != 0 && errno == ENOENT
            && ::rename(file.c_str(), aside.c_str()) == 0)
            return aside;
        // Any other failure gives an empty path, and the caller then reports the damage unchanged.
        return {};
    }
    return {};
}

// A damaged file is moved aside (under the lock, and only if it is still damaged once the lock
// is held) and a fresh store begins: the one error says where it went.
Keys SetAside(const std::filesystem::path& file, const DamagedStoreError& damage, bool locked)
{
    // Load without the lock (the read path) takes it here, so the file is not moved while a writer
    // holds it. When Modify calls, the lock is already held; a second flock from this process on a
    // new descriptor would wait on itself.
    std::optional<StoreLock> lock;
    if (!locked) {
        try {
            lock.emplace(file);
        } catch (const RegistryError&) {
            throw damage; // cannot move it: say what is wrong with it
        }
    }
    try {
        // Another process may have set the file aside and written a fresh store between the first
        // failed read and the lock; the good content it wrote is then returned instead of moving
        // it.
        return Parse(ReadFileContent(file), file);
    } catch (const DamagedStoreError& still) {
        const std::filesystem::path aside = MoveAside(file);
        if (aside.empty())
            throw still;
        // A successful move still throws, so this call fails once. The next Load finds no file,
        // reads "", and starts an empty store, so the damage is not reported again.
        throw RegistryError("The settings file " + Quoted(file) + " was damaged (" + still.Reason()
                            + "). It was kept as " + Quoted(aside)
                            + " and new settings were started.");
    }
}

// The keys of the file; locked tells whether the caller holds the store's lock.
Keys Load(const std::filesystem::path& file, bool locked = false)
{
    try {
        return Parse(ReadFileContent(file), file);
    } catch (const DamagedStoreError& damage) {
        return SetAside(file, damage, locked);
    }
}

// change returns true only when it altered keys; on false, nothing is written and the file is left
// as it was.
template<typename Change>
void Modify(const std::filesystem::path& link, Change change)
{
    // Write through a symbolic link (a managed dotfile) instead of replacing the link itself.
    std::error_code error;
    std::filesystem::path file = link;
    if (std::filesystem::is_symlink(link, error)) {
        // weakly_canonical resolves the link chain to its final target. When it fails, the link
        // path itself is used.
        const std::filesystem::path target = std::filesystem::weakly_canonical(link, error);
        if (!error)
            file = target;
    }
    // The lock file lives beside the store, so the folder must exist before the lock is taken.
    CreateFolders(file.parent_path());
    StoreLock lock(file);
    // Loading under the lock keeps another process's read-modify-write from landing between this
    // read and this write.
    Keys keys = Load(file, true);
    if (change(keys))
        WriteAtomically(file, Serialise(keys));
}

// Uses XDG_CONFIG_HOME if it is absolute. Otherwise it uses HOME, and then the home folder from
// the password database, each only if absolute. For example, HOME=/home/user gives
// /home/user/.config/tarvo-xmlviewer/settings.ini.
std::filesystem::path DefaultFile()
{
    std::filesystem::path config;
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // Relative values are to be ignored, as the base directory rules say.
    if (xdg != nullptr && xdg[0] == '/') {
        config = xdg;
    } else {
        const char* home = std::getenv("HOME");
        if (home == nullptr || home[0] != '/') {
            const passwd* user = ::getpwuid(::getuid());
            home = user != nullptr ? user->pw_dir : nullptr;
        }
        if (home == nullptr || home[0] != '/')
            throw RegistryError("Cannot find the settings folder: neither XDG_CONFIG_HOME nor "
                                "HOME names a folder.");
        config = std::filesystem::path(home) / ".config";
    }
    return config / "tarvo-xmlviewer" / "settings.ini";
}

} // namespace

RegistryStore::RegistryStore()
    : m_file(DefaultFile())
{}

RegistryStore::RegistryStore(std::filesystem::path file)
    : m_file(std::move(file))
{}

bool RegistryStore::KeyExists(const std::string& keyPath) const
{
    // An invalid path gives false here instead of throwing as CheckedKey does. Ancestor keys count
    // as existing.
    const std::string key = NormalisedKey(keyPath);
    if (key.empty())
        return false;
    const Keys keys = Load(m_file);
    return keys.count(key) != 0;
}

long RegistryStore::CreateKey(const std::string& keyPath, long& status)
{
    (void)status;
    const std::string key = CheckedKey(keyPath);
    // An existing key makes the callback return false, so the file is not rewritten. The result is
    // 0 whether the key was made or was already there.
    Modify(m_file, [&](Keys& keys) {
        if (keys.count(key) != 0)
            return false;
        AddWithAncestors(keys, key);
        return true;
    });
    return 0;
}

bool RegistryStore::ReadValue(const std::string& keyPath, const std::string& valueName,
                              std::string& value) const
{
    // The value is cleared first, so a false result always leaves it empty. The value name is
    // matched without regard to ASCII case.
    value.clear();
    const std::string key = CheckedKey(keyPath);
    const Keys keys = Load(m_file);
    const auto found = keys.find(key);
    if (found == keys.end())
        return false;
    const auto named = found->second.find(valueName);
    if (named == found->second.end())
        return false;
    value = named->second;
    return true;
}

bool RegistryStore::WriteValue(const std::string& keyPath, const std::string& valueName,
                               const std::string& value)
{
    const std::string key = CheckedKey(keyPath);
    // The key and all its ancestors are created as needed. A name that differs only in case
    // updates the existing entry and keeps that entry's stored spelling.
    Modify(m_file, [&](Keys& keys) {
        AddWithAncestors(keys, key);
        Values& values = keys[key];
        const auto named = values.find(valueName);
        if (named == values.end()) {
            values.emplace(valueName, value);
        } else {
            // Writing the value already stored returns false from the callback, which skips the
            // rewrite. The method still returns true, as it does whenever it does not throw.
            if (named->second == value)
                return false;
            named->second = value;
        }
        return true;
    });
    return true;
}

/*
 * Records a document's unsaved edits in an append-only journal file, so they can be reapplied to
 * the saved file after the process dies. Each journal begins with a header entry describing the
 * file it started from (path, size, modification time, content hash). Edit methods add checksummed
 * entries to an in-memory buffer, and Flush writes that buffer and syncs it to disk. Consecutive
 * typing in one text segment, and repeated value changes of one attribute, are held as one pending
 * entry until another edit, EndTyping or Flush closes it. ListRecoveryFiles finds journals no live
 * journal holds locked, ReplayRecoveryFile checks that the origin is unchanged and reapplies the
 * entries, and ContinueFrom moves an old journal into a fresh one.
 */
#include "RecoveryJournal.h"

#include "Utf8.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

// The file: a first line naming the format, then entries. An entry is
//     "E" <payload length, 8 hex digits> <CRC-32 of the payload, 8 hex digits> "\n" payload "\n"
// and its payload fields, each <decimal length> ":" <bytes>. The first entry is the header:
// "origin", path, size, modification seconds and nanoseconds, content hash (16 hex digits).

namespace {

// Every journal starts with these bytes; ReadJournal rejects any file whose start differs.
const char* const kMagic = "tarvo-xmlviewer recovery 1\n";
const char* const kSuffix = ".journal";

// Table-driven CRC over the payload; the 256-entry table is built once, on first use. Changing the
// table or the starting value would make every existing journal read as damaged.
std::uint32_t Crc32(const std::string& bytes)
{
    static const auto table = [] {
        std::uint32_t t[256];
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return std::vector<std::uint32_t>(t, t + 256);
    }();
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const unsigned char c : bytes)
        crc = table[(crc ^ c) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

// Fixed-width lowercase hex, most significant digit first; bits beyond the width are dropped, so
// Hex(255, 4) gives "00ff" and Hex(0x1ff, 2) gives "ff".
std::string Hex(std::uint64_t value, int digits)
{
    static const char d[] = "0123456789abcdef";
    std::string out(static_cast<std::size_t>(digits), '0');
    for (int i = digits - 1; i >= 0; --i) {
        out[static_cast<std::size_t>(i)] = d[value & 15];
        value >>= 4;
    }
    return out;
}

// Accepts only 1 to 16 lowercase hex digits, which is what Hex writes; an uppercase digit or a
// sign fails.
bool ParseHex(const std::string& text, std::uint64_t& value)
{
    if (text.empty() || text.size() > 16)
        return false;
    value = 0;
    for (const char c : text) {
        int v = 0;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else
            return false;
        value = value * 16 + static_cast<std::uint64_t>(v);
    }
    return true;
}

// Decimal with an optional leading minus, at most 19 characters; an empty text, "-" alone or any
// other character fails.
bool ParseNumber(const std::string& text, std::int64_t& value)
{
    if (text.empty() || text.size() > 19)
        return false;
    std::size_t i = text[0] == '-' ? 1 : 0;
    if (i == text.size())
        return false;
    std::int64_t v = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        v = v * 10 + (text[i] - '0');
    }
    value = text[0] == '-' ? -v : v;
    return true;
}

std::string Quoted(const std::string& text)
{
    return "\"" + text + "\"";
}

// Joins a high surrogate and the low one after it into one code point, so D83D DE00 gives 0x1F600,
// and appends that as UTF-8.
std::string Utf16ToUtf8(const std::u16string& text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00
            && text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = u'?'; // as the document stores an unpaired surrogate
        }
        unicode::appendUtf8(out, c);
    }
    return out;
}

// Decodes by the lead byte: 4, 3 or 2 bytes for F0, E0 or C0 and above, taking the low six bits of
// each following byte. A lead byte too near the end for its sequence becomes one unit of its own
// value. Code points from 0x10000 up become a surrogate pair again.
std::u16string Utf8ToUtf16(const std::string& text)
{
    std::u16string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char b = static_cast<unsigned char>(text[i]);
        char32_t c = b;
        std::size_t n = 1;
        if (b >= 0xF0 && i + 3 < text.size()) {
            c = ((b & 0x07u) << 18) | ((text[i + 1] & 0x3Fu) << 12) | ((text[i + 2] & 0x3Fu) << 6)
                | (text[i + 3] & 0x3Fu);
            n = 4;
        } else if (b >= 0xE0 && i + 2 < text.size()) {
            c = ((b & 0x0Fu) << 12) | ((text[i + 1] & 0x3Fu) << 6) | (text[i + 2] & 0x3Fu);
            n = 3;
        } else if (b >= 0xC0 && i + 1 < text.size()) {
            c = ((b & 0x1Fu) << 6) | (text[i + 1] & 0x3Fu);
            n = 2;
        }
        i += n;
        if (c >= 0x10000) {
            c -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (c >> 10));
            out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
    }
    return out;
}

// The length prefix lets a field hold any bytes, colons and newlines included: "abc" becomes
// "3:abc", and an empty field becomes "0:".
std::string Field(const std::string& bytes)
{
    return std::to_string(bytes.size()) + ":" + bytes;
}

// Reverses Field. It fails on a missing colon, a bad or negative length, or a length that runs
// past the payload; an empty payload gives no fields.
bool SplitFields(const std::string& payload, std::vector<std::string>& fields)
{
    fields.clear();
    for (std::size_t pos = 0; pos < payload.size();) {
        const std::size_t colon = payload.find(':', pos);
        std::int64_t length = 0;
        if (colon == std::string::npos || !ParseNumber(payload.substr(pos, colon - pos), length)
            || length < 0 || static_cast<std::size_t>(length) > payload.size() - colon - 1)
            return false;
        fields.push_back(payload.substr(colon + 1, static_cast<std::size_t>(length)));
        pos = colon + 1 + static_cast<std::size_t>(length);
    }
    return true;
}

// Loops because write may take only part of the buffer; it retries on EINTR and fails on an error
// or on a zero-byte write.
bool WriteAll(int fd, const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Hands the file's bytes to take a block at a time; false when it cannot be opened or read.
template<typename Take>
bool ReadBlocks(const std::string& path, Take&& take)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ::close(fd);
            return false;
        }
        if (n == 0)
            break;
        take(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return true;
}

std::string ReadFile(const std::string& path, bool& ok)
{
    std::string out;
    // ok tells whether every block was read; when it is false, out may hold only part of the file.
    ok = ReadBlocks(path, [&](const char* bytes, std::size_t n) { out.append(bytes, n); });
    return out;
}

// FNV-1a over the file's bytes, read a block at a time: the file may be larger than the
// memory left.
bool HashOf(const std::string& path, std::uint64_t& h)
{
    h = 0xcbf29ce484222325ull;
    return ReadBlocks(path, [&](const char* bytes, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            h ^= static_cast<unsigned char>(bytes[i]);
            h *= 0x100000001b3ull;
        }
    });
}

// Creates each ancestor in turn, so "/a/b" gives "/a" and then "/a/b"; starting the search at
// index 1 keeps the root slash from making an empty part. mkdir errors are ignored so that
// existing folders pass, and any other failure shows up when a file inside is opened.
void MakeFolders(const std::string& path)
{
    for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string part = slash == std::string::npos ? path : path.substr(0, slash);
        ::mkdir(part.c_str(), 0700);
        if (slash == std::string::npos)
            break;
    }
}

struct Entry
{
    std::vector<std::string> fields;
};

// Reads a journal: its origin and its entries. Throws RecoveryError naming what is damaged.
std::vector<Entry> ReadJournal(const std::string& path, RecoveryOrigin& origin)
{
    bool ok = false;
    const std::string bytes = ReadFile(path, ok);
    if (!ok)
        throw RecoveryError("The recovery file " + Quoted(path)
                            + " cannot be read: " + std::strerror(errno) + ".");
    const std::string damaged = "The recovery file " + Quoted(path) + " is damaged";
    const std::size_t magic = std::strlen(kMagic);
    if (bytes.compare(0, magic, kMagic) != 0)
        throw RecoveryError(damaged + ": it is not a recovery file of this program.");
    std::vector<Entry> entries;
    std::size_t pos = magic;
    while (pos < bytes.size()) {
        // An entry cut short at the very end: the process died while appending it.
        if (bytes.size() - pos < 18)
            break;
        // 18 is the fixed entry head: "E", 8 hex digits of length, 8 of CRC and a newline. A head
        // that is complete but malformed counts as damage, not as an append cut short.
        std::uint64_t length = 0, crc = 0;
        if (bytes[pos] != 'E' || !ParseHex(bytes.substr(pos + 1, 8), length)
            || !ParseHex(bytes.substr(pos + 9, 8), crc) || bytes[pos + 17] != '\n')
            throw RecoveryError(damaged + " at byte " + std::to_string(pos) + ".");
        // The payload and its closing newline do not fit in what remains, so this is also an
        // append cut short, and the entries before it are still used.
        if (bytes.size() - pos - 18 < length + 1)
            break;
        const std::string payload = bytes.substr(pos + 18, length);
        Entry entry;
        // An empty payload is refused because every entry needs its kind as its first field.
        if (Crc32(payload) != crc || bytes[pos + 18 + length] != '\n'
            || !SplitFields(payload, entry.fields) || entry.fields.empty())
            throw RecoveryError(damaged + " at byte " + std::to_string(pos) + ".");
        entries.push_back(std::move(entry));
        pos += 18 + length + 1;
    }
    // A file with the magic line and no whole entry after it ends up here, reported as missing its
    // header.
    if (entries.empty() || entries[0].fields.size() != 6 || entries[0].fields[0] != "origin")
        throw RecoveryError(damaged + ": its header is missing.");
    const std::vector<std::string>& h = entries[0].fields;
    origin.path = h[1];
    std::uint64_t hash = 0;
    if (!ParseNumber(h[2], origin.size) || !ParseNumber(h[3], origin.modifiedSeconds)
        || !ParseNumber(h[4], origin.modifiedNanoseconds) || !ParseHex(h[5], hash))
        throw RecoveryError(damaged + ": its header is unreadable.");
    origin.hash = hash;
    // The header goes back through origin and is dropped, so callers see only the edits.
    entries.erase(entries.begin());
    return entries;
}

// Seconds, nanoseconds padded to nine digits, process id and a per-process counter, such as
// "12-000000042-311-0". The padding keeps names made within one second in time order, and the
// counter separates names made in the same nanosecond.
std::string RandomName()
{
    static std::atomic<unsigned> counter{0};
    timespec now = {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    char name[96];
    std::snprintf(name, sizeof name, "%lld-%09ld-%d-%u", static_cast<long long>(now.tv_sec),
                  now.tv_nsec, static_cast<int>(::getpid()), counter++);
    return name;
}

} // namespace

// An empty path stands for a document never saved: its origin has no size, time or hash, and
// replay skips the check against the file.
RecoveryOrigin RecoveryOrigin::Of(const std::string& path)
{
    RecoveryOrigin origin;
    origin.path = path;
    if (path.empty())
        return origin;
    struct stat info = {};
    // stat follows a symbolic link, so the origin describes the file the link points to.
    if (::stat(path.c_str(), &info) != 0)
        throw RecoveryError("The file " + Quoted(path) + " cannot be read: " + std::strerror(errno)
                            + ".");
    std::uint64_t hash = 0;
    if (!HashOf(path, hash))
        throw RecoveryError("The file " + Quoted(path) + " cannot be read: " + std::strerror(errno)
                            + ".");
    origin.size = static_cast<std::int64_t>(info.st_size);
    origin.modifiedSeconds = static_cast<std::int64_t>(info.st_mtim.tv_sec);
    origin.modifiedNanoseconds = static_cast<std::int64_t>(info.st_mtim.tv_nsec);
    origin.hash = hash;
    return origin;
}

// Uses $XDG_STATE_HOME if it is absolute, otherwise $HOME/.local/state, otherwise
// /tmp/.local/state; relative values are ignored. The folder is created on every call.
std::string RecoveryJournal::Folder()
{
    std::string state;
    const char* xdg = std::getenv("XDG_STATE_HOME");
    if (xdg != nullptr && xdg[0] == '/') {
        state = xdg;
    } else {
        const char* home = std::getenv("HOME");
        state = std::string(home != nullptr && home[0] == '/' ? home : "/tmp") + "/.local/state";
    }
    const std::string folder = state + "/tarvo-xmlviewer/recovery";
    MakeFolders(folder);
    return folder;
}

RecoveryJournal::RecoveryJournal(const std::string& folder, const std::string& documentPath)
    : m_origin(RecoveryOrigin::Of(documentPath))
{
    open(folder);
}

RecoveryJournal::RecoveryJournal(const std::string& folder, const RecoveryOrigin& origin)
    : m_origin(origin)
{
    open(folder);
}

// O_EXCL makes the open fail instead of sharing a file when the name already exists, and O_APPEND
// keeps every write at the end.
void RecoveryJournal::open(const std::string& folder)
{
    MakeFolders(folder);
    m_path = folder + "/" + RandomName() + kSuffix;
    m_fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_APPEND, 0600);
    if (m_fd < 0)
        throw RecoveryError("The recovery file " + Quoted(m_path)
                            + " cannot be made: " + std::strerror(errno) + ".");
    // Held while this journal lives, so no other window offers to restore it meanwhile.
    (void)::flock(m_fd, LOCK_EX | LOCK_NB);
    // The magic line and header go out in the first Flush, so the file is recognisable on disk
    // before any edit is recorded.
    m_buffer = kMagic;
    append({"origin", m_origin.path, std::to_string(m_origin.size),
            std::to_string(m_origin.modifiedSeconds), std::to_string(m_origin.modifiedNanoseconds),
            Hex(m_origin.hash, 16)});
    m_entries = 0;
    Flush();
}

// Moves an old journal's edits into a fresh, locked journal with the same origin, so a restored
// session keeps recording from where the lost one stopped. Steps the lost process left open are
// closed here, as ReplayRecoveryFile closes them in the document. The old file is removed only
// after the new one is flushed.
std::unique_ptr<RecoveryJournal> RecoveryJournal::ContinueFrom(const std::string& folder,
                                                               const std::string& journalPath)
{
    RecoveryOrigin origin;
    const std::vector<Entry> entries = ReadJournal(journalPath, origin);
    auto journal = std::make_unique<RecoveryJournal>(folder, origin);
    int open = 0;
    for (const Entry& e : entries) {
        journal->append(e.fields);
        if (e.fields[0] == "begin-step")
            ++open;
        else if (e.fields[0] == "end-step" && open > 0)
            --open;
    }
    for (; open > 0; --open)
        journal->append({"end-step"});
    journal->Flush();
    ::unlink(journalPath.c_str());
    return journal;
}

// After Discard, m_fd is -1 and there is nothing left to flush or close.
RecoveryJournal::~RecoveryJournal()
{
    if (m_fd < 0)
        return;
    try {
        Flush();
    } catch (...) {
        // A journal that cannot be written now was reported when it last failed.
    }
    ::close(m_fd);
}

// Encodes the fields and buffers one entry; nothing reaches the file until Flush. It clears
// m_typingLast, so only an entry written by closePending counts as typing.
void RecoveryJournal::append(const std::vector<std::string>& fields)
{
    std::string payload;
    for (const std::string& field : fields)
        payload += Field(field);
    m_buffer += "E" + Hex(payload.size(), 8) + Hex(Crc32(payload), 8) + "\n" + payload + "\n";
    ++m_entries;
    m_typingLast = false;
}

// Writes a pending attribute value before pending text. At most one of the two is active, because
// SetText and SetPropertyValue each close the other first. m_typingLast is set after append
// because append clears it.
void RecoveryJournal::closePending()
{
    if (m_pendingValue.active) {
        m_pendingValue.active = false;
        append({"value", std::to_string(m_pendingValue.key),
                std::to_string(m_pendingValue.position), m_pendingValue.value});
        m_pendingValue.value.clear();
        m_typingLast = true;
    }
    if (!m_pending.active)
        return;
    m_pending.active = false;
    append({"text", std::to_string(m_pending.key), std::to_string(m_pending.start),
            std::to_string(m_pending.removed), Utf16ToUtf8(m_pending.inserted)});
    m_pending.inserted.clear();
    m_typingLast = true;
}

void RecoveryJournal::SetName(XMLKey element, const std::string& name)
{
    closePending();
    append({"name", std::to_string(element), name});
}

// Repeated changes to the same attribute of the same element collapse into one entry holding the
// latest value.
void RecoveryJournal::SetPropertyValue(XMLKey element, int position, const std::string& value)
{
    PendingValue& p = m_pendingValue;
    if (p.active && p.key == element && p.position == position) {
        p.value = value;
        return;
    }
    closePending();
    p.active = true;
    p.key = element;
    p.position = position;
    p.value = value;
}

void RecoveryJournal::AddProperty(XMLKey element, const std::string& name, const std::string& value)
{
    closePending();
    append({"add-attribute", std::to_string(element), name, value});
}

void RecoveryJournal::RemoveProperty(XMLKey element, int position)
{
    closePending();
    append({"remove-attribute", std::to_string(element), std::to_string(position)});
}

void RecoveryJournal::SetText(XMLKey segment, std::size_t start, std::size_t removed,
                              const std::u16string& inserted)
{
    // Closing a pending value first keeps the journal's entries in the order the edits were made.
    if (m_pendingValue.active)
        closePending();
    PendingText& p = m_pending;
    // An edit that touches the group's text (typing on, deleting back into it) joins it: the
    // part of the group it replaces goes, what it removes beyond the group is counted.
    if (p.active && p.key == segment && start <= p.start + p.inserted.size()
        && start + removed >= p.start) {
        // Example: the group starts at 5 and holds "abc", so it ends at 8. Typing "d" at 8 gives
        // "abcd"; deleting one unit at 7 gives "ab"; deleting one unit at 4 gives "abc" from start
        // 4, with removed grown by 1.
        const std::size_t end = p.start + p.inserted.size();
        std::u16string merged;
        if (start > p.start)
            merged = p.inserted.substr(0, start - p.start);
        merged += inserted;
        if (start + removed < end)
            merged += p.inserted.substr(start + removed - p.start);
        const std::size_t newStart = std::min(start, p.start);
        // removed counts units of the original text: those the edit took before the group's start
        // plus those past its end. Units inside the group were never in the original text.
        p.removed += (p.start - newStart) + (start + removed > end ? start + removed - end : 0);
        p.start = newStart;
        p.inserted = std::move(merged);
        return;
    }
    closePending();
    p.active = true;
    p.key = segment;
    p.start = start;
    p.removed = removed;
    p.inserted = inserted;
}

void RecoveryJournal::RemoveNode(XMLKey element)
{
    closePending();
    append({"remove", std::to_string(element)});
}

void RecoveryJournal::ImportFile(XMLKey after, const std::string& bytes)
{
    closePending();
    append({"import", std::to_string(after), bytes});
}

namespace {

// Seven flags as '0' or '1' in a fixed order that OptionsOf reads back; adding or reordering a
// flag means changing both together.
std::string OptionsField(const XMLSearchOptions& o)
{
    std::string out;
    for (const bool on : {o.matchCase, o.wholeWord, o.regularExpression, o.elementNames,
                          o.attributeNames, o.attributeValues, o.texts})
        out += on ? '1' : '0';
    return out;
}

std::vector<std::string> MatchFields(const XMLMatch& m)
{
    return {std::to_string(static_cast<int>(m.field)), std::to_string(m.key),
            std::to_string(m.attribute), std::to_string(m.begin), std::to_string(m.end)};
}

} // namespace

void RecoveryJournal::Replace(const XMLSearch& search, const XMLMatch& match,
                              const std::string& with)
{
    closePending();
    std::vector<std::string> fields{"replace", search.Pattern(), OptionsField(search.Options())};
    for (std::string& f : MatchFields(match))
        fields.push_back(std::move(f));
    fields.push_back(with);
    append(fields);
}

// through is stored as its five match numbers joined by spaces, or empty when absent; replaced is
// kept so that replay can check it gets the same count.
void RecoveryJournal::ReplaceAll(const XMLSearch& search, const std::string& with,
                                 const std::optional<XMLMatch>& through, std::uint64_t replaced)
{
    closePending();
    std::string at;
    if (through) {
        for (const std::string& f : MatchFields(*through))
            at += (at.empty() ? "" : " ") + f;
    }
    append({"replace-all", search.Pattern(), OptionsField(search.Options()), with, at,
            std::to_string(replaced)});
}

void RecoveryJournal::Undo()
{
    closePending();
    append({"undo"});
}

void RecoveryJournal::Redo()
{
    closePending();
    append({"redo"});
}

// Adds end-typing only when the last entry came from a pending text or value group, so two
// EndTyping calls in a row record one.
void RecoveryJournal::EndTyping()
{
    closePending();
    if (m_typingLast)
        append({"end-typing"});
}

void RecoveryJournal::BeginStep(const std::string& name)
{
    closePending();
    append({"begin-step", name});
}

void RecoveryJournal::EndStep()
{
    closePending();
    append({"end-step"});
}

void RecoveryJournal::Flush()
{
    if (m_fd < 0)
        return;
    // Pending groups are closed first, so everything recorded so far reaches the file.
    closePending();
    if (!m_buffer.empty()) {
        if (!WriteAll(m_fd, m_buffer))
            throw RecoveryError("The recovery file " + Quoted(m_path)
                                + " cannot be written: " + std::strerror(errno) + ".");
        m_buffer.clear();
    }
    // fdatasync after each flush lets the entries survive a machine crash, not only a process
    // crash.
    if (::fdatasync(m_fd) != 0)
        throw RecoveryError("The recovery file " + Quoted(m_path)
                            + " cannot be written: " + std::strerror(errno) + ".");
}

// Closing before unlinking also drops the lock; after this, Flush and the destructor do nothing.
void RecoveryJournal::Discard()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    m_buffer.clear();
    m_pending.active = false;
    m_pendingValue.active = false;
    ::unlink(m_path.c_str());
}

// Lists journals whose writer is gone, in path order; a folder that is missing gives an empty
// list.
std::vector<RecoveryFile> ListRecoveryFiles(const std::string& folder)
{
    std::vector<RecoveryFile> files;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr)
        return files;
    const std::string suffix = kSuffix;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() <= suffix.size()
            || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        RecoveryFile file;
        file.path = folder + "/" + name;
        const int fd = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        // A journal in use holds LOCK_EX, so a shared non-blocking lock fails with EWOULDBLOCK and
        // the file is skipped; any other outcome counts as abandoned. Closing the descriptor drops
        // any lock taken here.
        const bool live = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        ::close(fd);
        if (live)
            continue;
        // A damaged file is still listed, with damaged set and an empty origin; entries counts
        // edits only, not the header.
        try {
            file.entries = ReadJournal(file.path, file.origin).size();
        } catch (const RecoveryError&) {
            file.origin = {};
            file.damaged = true;
        }
        files.push_back(std::move(file));
    }
    ::closedir(dir);
    // The names begin with the time the journal began.
    std::sort(files.begin(), files.end(),
              [](const RecoveryFile& a, const RecoveryFile& b) { return a.path < b.path; });
    return files;
}

namespace {

XMLKey KeyField(const std::string& text)
{
    return KeyFromText(text);
}

// A position must be 0 to 0x7FFFFFFF so that it fits in int; anything else ends the replay with an
// error.
int NumberField(const std::string& text)
{
    std::int64_t value = 0;
    if (!ParseNumber(text, value) || value < 0 || value > 0x7FFFFFFF)
        throw RecoveryError("A recovered edit names no valid position.");
    return static_cast<int>(value);
}

// Field counts of each entry this version knows.
bool Known(const Entry& e)
{
    static const std::pair<const char*, std::size_t> kinds[] = {
        {"name", 3},    {"value", 4},       {"add-attribute", 4}, {"remove-attribute", 3},
        {"text", 5},    {"remove", 2},      {"import", 3},        {"undo", 1},
        {"redo", 1},    {"end-typing", 1},  {"begin-step", 2},    {"end-step", 1},
        {"replace", 9}, {"replace-all", 6},
    };
    // An unknown kind, or a known kind with a different field count, fails, so Apply never reads
    // past the fields an entry has.
    for (const auto& [name, count] : kinds) {
        if (e.fields[0] == name)
            return e.fields.size() == count;
    }
    return false;
}

// Mirrors OptionsField: exactly seven '0' or '1' characters, in the same flag order.
XMLSearchOptions OptionsOf(const std::string& text)
{
    if (text.size() != 7 || text.find_first_not_of("01") != std::string::npos)
        throw RecoveryError("A recovered replace names no valid search options.");
    XMLSearchOptions o;
    bool* const flags[] = {&o.matchCase,    &o.wholeWord,      &o.regularExpression,
                           &o.elementNames, &o.attributeNames, &o.attributeValues,
                           &o.texts};
    for (std::size_t i = 0; i < 7; ++i)
        *flags[i] = text[i] == '1';
    return o;
}

// Reads five consecutive strings starting at f; a field value above XMLField::Text is refused.
XMLMatch MatchOf(const std::string* f)
{
    XMLMatch m;
    const int field = NumberField(f[0]);
    if (field > static_cast<int>(XMLField::Text))
        throw RecoveryError("A recovered replace names no valid field.");
    m.field = static_cast<XMLField>(field);
    m.key = KeyField(f[1]);
    m.attribute = NumberField(f[2]);
    m.begin = static_cast<std::size_t>(NumberField(f[3]));
    m.end = static_cast<std::size_t>(NumberField(f[4]));
    return m;
}

// A replace done again: it must find and change what it did in the lost process.
void ApplyReplace(const std::vector<std::string>& f, XMLDocument& doc)
{
    const auto misfit = [] {
        return RecoveryError("A recovered replace does not fit the document.");
    };
    // Any XMLError from the search or the document becomes the same misfit error.
    try {
        XMLSearch search(doc, f[1], OptionsOf(f[2]));
        // A non-empty result from Replace is taken to mean the replace did not apply.
        if (f[0] == "replace") {
            if (!search.Replace(MatchOf(&f[3]), f[8]).empty())
                throw misfit();
            return;
        }
        std::optional<XMLMatch> through;
        // Splits the stored text on spaces back into the five match numbers; any other count is a
        // misfit.
        if (!f[4].empty()) {
            std::vector<std::string> parts;
            std::size_t at = 0;
            for (std::size_t space; (space = f[4].find(' ', at)) != std::string::npos;
                 at = space + 1)
                parts.push_back(f[4].substr(at, space - at));
            parts.push_back(f[4].substr(at));
            if (parts.size() != 5)
                throw misfit();
            through = MatchOf(parts.data());
        }
        const XMLSearch::ReplaceAllResult result = search.ReplaceAll(f[3], through);
        // Checking both the count and the last match catches a document that differs from the one
        // the lost process edited, even when the replace itself succeeds.
        if (std::to_string(result.replaced) != f[5]
            || (through && search.LastReplaced() != through))
            throw misfit();
    } catch (const XMLError&) {
        throw misfit();
    }
}

// GetNode returns a node handle that tests false when the key names no node.
XMLDocument Element(XMLDocument& doc, XMLKey key)
{
    XMLDocument node = doc.GetNode(key);
    if (!node)
        throw RecoveryError("A recovered edit names an element the file does not have.");
    return node;
}

// Replays one entry through the same document calls the editing session used; Known has already
// checked the field counts, so the indexes below exist. An unknown kind does nothing here.
void Apply(const Entry& e, XMLDocument& doc, const std::string& scratchFolder)
{
    const std::vector<std::string>& f = e.fields;
    const std::string& kind = f[0];
    if (kind == "name") {
        Element(doc, KeyField(f[1])).SetName(f[2]);
    } else if (kind == "value") {
        Element(doc, KeyField(f[1])).SetPropertyValue(NumberField(f[2]), f[3]);
    } else if (kind == "add-attribute") {
        Element(doc, KeyField(f[1])).Properties().Add(f[2], f[3]);
    } else if (kind == "remove-attribute") {
        Element(doc, KeyField(f[1])).Properties().Remove(NumberField(f[2]));
    } else if (kind == "text") {
        // Offsets were recorded in UTF-16 units, so the stored UTF-8 text is converted before they
        // are applied, and a range past its end is refused.
        const XMLKey key = KeyField(f[1]);
        std::u16string text = Utf8ToUtf16(doc.GetText(key));
        const std::size_t start = static_cast<std::size_t>(NumberField(f[2]));
        const std::size_t removed = static_cast<std::size_t>(NumberField(f[3]));
        if (start > text.size() || removed > text.size() - start)
            throw RecoveryError("A recovered text edit does not fit its text.");
        text.replace(start, removed, Utf8ToUtf16(f[4]));
        doc.SetText(key, std::u16string_view(text));
    } else if (kind == "remove") {
        XMLDocument node = Element(doc, KeyField(f[1]));
        doc.RemoveNode(node);
    } else if (kind == "undo") {
        // An empty Name from Undo or Redo means there was nothing to do, so the journal no longer
        // fits the document.
        if (doc.Undo().Name.empty())
            throw RecoveryError("A recovered undo finds nothing to undo.");
    } else if (kind == "redo") {
        if (doc.Redo().Name.empty())
            throw RecoveryError("A recovered redo finds nothing to redo.");
    } else if (kind == "end-typing") {
        doc.EndTyping();
    } else if (kind == "begin-step") {
        doc.BeginStep(f[1]);
    } else if (kind == "end-step") {
        doc.EndStep();
    } else if (kind == "replace" || kind == "replace-all") {
        ApplyReplace(f, doc);
    } else if (kind == "import") {
        // The document imports files: the bytes go through one that lives only meanwhile.
        const std::string path = scratchFolder + "/.import-" + RandomName() + ".xml";
        // O_EXCL and a fresh name stop an existing file from being reused; the scratch file is
        // unlinked on every way out, success or failure.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 || !WriteAll(fd, f[2])) {
            if (fd >= 0)
                ::close(fd);
            ::unlink(path.c_str());
            throw RecoveryError("A recovered import cannot be written to " + Quoted(path) + ".");
        }
        ::close(fd);
        try {
            doc.ImportFile(path, KeyField(f[1]));
        } catch (...) {
            ::unlink(path.c_str());
            throw;
        }
        ::unlink(path.c_str());
    }
}

} // namespace

// Every entry's kind is checked before any is applied, so an unknown entry stops the replay before
// doc is touched.
void ReplayRecoveryFile(const std::string& journalPath, XMLDocument& doc)
{
    RecoveryOrigin origin;
    const std::vector<Entry> entries = ReadJournal(journalPath, origin);
    for (const Entry& e : entries) {
        if (!Known(e))
            throw RecoveryError("The recovery file " + Quoted(journalPath)
                                + " is damaged: it holds an edit this program does not know ("
                                + e.fields[0] + ").");
    }
    // The file is measured again and compared with the header; a mismatch means recorded keys and
    // offsets may point into other content.
    if (!origin.path.empty()) {
        RecoveryOrigin now;
        try {
            now = RecoveryOrigin::Of(origin.path);
        } catch (const RecoveryError&) {
            throw RecoveryError("The unsaved changes to " + Quoted(origin.path)
                                + " cannot be restored: the file is gone.");
        }
        if (!(now == origin))
            throw RecoveryError("The unsaved changes to " + Quoted(origin.path)
                                + " cannot be restored: the file was changed since they were "
                                  "made.");
    }
    // Import scratch files go beside the journal; a bare file name uses the current folder.
    const auto slash = journalPath.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : journalPath.substr(0, slash);
    // A step the process died inside ends with the journal.
    int open = 0;
    for (const Entry& e : entries) {
        Apply(e, doc, folder);
        if (e.fields[0] == "begin-step")
            ++open;
        else if (e.fields[0] == "end-step" && open > 0)
            --open;
    }
    for (; open > 0; --open)
        doc.EndStep();
}

// The new name no longer ends in .journal, so ListRecoveryFiles stops offering the file. Returns
// the path the file has now, which is the old path when the rename fails.
std::string SetRecoveryFileAside(const std::string& journalPath)
{
    const std::string aside = journalPath + ".damaged";
    if (::rename(journalPath.c_str(), aside.c_str()) != 0)
        return journalPath;
    return aside;
}

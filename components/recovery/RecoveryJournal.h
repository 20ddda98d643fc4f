#pragma once

// A second copy of unsaved work: a journal of the edits made to one document through its public
// API, appended to a recovery file under $XDG_STATE_HOME/tarvo-xmlviewer/recovery/ (default
// ~/.local/state), so that a crash, a kill or a power cut loses at most the last second of work.
// Replayed through the same API on the file as it was when the edits began, the journal gives
// back the document the lost process held.
//
//     RecoveryJournal journal(RecoveryJournal::Folder(), path);  // header: the file's identity
//     journal.SetName(key, "renamed");                          // after each edit
//     journal.Flush();                                          // at least once a second
//     journal.Discard();                                        // saved or thrown away
//
// How the edits are stored inside the document does not matter: each entry names elements and
// text segments by their keys, which a document loaded from the same bytes and edited by the
// same calls hands out again. Typing is grouped: text edits of one segment that touch each other
// become one entry until another edit comes. An entry is a length, a checksum and fields; a
// journal whose header or any complete entry is damaged is refused as a whole, never
// half-applied. An entry cut short at the end (the process died while appending it) ends the
// journal there.
//
// Entries the format knows: name, value, add-attribute, remove-attribute, text, remove,
// import, replace and replace-all (a search's pattern and options, done again by XMLSearch on
// the same document), and the history's own: undo, redo (one step each), end-typing, begin-step and
// end-step, so that a replay builds the same undo history the window had. An entry name a
// reader does not know makes it refuse the whole journal, so an older program never
// half-applies a newer journal.
//
// A live journal is locked (flock): another instance lists it not, and the lock goes with the
// process however it ends.
//
// Standard library and POSIX only, with the document component.

#include "XMLDocument.h"
#include "XMLSearch.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// Why a journal cannot be replayed, as a sentence a user reads.
class RecoveryError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// The file a journal's edits were made to, as it was when they began.
struct RecoveryOrigin
{
    std::string path; // "" for a document that was never saved
    std::int64_t size = 0;
    std::int64_t modifiedSeconds = 0;
    std::int64_t modifiedNanoseconds = 0;
    std::uint64_t hash = 0; // of the file's bytes

    bool operator==(const RecoveryOrigin&) const = default;
    // The origin of path as it is on disk now; throws RecoveryError when it cannot be read.
    static RecoveryOrigin Of(const std::string& path);
};

class RecoveryJournal
{
public:
    // $XDG_STATE_HOME/tarvo-xmlviewer/recovery (the default state folder when unset or not
    // absolute); created when missing, private to the user.
    static std::string Folder();

    // Starts a new journal in folder for the document loaded from documentPath ("" for a new
    // document). Throws RecoveryError when the journal cannot be written.
    RecoveryJournal(const std::string& folder, const std::string& documentPath);
    // The same for a document whose file was read as origin describes.
    RecoveryJournal(const std::string& folder, const RecoveryOrigin& origin);
    // A new journal in folder that goes on from the one at journalPath (restored into a
    // window): its entries are copied, steps left open are closed, and the old file goes.
    // Throws RecoveryError when the old journal is damaged or the new one cannot be written.
    static std::unique_ptr<RecoveryJournal> ContinueFrom(const std::string& folder,
                                                         const std::string& journalPath);
    // Flushes what is pending; the file stays for the next start unless Discard ran.
    ~RecoveryJournal();
    RecoveryJournal(const RecoveryJournal&) = delete;
    RecoveryJournal& operator=(const RecoveryJournal&) = delete;

    // One entry per edit, given after the document took it.
    void SetName(XMLKey element, const std::string& name);
    void SetPropertyValue(XMLKey element, int position, const std::string& value);
    void AddProperty(XMLKey element, const std::string& name, const std::string& value);
    void RemoveProperty(XMLKey element, int position);
    // removed UTF-16 code units from start of the segment's text replaced by inserted (UTF-16):
    // what a text box reports on each keystroke. Paste Node appends: start is the length.
    void SetText(XMLKey segment, std::size_t start, std::size_t removed,
                 const std::u16string& inserted);
    void RemoveNode(XMLKey element);
    // An imported file, by its bytes: the file may change or go before the journal is replayed.
    void ImportFile(XMLKey after, const std::string& bytes);
    // One match of search replaced with with (as given to XMLSearch::Replace).
    void Replace(const XMLSearch& search, const XMLMatch& match, const std::string& with);
    // A Replace All of search with with: through the field through when it was stopped there
    // (XMLSearch::LastReplaced), else through the whole document; replaced matches in all.
    void ReplaceAll(const XMLSearch& search, const std::string& with,
                    const std::optional<XMLMatch>& through, std::uint64_t replaced);

    // The history: each given after the document took it.
    void Undo();
    void Redo();
    // Written only when typing was the last entry: focus changes end typing all the time.
    void EndTyping();
    void BeginStep(const std::string& name);
    void EndStep();

    // Writes what is pending and makes it durable (fdatasync). Throws RecoveryError.
    void Flush();
    // Removes the journal's file: the edits were saved or thrown away.
    void Discard();

    const std::string& Path() const { return m_path; }
    const RecoveryOrigin& Origin() const { return m_origin; }
    // Entries written so far, the pending group included.
    std::size_t EntryCount() const
    {
        return m_entries + (m_pending.active ? 1 : 0) + (m_pendingValue.active ? 1 : 0);
    }

private:
    void append(const std::vector<std::string>& fields);
    void closePending();
    void open(const std::string& folder);

    std::string m_path;
    RecoveryOrigin m_origin;
    int m_fd = -1;
    std::string m_buffer; // entries written but not yet handed to the file
    std::size_t m_entries = 0;
    bool m_typingLast = false; // the last entry was typing (text or value)
    struct PendingText
    {
        bool active = false;
        XMLKey key = 0;
        std::size_t start = 0;
        std::size_t removed = 0;
        std::u16string inserted;
    } m_pending;
    // Typing into a value: each keystroke gives the whole value, the last one is kept.
    struct PendingValue
    {
        bool active = false;
        XMLKey key = 0;
        int position = 0;
        std::string value;
    } m_pendingValue;
};

// A journal found on disk, read but not applied.
struct RecoveryFile
{
    std::string path;
    RecoveryOrigin origin;
    std::size_t entries = 0;
    bool damaged = false; // it does not read: Replay refuses it
};

// The journals in folder, oldest first; journals another running window holds are left out.
std::vector<RecoveryFile> ListRecoveryFiles(const std::string& folder);

// Checks the whole journal and that its file is unchanged since the edits began, then applies
// every entry to doc (loaded from the origin's path, or new as the window makes one). Throws
// RecoveryError, with nothing applied, when the journal is damaged or the file changed; an
// entry the document refuses throws too, and doc is then to be thrown away.
void ReplayRecoveryFile(const std::string& journalPath, XMLDocument& doc);

// Moves a journal out of the way ("...damaged" beside it) so it is neither offered again nor
// lost; returns the new path.
std::string SetRecoveryFileAside(const std::string& journalPath);

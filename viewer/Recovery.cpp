// A second copy of unsaved work: every edit the window makes is journalled (RecoveryJournal)
// while the document has unsaved changes, synced every second, and the journal goes when the
// edits are saved or thrown away. A journal left by a window that was killed is offered back
// when its file is opened, or at the start; SIGTERM and the session's end close the window
// without asking and keep the journal for the next start.
#include "frmXMLViewer.h"

#include "TreeControl.h"
#include "TreeImages.h"

#include <QApplication>
#include <QFile>
#include <QTimer>

#include <unistd.h>

#include <cstring>

#include <new>

namespace {

std::string NativePath(const QString& path)
{
    return QFile::encodeName(path).toStdString();
}

QString DisplayPath(const std::string& path)
{
    return QFile::decodeName(QByteArray::fromStdString(path));
}

QString Quoted(const std::string& path)
{
    return QLatin1Char('"') + DisplayPath(path) + QLatin1Char('"');
}

std::size_t SharedPrefix(const char16_t* a, const char16_t* b, std::size_t n)
{
    const std::size_t block = 2048;
    std::size_t i = 0;
    while (i + block <= n && std::memcmp(a + i, b + i, block * sizeof(char16_t)) == 0)
        i += block;
    while (i < n && a[i] == b[i])
        ++i;
    return i;
}

// Out of memory while journalling an edit that was made: the edit stands, and a message about
// memory would read as if it had failed. The journal is off until the next save or open.
void SayJournalFailed(QWidget* window, const std::exception& error)
{
    if (dynamic_cast<const std::bad_alloc*>(&error))
        return;
    MsgBox(window, QStringLiteral("The unsaved changes cannot be kept for recovery: ")
                       + QString::fromUtf8(error.what()));
}

} // namespace

std::string frmXMLViewer::JournalPath() const
{
    return m_journal ? m_journal->Path() : std::string();
}

void frmXMLViewer::Journal(const std::function<void(RecoveryJournal&)>& record, bool edit)
{
    if (m_journalOff || !mXML)
        return;
    try {
        if (!m_journal) {
            // The journal replays on the file as this document read it: a file another
            // program changed since then is not that file.
            const std::string path = mXML.FileName();
            if (!path.empty() && (mXML.FileChangedOnDisk() || mXML.FileDeletedOnDisk())) {
                m_journalOff = true;
                return;
            }
            m_journal = std::make_unique<RecoveryJournal>(RecoveryJournal::Folder(), path);
            if (!m_journalFlush) {
                m_journalFlush = new QTimer(this);
                m_journalFlush->setInterval(1000);
                connect(m_journalFlush, &QTimer::timeout, this, [this] { FlushJournal(); });
            }
            m_journalFlush->start();
        }
        record(*m_journal);
        if (edit)
            m_journalUndos = 0;
    } catch (const std::exception& error) {
        // Said once; the edits go on without a second copy.
        DiscardJournal();
        m_journalOff = true;
        SayJournalFailed(this, error);
    }
}

void frmXMLViewer::JournalText(XMLKey key, const std::u16string& before,
                               const std::u16string& after)
{
    // The changed range: what the two texts do not share at their start and end, compared a
    // block at a time (a keystroke at the end of a long text compares all of it).
    const std::size_t shorter = std::min(before.size(), after.size());
    const std::size_t start = SharedPrefix(before.data(), after.data(), shorter);
    std::size_t tail = 0;
    {
        const std::size_t block = 2048;
        const std::size_t room = shorter - start;
        const char16_t* b = before.data() + before.size();
        const char16_t* a = after.data() + after.size();
        while (tail + block <= room
               && std::memcmp(b - tail - block, a - tail - block, block * sizeof(char16_t)) == 0)
            tail += block;
        while (tail < room
               && b[-1 - static_cast<std::ptrdiff_t>(tail)]
                      == a[-1 - static_cast<std::ptrdiff_t>(tail)])
            ++tail;
    }
    const std::size_t removed = before.size() - start - tail;
    const std::u16string inserted = after.substr(start, after.size() - start - tail);
    if (removed == 0 && inserted.empty())
        return;
    Journal([&](RecoveryJournal& j) { j.SetText(key, start, removed, inserted); });
}

void frmXMLViewer::JournalUndoOrRedo(bool undo, bool atSavedStateBefore)
{
    // A replay starts from the file with an empty history: it can undo only steps the journal
    // holds, and redo only what the journal undid. Beyond that the journal cannot follow.
    const bool beyond = undo ? m_historyBeforeJournal && atSavedStateBefore : m_journalUndos == 0;
    if (beyond) {
        StopJournal();
        return;
    }
    Journal(
        [&](RecoveryJournal& j) {
            if (undo)
                j.Undo();
            else
                j.Redo();
        },
        false);
    m_journalUndos += undo ? 1 : -1;
}

void frmXMLViewer::StopJournal()
{
    DiscardJournal();
    m_journalOff = true;
}

void frmXMLViewer::FlushJournal()
{
    if (!m_journal)
        return;
    try {
        m_journal->Flush();
    } catch (const std::exception& error) {
        DiscardJournal();
        m_journalOff = true;
        if (!m_sessionEnding)
            SayJournalFailed(this, error);
    }
}

void frmXMLViewer::DiscardJournal()
{
    // While the session ends, whatever a question still open answers, the journal stays.
    if (m_sessionEnding || !m_journal)
        return;
    m_journal->Discard();
    m_journal.reset();
    if (m_journalFlush)
        m_journalFlush->stop();
}

void frmXMLViewer::JournalFromHere()
{
    DiscardJournal();
    m_journalOff = false;
    m_journalUndos = 0;
    m_historyBeforeJournal = mXML && (mXML.CanUndo() || mXML.CanRedo());
}

void frmXMLViewer::OfferRecovery(const QString& PathAndName)
{
    if (m_restoring)
        return;
    const std::string path = NativePath(PathAndName);
    const std::vector<RecoveryFile> files = ListRecoveryFiles(RecoveryJournal::Folder());
    for (auto file = files.rbegin(); file != files.rend(); ++file) {
        if (!file->damaged && file->origin.path == path) {
            RestoreJournal(*file, true);
            return;
        }
    }
}

void frmXMLViewer::OfferRecoveryAtStart()
{
    for (const RecoveryFile& file : ListRecoveryFiles(RecoveryJournal::Folder())) {
        if (file.damaged) {
            // Not even its header reads: nothing to offer, and it must not come back.
            const std::string aside = SetRecoveryFileAside(file.path);
            MsgBox(this,
                   QStringLiteral("The recovery file %1 is damaged and cannot be restored. It "
                                  "was set aside as %2.")
                       .arg(Quoted(file.path), Quoted(aside)),
                   MsgButtons::OK, MsgIcon::Exclamation);
            continue;
        }
        if (RestoreJournal(file, false))
            return;
    }
}

bool frmXMLViewer::RestoreJournal(const RecoveryFile& file, bool fileIsOpen)
{
    const std::string& path = file.origin.path;
    const QString what = path.empty() ? QStringLiteral("a new document") : Quoted(path);
    const MsgAnswer answer = MsgBox(
        this,
        QStringLiteral("There are unsaved changes to %1 from a session that ended without saving "
                       "them. Restore them?\n\nYes restores them, No throws them away, Cancel "
                       "keeps them for later.")
            .arg(what),
        MsgButtons::YesNoCancel, MsgIcon::Question, {}, 0);
    if (answer == MsgAnswer::No) {
        ::unlink(file.path.c_str());
        return false;
    }
    if (answer != MsgAnswer::Yes)
        return false;

    // The edits go onto the document as the file gives it, never onto one already changed.
    const auto reload = [&] {
        m_restoring = true;
        if (path.empty())
            NewDocument();
        else
            OpenFile(DisplayPath(path));
        m_restoring = false;
    };
    if (!fileIsOpen || mDirty)
        reload();
    if (!path.empty() && mXML.FileName() != path)
        return false; // the file could not be opened; OpenFile said why
    try {
        mUpdating = true;
        ReplayRecoveryFile(file.path, mXML);
        mUpdating = false;
    } catch (const std::exception& error) {
        mUpdating = false;
        // Whatever the replay did goes with the document it did it to.
        reload();
        const std::string aside = SetRecoveryFileAside(file.path);
        MsgBox(this,
               QString::fromUtf8(error.what())
                   + QStringLiteral(" The recovery file was set aside as %1.").arg(Quoted(aside)),
               MsgButtons::OK, MsgIcon::Exclamation);
        return false;
    }
    // The journal goes on from the restored edits: a second kill loses none of them either.
    JournalFromHere();
    m_historyBeforeJournal = false; // the restored steps are the journal's
    try {
        m_journal = RecoveryJournal::ContinueFrom(RecoveryJournal::Folder(), file.path);
        if (!m_journalFlush) {
            m_journalFlush = new QTimer(this);
            m_journalFlush->setInterval(1000);
            connect(m_journalFlush, &QTimer::timeout, this, [this] { FlushJournal(); });
        }
        m_journalFlush->start();
    } catch (const std::exception& error) {
        m_journalOff = true;
        SayJournalFailed(this, error);
    }
    // Renames raise no event: the tree is built again from the document.
    BuildTree();
    ClearPanels();
    mDirty = true;
    UpdateEditMenu();
    return true;
}

void frmXMLViewer::EndSession()
{
    if (m_sessionEnding)
        return;
    m_sessionEnding = true;
    FlushJournal();
    Form_Terminate();
    close();
    // Out of a question still open too: nobody is there to answer it.
    QCoreApplication::exit(0);
}

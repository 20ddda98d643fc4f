// File and Help commands, the unsaved-changes prompt and the window title.
//
// A change the user did not choose to discard is never lost: mDirty is cleared only once a
// write succeeded, and a Save that wrote nothing stops Close and Exit.
#include "frmXMLViewer.h"

#include "DropTextBox.h"
#include "EditingSupport.h"
#include "Globals.h"
#include "LongWork.h"
#include "TreeControl.h"
#include "TreeImages.h"
#include "frmAbout.h"

#include <QFile>
#include <QFileInfo>
#include <QMimeData>
#include <QTimer>
#include <QUrl>

#include <malloc.h>

#include <new>

using editing::BusyPointer;
using editing::FileProgress;
using editing::NamingTheFile;

namespace {

// The window title: the program's name, then the file's name or path.
const QString kTitle = QStringLiteral("XML Viewer");

QString TitleWithName(const QString& fileName)
{
    return kTitle + QStringLiteral(" [") + fileName + QLatin1Char(']');
}

QString TitleWithPath(const QString& path)
{
    return kTitle + QStringLiteral(" - ") + path;
}

// XML files come under many names (.xsd, .svg, .xslt, .config, ...): All Files lets any be chosen.
const QString kFileFilter = QStringLiteral("XML Files|*.xml|HTML Files|*.html;*.htm|All Files|*");

std::string NativePath(const QString& path)
{
    return QFile::encodeName(path).toStdString();
}

QString DisplayPath(const std::string& path)
{
    return QFile::decodeName(QByteArray::fromStdString(path));
}

struct SplitResult
{
    QString folder;
    QString fileName;
};

SplitResult SplitPath(const QString& path)
{
    if (!gPathTools)
        throw std::runtime_error("The path tools are not available.");
    std::string folder, fileName, extension;
    gPathTools->SplitPath(NativePath(path), folder, fileName, extension);
    return {DisplayPath(folder), DisplayPath(fileName)};
}

// A large document leaves the allocator holding many free pages; give them back to the system.
void ReleaseFreedMemory()
{
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

// Declined: the user kept another program's change to the file rather than overwrite it.
enum class SaveOutcome { Written, Cancelled, Declined, Failed };

// Writing over a file that another program changed since it was opened or saved here would
// lose that program's change, and writing a file it deleted would bring back what it removed:
// only when the user says so.
bool MayOverwrite(frmXMLViewer& window, const std::string& target)
{
    if (target != window.mXML.FileName())
        return true;
    if (window.mXML.FileDeletedOnDisk()) {
        const QString text = QStringLiteral("The file \"%1\" was deleted or moved by another "
                                            "program since it was opened or saved here. Save it "
                                            "again?")
                                 .arg(DisplayPath(target));
        return MsgBox(&window, text, MsgButtons::OKCancel, MsgIcon::Exclamation, {}, 0)
               == MsgAnswer::OK;
    }
    if (!window.mXML.FileChangedOnDisk())
        return true;
    const QString text = QStringLiteral("The file \"%1\" was changed by another program since it "
                                        "was opened or saved here. Overwrite it and lose those "
                                        "changes?")
                             .arg(DisplayPath(target));
    return MsgBox(&window, text, MsgButtons::OKCancel, MsgIcon::Exclamation, {}, 1)
           == MsgAnswer::OK;
}

// The Save as command; tells whether anything was written.
SaveOutcome SaveAs(frmXMLViewer& window)
{
    try {
        CommonDialog& dialog = *window.CommonDialog1;
        dialog.InitDir = gLastPathOpened;
        dialog.Filter = kFileFilter;
        dialog.FileName = DisplayPath(window.mXML.FileName());
        dialog.ShowSave();
        if (dialog.FileName.isEmpty())
            return SaveOutcome::Cancelled;
        const QString path = dialog.FileName;
        if (!MayOverwrite(window, NativePath(path)))
            return SaveOutcome::Declined;
        const SplitResult parts = SplitPath(path);
        {
            BusyPointer busy;
            window.mXML.SaveFile(NativePath(path));
        }
        gLastPathOpened = parts.folder;
        window.mDirty = false;
        window.JournalFromHere();
        window.setWindowTitle(TitleWithName(parts.fileName));
        return SaveOutcome::Written;
    } catch (const std::exception& error) {
        ReportError(&window, error);
        return SaveOutcome::Failed;
    }
}

// The Save command: the document's own file, or Save as for a document without one.
SaveOutcome Save(frmXMLViewer& window)
{
    SaveOutcome outcome = SaveOutcome::Failed;
    try {
        if (!window.mXML.FileName().empty()) {
            if (MayOverwrite(window, window.mXML.FileName())) {
                BusyPointer busy;
                window.mXML.SaveFile(std::string());
                window.mDirty = false;
                window.JournalFromHere();
                outcome = SaveOutcome::Written;
            } else {
                outcome = SaveOutcome::Declined;
            }
        } else {
            outcome = SaveAs(window);
        }
        if (outcome == SaveOutcome::Written || outcome == SaveOutcome::Cancelled)
            window.setWindowTitle(TitleWithPath(DisplayPath(window.mXML.FileName())));
    } catch (const std::exception& error) {
        ReportError(&window, error);
        outcome = SaveOutcome::Failed;
    }
    return outcome;
}

} // namespace

bool frmXMLViewer::QuerySaveChanges()
{
    if (!mDirty)
        return true;
    switch (MsgBox(this, QStringLiteral("Save Changes?"), MsgButtons::YesNoCancel, MsgIcon::None,
                   QStringLiteral("Wait..."), 0)) {
    case MsgAnswer::Yes:
        // Going on after a Save that wrote nothing would throw the changes away.
        return Save(*this) == SaveOutcome::Written;
    case MsgAnswer::No:
        return true;
    default:
        return false;
    }
}

void frmXMLViewer::ClearDocument()
{
    if (mXML)
        mXML.SetListener(nullptr);
    // The edits were saved or thrown away before the document goes.
    DiscardJournal();
    mXML = XMLDocument();
    // Nothing may keep the closed document alive: its memory goes back at once.
    mCurrentNode = XMLDocument();
    TreeView1->Nodes().Clear();
    ReleaseFreedMemory();
    // No node is selected now, so the panels show nothing.
    ClearPanels();
    setWindowTitle(kTitle);
}

void frmXMLViewer::NewDocument()
{
    try {
        ClearDocument();
        mXML = XMLDocument::Create();
        mXML.SetListener(this);
        mXML.SetName("XML Node");
        mXML.SetKey(std::to_string(mXML.NewKey()));
        const XMLKey t = mXML.NewKey();
        mXML.AddText(0, t);
        setWindowTitle(kTitle);
        const QString rootKey = QLatin1Char(kTreeKeyPrefix) + QString::fromStdString(mXML.Key());
        TreeView1->Nodes().Add(rootKey, QString::fromStdString(mXML.Name()), kImageNode,
                               kImageNodeSelected);
        TreeView1->Nodes().Add(rootKey, tvwChild, QString::fromStdString(TreeKeyFromKey(t)),
                               QString::fromUtf8(kTextSegmentLabel), kImageText,
                               kImageTextSelected);
        // A fresh document has nothing to save (New and Close asked first when it mattered).
        mDirty = false;
        JournalFromHere();
    } catch (const std::exception& error) {
        ReportError(this, error);
    }
}

void frmXMLViewer::OpenFile(const QString& PathAndName)
{
    try {
        ClearDocument();
        mXML = XMLDocument::Create();
        mXML.SetListener(this);
        // The tree fills while the file is still being read: the handlers of the load's events
        // only add tree nodes, and the progress only repaints.
        mXML.SetParseOnSecondThread(true);
        {
            BusyPointer busy;
            LongWork work(this,
                          QStringLiteral("Opening ") + QFileInfo(PathAndName).fileName()
                              + QStringLiteral("..."),
                          LongWork::CanCancel);
            FileProgress progress(mXML, work);
            TreeBatch batch(TreeView1);
            try {
                mXML.LoadFile(NativePath(PathAndName));
            } catch (const LongWork::Cancelled&) {
                // Stopped by the user: as after a failed Open, with nothing to report.
                TreeView1->Nodes().Clear();
                throw;
            } catch (const std::exception& error) {
                // The nodes the file announced before its fault stand for nothing now.
                TreeView1->Nodes().Clear();
                throw XMLError(NamingTheFile(NativePath(PathAndName), error.what()));
            } catch (...) {
                TreeView1->Nodes().Clear();
                throw;
            }
        }
        const SplitResult parts = SplitPath(PathAndName);
        gLastPathOpened = parts.folder;
        mDirty = false;
        setWindowTitle(TitleWithName(parts.fileName));
        JournalFromHere();
        OfferRecovery(PathAndName);
    } catch (const LongWork::Cancelled&) {
        ClearPanels();
    } catch (const std::bad_alloc&) {
        // Out of memory outside the document's own load (which reports it as an XMLError):
        // none of the load stays, so its memory goes back before the one message.
        ClearDocument();
        mXML = XMLDocument::Create();
        mXML.SetListener(this);
        ReportError(this, XMLError(NotEnoughMemoryToOpen(NativePath(PathAndName))));
    } catch (const std::exception& error) {
        ReportError(this, error);
    }
}

void frmXMLViewer::mnuNew_Click()
{
    if (!QuerySaveChanges())
        return;
    NewDocument();
}

void frmXMLViewer::mnuOpen_Click()
{
    if (!QuerySaveChanges())
        return;
    CommonDialog1->InitDir = gLastPathOpened;
    CommonDialog1->Filter = kFileFilter;
    CommonDialog1->ShowOpen();
    if (!CommonDialog1->FileName.isEmpty())
        OpenFile(CommonDialog1->FileName);
}

void frmXMLViewer::TreeView1_OLEDragDrop(const QMimeData* Data)
{
    // While a file is read or imported the window lets only paint and window-system events
    // through, and a drop is one of those: the work under way must end first.
    if (Data == nullptr || !Data->hasUrls() || LongWork::running())
        return;
    // The window holds one document: the first file opens, the rest are left.
    QString path;
    for (const QUrl& url : Data->urls()) {
        if (url.isLocalFile() && !QFileInfo(url.toLocalFile()).isDir()) {
            path = QFileInfo(url.toLocalFile()).absoluteFilePath();
            break;
        }
    }
    if (path.isEmpty())
        return;
    // The question and the open come once the drop is over: the program the file came from
    // waits for the drop's end, and must not wait for the user to answer.
    QTimer::singleShot(0, this, [this, path] {
        try {
            if (LongWork::running() || !QuerySaveChanges())
                return;
            OpenFile(path);
        } catch (const std::exception& error) {
            ReportError(this, error);
        } catch (...) {
            MsgBox(this, QStringLiteral("An unexpected error occurred."));
        }
    });
}

void frmXMLViewer::mnusave_Click()
{
    Save(*this);
}

void frmXMLViewer::mnusaveas_Click()
{
    SaveAs(*this);
}

void frmXMLViewer::mnuclose_Click()
{
    if (QuerySaveChanges())
        NewDocument();
}

void frmXMLViewer::mnuexit_Click()
{
    if (!QuerySaveChanges())
        return;
    m_exitConfirmed = true;
    close();
    m_exitConfirmed = false;
}

void frmXMLViewer::mnuAbout_Click()
{
    frmAbout::ShowModal(this);
}

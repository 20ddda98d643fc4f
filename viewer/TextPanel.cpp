// The text panel: typed text goes into the selected segment; XML files dropped on it are
// imported at that segment.
#include "frmXMLViewer.h"

#include "DropTextBox.h"
#include "EditingSupport.h"
#include "LongWork.h"

#include <QFile>
#include <QFileInfo>
#include <QMimeData>
#include <QUrl>

using editing::BusyPointer;
using editing::DocumentKey;
using editing::FileProgress;
using editing::FlagScope;
using editing::SelectedNode;

void frmXMLViewer::txtText_Change()
{
    if (mUpdating)
        return;
    mDirty = true;
    FlagScope updating(mUpdating, FlagScope::Clear);
    try {
        const XMLKey k = DocumentKey(SelectedNode(TreeView1));
        // The journal takes the keystroke's change: from the text the box last gave the
        // document, or the document's own when anything else changed it since.
        std::u16string before = m_boxTextKey == k
                                    ? std::move(m_boxText)
                                    : QString::fromStdString(mXML.GetText(k)).toStdU16String();
        m_boxTextKey = 0;
        // The whole text on every keystroke, converted as the document compares and stores
        // it; the box is only touched again when the document stored something else.
        const std::u16string& typed = txtText->Text();
        const bool stored = mXML.SetText(k, std::u16string_view(typed));
        JournalText(k, before, typed);
        if (stored) {
            const int caret = txtText->position();
            txtText->setPlainText(QString::fromStdString(mXML.GetText(k)));
            txtText->setCursorPosition(caret);
        } else {
            m_boxText = typed;
            m_boxTextKey = k;
        }
    } catch (const std::exception& error) {
        ReportError(this, error);
    }
}

void frmXMLViewer::txtText_OLEDragDrop(const QMimeData* Data)
{
    try {
        // Only a list of files counts; dropped text and other formats are ignored.
        if (!Data || !Data->hasUrls())
            return;
        // Every file of one drop is one undo step.
        Journal([](RecoveryJournal& j) { j.BeginStep("Drop"); }, false);
        const editing::Finally endStep(
            [this] { Journal([](RecoveryJournal& j) { j.EndStep(); }, false); });
        editing::StepScope step(mXML, "Drop");
        for (const QUrl& url : Data->urls()) {
            if (!url.isLocalFile())
                continue;
            const QString path = url.toLocalFile();
            if (path.right(2).toUpper() != QLatin1String("ML"))
                continue;
            const XMLKey k = DocumentKey(SelectedNode(TreeView1));
            const std::string file = QFile::encodeName(path).toStdString();
            // A failed import (out of memory in the tree, say) is taken back out of the
            // document; the nodes it announced before that go with it.
            const int nodesBefore = TreeView1->Nodes().Count();
            const auto takeBackNodes = [&] {
                if (TreeView1->Nodes().Count() != nodesBefore)
                    BuildTree();
            };
            try {
                BusyPointer busy;
                LongWork work(this, QStringLiteral("Importing ") + QFileInfo(path).fileName()
                                        + QStringLiteral("..."));
                FileProgress progress(mXML, work);
                mXML.ImportFile(file, k);
            } catch (const XMLError& error) {
                takeBackNodes();
                throw XMLError(editing::NamingTheFile(file, error.what()));
            } catch (...) {
                takeBackNodes();
                throw;
            }
            // An import is an unsaved change like any other edit; the journal keeps the
            // bytes imported, as the file may change or go before it is replayed.
            mDirty = true;
            QFile imported(path);
            if (imported.open(QIODevice::ReadOnly)) {
                const QByteArray bytes = imported.readAll();
                Journal([&](RecoveryJournal& j) { j.ImportFile(k, bytes.toStdString()); });
            } else {
                // Gone already: a journal without it would restore something else.
                DiscardJournal();
                m_journalOff = true;
            }
        }
    } catch (const std::exception& error) {
        ReportError(this, error);
    }
}

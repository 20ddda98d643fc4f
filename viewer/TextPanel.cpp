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

#include <algorithm>
#include <utility>

using editing::BusyPointer;
using editing::DocumentKey;
using editing::FileProgress;
using editing::FlagScope;
using editing::SelectedNode;

void frmXMLViewer::txtText_ContentsChange(int Position, int Removed, int Added)
{
    const qsizetype oldLength = m_boxLength;
    m_boxLength += Added - Removed;
    BoxChange& change = m_boxChange;
    if (Position == 0 && Added >= m_boxLength) {
        // All of it is new (the program showed another text, or everything was typed over):
        // the handler compares it with the document's, if it runs at all.
        change = {};
        return;
    }
    const bool first = !change.reported;
    change.reported = true;
    if (!first && !change.known)
        return;
    qsizetype position = Position, removed = Removed, added = Added;
    // A change at the end may count the last paragraph's end, which the text does not hold.
    if (position + removed > oldLength) {
        const qsizetype excess = position + removed - oldLength;
        removed -= excess;
        added -= excess;
    }
    if (position < 0 || removed < 0 || added < 0) {
        change.known = false;
        return;
    }
    if (first) {
        change = {true, true, position, removed, added};
        return;
    }
    // Two edits before the handler ran: one range covering both, in the text as it is now.
    const qsizetype begin = std::min(change.position, position);
    const qsizetype end = std::max(change.position + change.added, position + removed);
    change.removed = end - begin - change.added + change.removed;
    change.added = end - begin - removed + added;
    change.position = begin;
}

void frmXMLViewer::txtText_Change()
{
    if (mUpdating)
        return;
    const BoxChange change = std::exchange(m_boxChange, BoxChange{});
    mDirty = true;
    FlagScope updating(mUpdating, FlagScope::Clear);
    try {
        const XMLKey k = DocumentKey(SelectedNode(TreeView1));
        // The document takes the keystroke's range when the box reported it, else the whole
        // text, converted as it compares and stores it; the box is only touched again when
        // the document stored something else.
        const std::u16string& typed = txtText->Text();
        const auto length = static_cast<qsizetype>(typed.size());
        // The journal takes the keystroke's change as the box reported it. Only when that is
        // not known, or does not fit the text, is the document's text before it compared.
        const bool known = change.known && m_boxLength == length
                           && change.position + change.added <= length;
        m_boxLength = length;
        std::u16string before;
        if (!known)
            before = QString::fromStdString(mXML.GetText(k)).toStdU16String();
        const auto start = static_cast<std::size_t>(change.position);
        const std::u16string_view inserted = known ? std::u16string_view(typed).substr(
                                                 start, static_cast<std::size_t>(change.added))
                                                   : std::u16string_view();
        bool stored = false;
        if (known) {
            try {
                stored = mXML.SetText(k, start, static_cast<std::size_t>(change.removed), inserted);
            } catch (const XMLError&) {
                // The range does not fit the document's text: the whole text puts it right.
                stored = mXML.SetText(k, std::u16string_view(typed));
            }
        } else {
            stored = mXML.SetText(k, std::u16string_view(typed));
        }
        if (!known) {
            JournalText(k, before, typed);
        } else if (change.removed != 0 || change.added != 0) {
            Journal([&](RecoveryJournal& j) {
                j.SetText(k, start, static_cast<std::size_t>(change.removed),
                          std::u16string(inserted));
            });
        }
        if (stored) {
            const int caret = txtText->position();
            txtText->setPlainText(QString::fromStdString(mXML.GetText(k)));
            txtText->setCursorPosition(caret);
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

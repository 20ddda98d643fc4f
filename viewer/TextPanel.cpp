// The text panel: typed text goes into the selected segment; XML files dropped on it are
// imported at that segment.
#include "frmXMLViewer.h"

#include "DropTextBox.h"
#include "EditingSupport.h"
#include "LongWork.h"

#include <QFile>
#include <QFileInfo>
#include <QMimeData>
#include <QTextCursor>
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
        // The whole text on every keystroke, converted as the document compares and stores
        // it; the box is only touched again when the document stored something else.
        if (mXML.SetText(k, std::u16string_view(txtText->Text()))) {
            const int caret = txtText->textCursor().position();
            txtText->setPlainText(QString::fromStdString(mXML.GetText(k)));
            QTextCursor cursor = txtText->textCursor();
            cursor.setPosition(std::min(caret, txtText->document()->characterCount() - 1));
            txtText->setTextCursor(cursor);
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
            // An import is an unsaved change like any other edit.
            mDirty = true;
        }
    } catch (const std::exception& error) {
        ReportError(this, error);
    }
}

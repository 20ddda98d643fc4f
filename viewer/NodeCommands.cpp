// The tree's context menu and the node clipboard (plain text: an element travels as its XML).
#include "frmXMLViewer.h"

#include "DropTextBox.h"
#include "EditingSupport.h"
#include "TreeControl.h"
#include "TreeImages.h"

#include <QAction>
#include <QCursor>
#include <QMenu>

using editing::DocumentKey;
using editing::FlagScope;
using editing::SelectedNode;

void frmXMLViewer::TreeView1_MouseUp(int Button, int, int, int)
{
    try {
        DoEvents();
        // The menu always concerns the selected node, never the one under the pointer.
        // Before any node is selected there is nothing for the menu to act on.
        const TreeNode selected = TreeView1->SelectedItem();
        if (Button != 2 || !mCurrentNode || !selected)
            return;
        const QString kind = selected.Image().left(4);
        if (kind == kImageNode) {
            TreeView1_Click();
            mnuRefreshTree->setVisible(true);
            mnuPasteNode->setVisible(false);
            mnuCopyNode->setVisible(true);
            mnuCut->setVisible(true);
            Platform::current().popupMenu(mnuNodeActions, QCursor::pos());
        } else if (kind == kImageText) {
            mnuRefreshTree->setVisible(true);
            mnuPasteNode->setVisible(true);
            mnuCopyNode->setVisible(false);
            mnuCut->setVisible(false);
            Platform::current().popupMenu(mnuNodeActions, QCursor::pos());
        }
    } catch (const std::exception& error) {
        ReportError(this, error);
    }
}

void frmXMLViewer::mnuCopyNode_Click()
{
    // The text is whole before the clipboard is touched: a copy that runs out of memory leaves
    // the clipboard as it was.
    QString text;
    try {
        text = QString::fromStdString(mCurrentNode.XML());
    } catch (const std::bad_alloc& error) {
        ReportError(this, error);
        return;
    } catch (...) {
        // Nothing to copy: the clipboard is cleared below.
    }
    try {
        Clipboard::Clear();
    } catch (...) {
        // Copy goes on past a failing step: setting the text below replaces the contents anyway.
    }
    try {
        Clipboard::SetText(text);
    } catch (const std::bad_alloc& error) {
        ReportError(this, error);
    } catch (...) {
    }
}

void frmXMLViewer::mnuCut_Click()
{
    try {
        const QString text = QString::fromStdString(mCurrentNode.XML());
        Clipboard::Clear();
        Clipboard::SetText(text);
        // The tree follows through NodeRemoved; the root is refused by the document. A copy
        // goes in because RemoveNode clears what it is given, and an empty mCurrentNode would
        // keep the context menu closed until the user clicks another element.
        XMLDocument cut = mCurrentNode;
        mXML.RemoveNode(cut);
        mDirty = true;
    } catch (const std::exception& error) {
        ReportError(this, error);
    }
}

void frmXMLViewer::mnuPasteNode_Click()
{
    FlagScope updating(mUpdating, FlagScope::Clear);
    try {
        const QString pasted = Clipboard::GetText();
        const TreeNode selected = SelectedNode(TreeView1);
        const XMLKey k = DocumentKey(selected);
        if (selected.Image() == kImageText) {
            editing::StepScope step(mXML, "Paste Node");
            mXML.SetText(k, mXML.GetText(k) + pasted.toStdString());
            txtText->setPlainText(QString::fromStdString(mXML.GetText(k)));
            // The pasted text is an unsaved change; closing must ask about it.
            mDirty = true;
        }
    } catch (const std::exception& error) {
        ReportError(this, error);
    }
}

void frmXMLViewer::mnuDeleteNode_Click()
{
    try {
        mXML.RemoveNode(mCurrentNode);
    } catch (...) {
        // A removal the document refuses (the root, or no element) leaves it as it was: nothing
        // changed, so nothing to report.
    }
}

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
        if (Button == 2)
            ShowNodeMenu(QCursor::pos());
    } catch (const std::exception& error) {
        ReportError(this, error);
    }
}

// The Menu key or Shift+F10 in the tree: the menu opens at the selected node's row.
void frmXMLViewer::TreeView1_MenuKey(const QPoint& globalPos)
{
    try {
        ShowNodeMenu(globalPos);
    } catch (const std::exception& error) {
        ReportError(this, error);
    }
}

void frmXMLViewer::ShowNodeMenu(const QPoint& globalPos)
{
    // The menu always concerns the selected node, never the one under the pointer.
    // Before any node is selected there is nothing for the menu to act on.
    const TreeNode selected = TreeView1->SelectedItem();
    if (!mCurrentNode || !selected)
        return;
    const QString kind = selected.Image().left(4);
    if (kind == kImageNode) {
        TreeView1_Click();
        mnuRefreshTree->setVisible(true);
        mnuPasteNode->setVisible(false);
        mnuCopyNode->setVisible(true);
        mnuCut->setVisible(true);
        // The root stays: the document refuses to remove it.
        mnuCut->setEnabled(mCurrentNode && mCurrentNode.Parent());
        Platform::current().popupMenu(mnuNodeActions, globalPos);
    } else if (kind == kImageText) {
        mnuRefreshTree->setVisible(true);
        mnuPasteNode->setVisible(true);
        mnuCopyNode->setVisible(false);
        mnuCut->setVisible(false);
        Platform::current().popupMenu(mnuNodeActions, globalPos);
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
        // Refused before the clipboard is touched: a cut that cannot remove the element must
        // not replace what the user copied before.
        if (!mCurrentNode || mXML.GetNode(KeyFromText(mCurrentNode.Key())) != mCurrentNode)
            throw XMLError("No element is selected.");
        if (!mCurrentNode.Parent())
            throw XMLError("The root element cannot be removed.");
        const QString text = QString::fromStdString(mCurrentNode.XML());
        Clipboard::Clear();
        Clipboard::SetText(text);
        // The tree follows through NodeRemoved. A copy goes in because RemoveNode clears what
        // it is given, and an empty mCurrentNode would keep the context menu closed until the
        // user clicks another element.
        XMLDocument cut = mCurrentNode;
        const XMLKey key = KeyFromText(cut.Key());
        mXML.RemoveNode(cut);
        mDirty = true;
        Journal([&](RecoveryJournal& j) { j.RemoveNode(key); });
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
            Journal([](RecoveryJournal& j) { j.BeginStep("Paste Node"); }, false);
            const editing::Finally endStep(
                [this] { Journal([](RecoveryJournal& j) { j.EndStep(); }, false); });
            editing::StepScope step(mXML, "Paste Node");
            const std::size_t end = QString::fromStdString(mXML.GetText(k)).toStdU16String().size();
            mXML.SetText(k, mXML.GetText(k) + pasted.toStdString());
            Journal([&](RecoveryJournal& j) { j.SetText(k, end, 0, pasted.toStdU16String()); });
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

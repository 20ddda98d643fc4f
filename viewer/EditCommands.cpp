// The Edit menu: undo and redo of the document's one history, and Cut, Copy and Paste Node for
// the node selected in the tree.
#include "frmXMLViewer.h"

#include "EditingSupport.h"
#include "TreeControl.h"
#include "TreeImages.h"

#include <QAction>
#include <QListWidget>

using editing::BusyPointer;

namespace {

// "&Undo Rename", or "&Undo" with nothing to undo.
QString Caption(const char* command, const std::string& step)
{
    QString caption = QString::fromLatin1(command);
    if (!step.empty())
        caption += QLatin1Char(' ') + QString::fromStdString(step);
    return caption;
}

// The selected node's kind: an element, a text segment, or none.
QString SelectedKind(const TreeControl* tree)
{
    const TreeNode selected = tree->SelectedItem();
    return selected ? selected.Image().left(4) : QString();
}

} // namespace

void frmXMLViewer::UpdateEditMenu()
{
    const bool document = static_cast<bool>(mXML);
    mnuUndo->setText(Caption("&Undo", document ? mXML.UndoName() : std::string()));
    mnuRedo->setText(Caption("&Redo", document ? mXML.RedoName() : std::string()));
    mnuUndo->setEnabled(document && mXML.CanUndo());
    mnuRedo->setEnabled(document && mXML.CanRedo());
    const QString kind = SelectedKind(TreeView1);
    // The root cannot be cut: its row has no parent.
    mnuEditCut->setEnabled(document && kind == kImageNode && TreeView1->SelectedItem().Parent());
    mnuEditCopy->setEnabled(document && kind == kImageNode);
    mnuEditPaste->setEnabled(document && kind == kImageText);
}

void frmXMLViewer::EndTyping()
{
    if (mXML)
        mXML.EndTyping();
    if (m_journal)
        Journal([](RecoveryJournal& j) { j.EndTyping(); }, false);
}

void frmXMLViewer::mnuUndo_Click()
{
    UndoOrRedo(true);
}

void frmXMLViewer::mnuRedo_Click()
{
    UndoOrRedo(false);
}

void frmXMLViewer::UndoOrRedo(bool undo)
{
    if (!mXML || mUpdating)
        return;
    try {
        XMLStep step;
        const bool atSavedState = mXML.AtSavedState();
        {
            BusyPointer busy;
            step = undo ? mXML.Undo() : mXML.Redo();
        }
        if (!step.Name.empty()) {
            JournalUndoOrRedo(undo, atSavedState);
            // Back at the saved content, nothing is left to save.
            mDirty = !mXML.AtSavedState();
            ShowStep(step);
        }
    } catch (const std::exception& error) {
        ReportError(this, error);
    }
    UpdateEditMenu();
}

// Selects the node the step changed, its ancestors expanded, and shows it in its panel: the
// restored text, or the element's attributes with the changed one picked.
void frmXMLViewer::ShowStep(const XMLStep& step)
{
    const XMLKey key = step.Element != 0 ? step.Element : step.Text;
    const QString treeKey = QString::fromStdString(TreeKeyFromKey(key));
    if (key == 0 || !TreeView1->Nodes().Exists(treeKey)) {
        // The tree's own handlers moved the selection: the panels follow it.
        TreeView1_Click();
        return;
    }
    TreeView1->SetSelectedItem(TreeView1->Nodes().Item(treeKey));
    TreeView1_Click();
    if (step.Element != 0 && step.Attribute > 0 && step.Attribute <= lstName->count())
        lstName->setCurrentRow(step.Attribute - 1, QItemSelectionModel::ClearAndSelect);
}

void frmXMLViewer::mnuEditCut_Click()
{
    if (SelectedKind(TreeView1) != kImageNode)
        return;
    // The panels and mCurrentNode follow the selection first, as the context menu does.
    TreeView1_Click();
    mnuCut_Click();
    UpdateEditMenu();
}

void frmXMLViewer::mnuEditCopy_Click()
{
    if (SelectedKind(TreeView1) != kImageNode)
        return;
    TreeView1_Click();
    mnuCopyNode_Click();
}

void frmXMLViewer::mnuEditPaste_Click()
{
    if (SelectedKind(TreeView1) != kImageText)
        return;
    mnuPasteNode_Click();
    UpdateEditMenu();
}

// Selection handler, focus colours and in-place renaming of elements.
#include "frmXMLViewer.h"

#include "DropTextBox.h"
#include "EditingSupport.h"
#include "SystemColors.h"
#include "TreeControl.h"
#include "TreeImages.h"

#include <QGroupBox>
#include <QListWidget>

using editing::DocumentKey;
using editing::FlagScope;
using editing::SelectedNode;

namespace {

const char* const kNodeNotFoundText = "The Node could not be retreived from the node object class.";
const char* const kNodeNotFoundTitle = "Error: Node Not Found";

void SetSelectedBackColor(TreeControl* tree, std::uint32_t color)
{
    try {
        if (TreeNode node = tree->SelectedItem())
            node.SetBackColor(color);
    } catch (...) {
        // Only a marker for the eye; nothing to report.
    }
}

} // namespace

// The panels always show the node selected in the tree, or nothing: this runs whenever the
// tree's selection changes, whoever changed it.
void frmXMLViewer::TreeView1_Click()
{
    FlagScope updating(mUpdating, FlagScope::Clear);
    // Typing into another node's text or values is another undo step.
    EndTyping();
    try {
        const TreeNode selected = TreeView1->SelectedItem();
        if (!selected) {
            ClearPanels();
            return;
        }
        if (selected.Image() == kImageNode) {
            const XMLKey k = DocumentKey(selected);
            mCurrentNode = mXML.GetNode(k);
            if (!mCurrentNode) {
                ClearPanels();
                MsgBox(this, QString::fromLatin1(kNodeNotFoundText), MsgButtons::OK,
                       MsgIcon::Critical, QString::fromLatin1(kNodeNotFoundTitle));
                return;
            }
            txtText->hide();
            fraProperties->show();
            ShowProperties();
        } else {
            const XMLKey k = DocumentKey(selected);
            txtText->setReadOnly(false);
            txtText->show();
            fraProperties->hide();
            txtText->setUtf8(mXML.GetText(k));
        }
    } catch (const std::exception& error) {
        ClearPanels();
        ReportError(this, error);
    }
}

void frmXMLViewer::ClearPanels()
{
    FlagScope updating(mUpdating, FlagScope::Restore);
    mCurrentNode = XMLDocument();
    txtText->clear();
    txtText->setReadOnly(true);
    txtText->hide();
    lstName->clear();
    txtValue->clear();
    txtValue->setReadOnly(true);
    fraProperties->hide();
}

void frmXMLViewer::TreeView1_GotFocus()
{
    SetSelectedBackColor(TreeView1, vbWindowBackground);
}

void frmXMLViewer::TreeView1_LostFocus()
{
    SetSelectedBackColor(TreeView1, vbInactiveTitleBar);
}

void frmXMLViewer::TreeView1_BeforeLabelEdit(bool& Cancel)
{
    try {
        if (SelectedNode(TreeView1).Image() == kImageText)
            Cancel = true;
    } catch (const std::exception& error) {
        Cancel = true;
        ReportError(this, error);
    }
}

void frmXMLViewer::TreeView1_AfterLabelEdit(bool& Cancel, QString& NewString)
{
    // The document is not listening to the tree now; keeping the label would show a name the
    // document does not have.
    if (mUpdating) {
        Cancel = true;
        return;
    }
    try {
        const XMLKey k = DocumentKey(SelectedNode(TreeView1));
        XMLDocument node = mXML.GetNode(k);
        if (!node)
            throw XMLError(kNodeNotFoundText);
        const std::string name = NewString.toStdString();
        // Refused now rather than at Save, with the words Save would use.
        if (const std::string fault = node.NameFault(name); !fault.empty())
            throw XMLError(editing::Sentence(fault));
        node.SetName(name);
        mDirty = true;
        Journal([&](RecoveryJournal& j) { j.SetName(k, name); });
    } catch (const std::exception& error) {
        // The tree puts the old label back.
        Cancel = true;
        ReportError(this, error);
    }
}

// Selection handler, focus colours and in-place renaming of elements.
#include "frmXMLViewer.h"

#include "DropTextBox.h"
#include "EditingSupport.h"
#include "SystemColors.h"
#include "TreeControl.h"

#include <QGroupBox>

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

void frmXMLViewer::TreeView1_Click()
{
    FlagScope updating(mUpdating, FlagScope::Clear);
    try {
        const TreeNode selected = SelectedNode(TreeView1);
        if (selected.Image() == QLatin1String("Node")) {
            const XMLKey k = DocumentKey(selected);
            mCurrentNode = mXML.GetNode(k);
            if (!mCurrentNode) {
                MsgBox(this, QString::fromLatin1(kNodeNotFoundText), MsgButtons::OK,
                       MsgIcon::Critical, QString::fromLatin1(kNodeNotFoundTitle));
                return;
            }
            txtText->hide();
            fraProperties->show();
            ShowProperties();
        } else {
            const XMLKey k = DocumentKey(selected);
            txtText->show();
            fraProperties->hide();
            txtText->setPlainText(QString::fromStdString(mXML.GetText(k)));
        }
    } catch (const std::exception& error) {
        ReportError(this, error);
    }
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
        if (SelectedNode(TreeView1).Image() == QLatin1String("Text"))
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
        node.SetName(NewString.toStdString());
        mDirty = true;
    } catch (const std::exception& error) {
        // The tree puts the old label back.
        Cancel = true;
        ReportError(this, error);
    }
}

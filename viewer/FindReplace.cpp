// The Edit menu's Find and Replace: the dialog finds, the window shows each match where it lives
// (the node selected and revealed, the match highlighted in the property or text panel).
#include "frmXMLViewer.h"

#include "DropTextBox.h"
#include "EditingSupport.h"
#include "FindDialog.h"
#include "TreeControl.h"

#include <QGroupBox>
#include <QLineEdit>
#include <QListWidget>

namespace {

QString TreeKeyOf(XMLKey key)
{
    return QString::fromStdString(TreeKeyFromKey(key));
}

// Selects [begin, end) of the UTF-8 text the box shows (line ends as one character each).
void SelectBytes(TextBox* box, const std::string& text, std::size_t begin, std::size_t end)
{
    const auto position = [&](std::size_t bytes) {
        return static_cast<int>(
            QString::fromUtf8(text.data(), static_cast<qsizetype>(bytes)).size());
    };
    box->setSelection(position(begin), position(end));
}

} // namespace

FindDialog* frmXMLViewer::FindReplace()
{
    if (!frmFind)
        frmFind = new FindDialog(this);
    return frmFind;
}

void frmXMLViewer::mnuFind_Click()
{
    FindReplace()->ShowFor(false);
}

void frmXMLViewer::mnuReplace_Click()
{
    FindReplace()->ShowFor(true);
}

void frmXMLViewer::mnuFindNext_Click()
{
    FindDialog* dialog = FindReplace();
    if (!dialog->isVisible() && dialog->Current() == std::nullopt
        && dialog->txtFind->text().isEmpty()) {
        dialog->ShowFor(false);
        return;
    }
    dialog->FindNext(true);
}

void frmXMLViewer::mnuFindPrevious_Click()
{
    FindDialog* dialog = FindReplace();
    if (!dialog->isVisible() && dialog->Current() == std::nullopt
        && dialog->txtFind->text().isEmpty()) {
        dialog->ShowFor(false);
        return;
    }
    dialog->FindNext(false);
}

void frmXMLViewer::ShowMatch(const XMLMatch& match)
{
    const QString key = TreeKeyOf(match.key);
    if (!TreeView1->Nodes().Exists(key))
        return;
    // Selecting expands the node's ancestors and scrolls its row into view.
    TreeView1->SetSelectedItem(TreeView1->Nodes().Item(key));
    TreeView1_Click();
    switch (match.field) {
    case XMLField::ElementName:
        break; // the selected row is the name
    case XMLField::AttributeName:
    case XMLField::AttributeValue: {
        const int row = match.attribute - 1;
        if (row < 0 || row >= lstName->count())
            return;
        lstName->setCurrentRow(row, QItemSelectionModel::ClearAndSelect);
        lstName_Click();
        if (match.field == XMLField::AttributeValue)
            SelectBytes(txtValue, mCurrentNode.Properties().Item(match.attribute).Value(),
                        match.begin, match.end);
        break;
    }
    case XMLField::Text:
        SelectBytes(txtText, mXML.GetText(match.key), match.begin, match.end);
        break;
    }
}

void frmXMLViewer::ShowReplaced(const XMLSearch& search, const XMLMatch& match,
                                const std::string& with)
{
    Journal([&](RecoveryJournal& j) { j.Replace(search, match, with); });
    mDirty = !mXML.AtSavedState();
    UpdateEditMenu();
    if (match.field == XMLField::ElementName) {
        const QString key = TreeKeyOf(match.key);
        if (TreeView1->Nodes().Exists(key))
            TreeView1->Nodes().Item(key).SetText(
                QString::fromStdString(mXML.GetNode(match.key).Name()));
    }
    // The text panel follows TextChanged; a value or a name shows again.
    if (match.field != XMLField::Text)
        TreeView1_Click();
}

void frmXMLViewer::ShowReplacedAll(const XMLSearch& search, const std::string& with, bool stopped)
{
    const XMLSearch::ReplaceAllResult& result = search.Replaced();
    // A stopped one is done again as far as it went: through the last field it touched.
    const std::optional<XMLMatch> through = search.LastReplaced();
    if (result.replaced > 0)
        Journal([&](RecoveryJournal& j) {
            j.ReplaceAll(search, with, stopped ? through : std::nullopt, result.replaced);
        });
    // One undo step: taken back, the document may be as saved again.
    mDirty = !mXML.AtSavedState();
    UpdateEditMenu();
    for (const XMLKey key : result.renamed) {
        const QString treeKey = TreeKeyOf(key);
        if (TreeView1->Nodes().Exists(treeKey))
            TreeView1->Nodes().Item(treeKey).SetText(
                QString::fromStdString(mXML.GetNode(key).Name()));
    }
    if (TreeView1->SelectedItem())
        TreeView1_Click();
}

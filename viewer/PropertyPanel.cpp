// The property panel: attribute names in lstName, the picked attribute's value in txtValue.
// List entry i always stands for the attribute at position i + 1.
#include "frmXMLViewer.h"

#include "EditingSupport.h"

#include <QListWidget>

using editing::BoxText;
using editing::FlagScope;

namespace {

// The element the panel edits, while it is still part of the open document. Close and Open
// leave the panel showing the old element; writing into it would change a document that can
// no longer be saved, and mark the new one as changed.
const XMLDocument& EditedElement(const XMLDocument& document, const XMLDocument& current)
{
    if (!current)
        throw XMLError("No element is selected.");
    if (!document || document.GetNode(KeyFromText(current.Key())) != current)
        throw XMLError("The element shown is no longer part of the document.");
    return current;
}

// The highlighted entry, or -1. The list's current row is not a choice: tabbing into the list
// makes the first entry current without highlighting it.
int SelectedRow(const QListWidget* list)
{
    const QList<QListWidgetItem*> items = list->selectedItems();
    return items.isEmpty() ? -1 : list->row(items.first());
}

} // namespace

void frmXMLViewer::ShowProperties()
{
    try {
        lstName->clear();
        txtValue->setPlainText(QString());
        for (const XMLProperty& property : mCurrentNode.Properties())
            lstName->addItem(QString::fromStdString(property.Name()));
        lstName->setCurrentRow(-1);
        lstName->clearSelection();
        txtValue->setReadOnly(true);
    } catch (const std::exception& error) {
        ReportError(this, error);
    }
}

void frmXMLViewer::lstName_Click()
{
    // Restore rather than clear: this also runs nested, when ShowProperties empties the list
    // inside the selection handler.
    FlagScope updating(mUpdating, FlagScope::Restore);
    // Typing into another attribute's value is another undo step.
    EndTyping();
    try {
        const int row = SelectedRow(lstName);
        // Nothing highlighted: nothing to edit either.
        txtValue->setReadOnly(row == -1);
        if (row == -1) {
            txtValue->setPlainText(QString());
            return;
        }
        const QListWidgetItem* entry = lstName->item(row);
        const XMLProperty property = mCurrentNode.Properties().Item(entry->text().toStdString());
        txtValue->setUtf8(property.Value());
    } catch (const std::exception& error) {
        ReportError(this, error);
    }
}

void frmXMLViewer::txtValue_Change()
{
    if (mUpdating)
        return;
    try {
        const int index = SelectedRow(lstName);
        if (index == -1)
            return;
        XMLDocument element = EditedElement(mXML, mCurrentNode);
        const std::string value = BoxText(txtValue).toStdString();
        element.SetPropertyValue(index + 1, value);
        mDirty = true;
        Journal([&](RecoveryJournal& j) {
            j.SetPropertyValue(KeyFromText(element.Key()), index + 1, value);
        });
    } catch (const std::exception& error) {
        ReportError(this, error);
    }
}

void frmXMLViewer::cmdAdd_Click()
{
    try {
        const XMLDocument& element = EditedElement(mXML, mCurrentNode);
        const QString answer = InputBox(this,
                                        QStringLiteral("What is the name of the new property?"),
                                        QStringLiteral("Property Name"), QString());
        if (answer.isEmpty())
            return;
        const std::string name = answer.toStdString();
        // Refused now rather than at Save, with the words Save would use.
        if (const std::string fault = element.Properties().NameFault(name); !fault.empty())
            throw XMLError(editing::Sentence(fault));
        if (element.Properties().Exists(name))
            return;
        element.Properties().Add(name, std::string());
        Journal([&](RecoveryJournal& j) {
            j.AddProperty(KeyFromText(element.Key()), name, std::string());
        });
        lstName->addItem(answer);
        lstName->setCurrentRow(lstName->count() - 1, QItemSelectionModel::ClearAndSelect);
        mDirty = true;
    } catch (const std::exception& error) {
        ReportError(this, error);
    }
}

void frmXMLViewer::cmdRemove_Click()
{
    try {
        const int index = SelectedRow(lstName);
        if (index == -1)
            return;
        const int p = index + 1;
        const XMLDocument& element = EditedElement(mXML, mCurrentNode);
        element.Properties().Remove(p);
        Journal([&](RecoveryJournal& j) { j.RemoveProperty(KeyFromText(element.Key()), p); });
        // Unselect before taking the entry out, so the list does not move the selection to
        // the next entry.
        lstName->setCurrentRow(-1);
        lstName->clearSelection();
        delete lstName->takeItem(p - 1);
        {
            FlagScope updating(mUpdating, FlagScope::Restore);
            txtValue->setPlainText(QString());
            txtValue->setReadOnly(true);
        }
        mDirty = true;
    } catch (const std::exception& error) {
        ReportError(this, error);
    }
}

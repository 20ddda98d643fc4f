/*
 * Gives each control of the main window an accessible name and a longer description, and ties the
 * two attribute labels to the fields they name. The descriptions state what each control does,
 * including where drops land and that typed text is stored at once. DescribeControls runs once the
 * window's controls exist.
 */
#include "AccessibleNames.h"

#include "DropTextBox.h"
#include "SplitterBar.h"
#include "TextBox.h"
#include "TreeControl.h"
#include "frmXMLViewer.h"

#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>

namespace {

// Screen readers announce the name as the control's label and offer the description as extra help;
// both are set together so no control gets only one.
void Describe(QWidget* control, const QString& name, const QString& description)
{
    control->setAccessibleName(name);
    control->setAccessibleDescription(description);
}

} // namespace

// Every listed member of window is dereferenced without a check, so all of them must already be
// created.
void DescribeControls(frmXMLViewer& window)
{
    Describe(window.TreeView1, QStringLiteral("Document tree"),
             QStringLiteral("The elements and text segments of the document. Select an element "
                            "to see its attributes, or a text segment to edit its text; F2 "
                            "renames the selected element. A file dropped here is opened."));
    Describe(window.txtText, QStringLiteral("Text"),
             QStringLiteral("The text of the selected text segment; what you type is stored at "
                            "once. XML files dropped here are imported after this segment."));
    // Only the first entry of the Splitter array is described.
    Describe(window.Splitter[0], QStringLiteral("Splitter"),
             QStringLiteral("Drag sideways to share the width between the tree and the panels."));
    Describe(window.fraProperties, QStringLiteral("Properties"),
             QStringLiteral("The attributes of the selected element."));
    Describe(window.lstName, QStringLiteral("Attributes"),
             QStringLiteral("The names of the selected element's attributes. Select one to "
                            "edit its value."));
    Describe(window.txtValue, QStringLiteral("Attribute value"),
             QStringLiteral("The value of the selected attribute; what you type is stored at "
                            "once."));
    Describe(window.cmdAdd, QStringLiteral("Add attribute"),
             QStringLiteral("Asks for a name and adds an attribute of that name to the selected "
                            "element."));
    Describe(window.cmdRemove, QStringLiteral("Remove attribute"),
             QStringLiteral("Removes the selected attribute from the element."));

    // The labels read their own captions; each is tied to the field below it.
    window.Label1[0]->setBuddy(window.lstName);
    // The buddy link also makes the label's mnemonic key move focus to the attribute list.
    window.Label1[0]->setAccessibleDescription(QStringLiteral("Names the attribute list."));
    window.Label1[1]->setBuddy(window.txtValue);
    window.Label1[1]->setAccessibleDescription(QStringLiteral("Names the value box."));
}

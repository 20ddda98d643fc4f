// What assistive technology reads from the main window and the About box, asked the way a screen
// reader's bridge asks: through QAccessible, not the widgets' own properties.
#include "ViewerFixture.h"

#include "DropTextBox.h"
#include "Platform.h"
#include "SplitterBar.h"
#include "TreeControl.h"
#include "frmAbout.h"

#include <QAccessible>
#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>

#include <gtest/gtest.h>

namespace {

QAccessibleInterface* Accessible(QObject* object)
{
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(object);
    EXPECT_NE(iface, nullptr) << object->objectName().toStdString();
    return iface;
}

QString Name(QObject* object)
{
    QAccessibleInterface* iface = Accessible(object);
    return iface ? iface->text(QAccessible::Name) : QString();
}

QString Description(QObject* object)
{
    QAccessibleInterface* iface = Accessible(object);
    return iface ? iface->text(QAccessible::Description) : QString();
}

// The objects that the interface says are related to it as relation.
QList<QObject*> Related(QObject* object, QAccessible::Relation relation)
{
    QList<QObject*> objects;
    if (QAccessibleInterface* iface = Accessible(object))
        for (const auto& [other, kind] : iface->relations(relation))
            if (kind & relation)
                objects << other->object();
    return objects;
}

struct Control
{
    QWidget* widget;
    const char* name;
    QAccessible::Role role;
};

} // namespace

using Accessibility = ViewerFixture;

TEST_F(Accessibility, EveryControlOfTheMainWindowHasANameAndADescription)
{
    frmXMLViewer& w = *window;
    const Control controls[] = {
        {w.TreeView1, "Document tree", QAccessible::Tree},
        {w.txtText, "Text", QAccessible::EditableText},
        {w.Splitter[0], "Splitter", QAccessible::Client},
        {w.fraProperties, "Properties", QAccessible::Grouping},
        {w.lstName, "Attributes", QAccessible::List},
        {w.txtValue, "Attribute value", QAccessible::EditableText},
        {w.cmdAdd, "Add attribute", QAccessible::Button},
        {w.cmdRemove, "Remove attribute", QAccessible::Button},
        {w.Label1[0], "Name", QAccessible::StaticText},
        {w.Label1[1], "Value", QAccessible::StaticText},
    };
    for (const Control& control : controls) {
        SCOPED_TRACE(control.widget->objectName().toStdString());
        QAccessibleInterface* iface = Accessible(control.widget);
        ASSERT_NE(iface, nullptr);
        EXPECT_EQ(iface->text(QAccessible::Name), control.name);
        EXPECT_EQ(iface->role(), control.role);
        EXPECT_FALSE(iface->text(QAccessible::Description).trimmed().isEmpty());
    }

    // Whatever takes the keyboard focus is a control a screen reader lands on: none may be
    // nameless, including any added later without a line in the table above.
    for (QWidget* widget : w.findChildren<QWidget*>()) {
        if (widget->focusPolicy() == Qt::NoFocus || widget->window() != &w)
            continue;
        SCOPED_TRACE(widget->metaObject()->className() + std::string(" ")
                     + widget->objectName().toStdString());
        EXPECT_FALSE(Name(widget).trimmed().isEmpty());
        EXPECT_FALSE(Description(widget).trimmed().isEmpty());
    }
}

TEST_F(Accessibility, LabelsAreTiedToTheirFields)
{
    const std::pair<QLabel*, QWidget*> pairs[] = {
        {window->Label1[0], window->lstName},
        {window->Label1[1], window->txtValue},
    };
    for (const auto& [label, field] : pairs) {
        SCOPED_TRACE(label->text().toStdString());
        EXPECT_EQ(label->buddy(), field);
        // As the desktop's bridge reports it: the label labels the field.
        EXPECT_EQ(Related(label, QAccessible::Labelled), QList<QObject*>{field});
    }
    // From the field's side Qt reports it for plain widgets (the value box, also labelled by
    // its frame), not for item views such as the list.
    EXPECT_TRUE(Related(window->txtValue, QAccessible::Label).contains(window->Label1[1]));
}

// The names stay with the controls through the window's life: opening a file, selecting an
// element and showing its attributes replace contents, never the names.
TEST_F(Accessibility, NamesOutliveTheContents)
{
    openXml("a.xml", "<root id=\"1\"><child/></root>");
    clickNode(treeRows()[0].key);
    EXPECT_EQ(Name(window->lstName), "Attributes");
    EXPECT_EQ(Name(window->txtValue), "Attribute value");
    EXPECT_EQ(Name(window->TreeView1), "Document tree");
    // The list's rows read as the attribute names they show.
    QAccessibleInterface* list = Accessible(window->lstName);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->childCount(), 1);
    EXPECT_EQ(list->child(0)->text(QAccessible::Name), "id");
}

TEST(AboutAccessibility, EveryControlOfTheAboutBoxHasANameAndADescription)
{
    QWidget owner;
    frmAbout dialog(&owner);
    dialog.Form_Load();
    const std::pair<QWidget*, QString> controls[] = {
        {dialog.cmdOK, QStringLiteral("OK")},
        {dialog.picIcon, QStringLiteral("Program icon")},
        // The labels read their own text, as it is after loading.
        {dialog.lblTitle, App::Title()},
        {dialog.lblVersion, QStringLiteral("Version %1.%2.%3")
                                .arg(App::Major())
                                .arg(App::Minor())
                                .arg(App::Revision())},
        {dialog.lblDescription, QStringLiteral("XML Data Viewer/Editor")},
        {dialog.lblLink, QStringLiteral("shop.tarvo.example?txtSearch=Tarvo_XMLViewer")},
    };
    for (const auto& [widget, name] : controls) {
        SCOPED_TRACE(name.toStdString());
        EXPECT_EQ(Name(widget), name);
        EXPECT_FALSE(Description(widget).trimmed().isEmpty());
    }
    EXPECT_EQ(Accessible(dialog.cmdOK)->role(), QAccessible::Button);
    EXPECT_EQ(Accessible(dialog.picIcon)->role(), QAccessible::Graphic);
}

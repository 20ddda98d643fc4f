#pragma once

// The main window with tests/data/edit/library.xml open, and the helpers the editing tests
// share: finding tree nodes by label, real mouse clicks on them, the panels' contents.

#include "ViewerFixture.h"

#include "DropTextBox.h"
#include "TextBox.h"
#include "TreeControl.h"
#include "TreeImages.h"
#include "TreeModel.h"

#include <QApplication>
#include <QFile>
#include <QGroupBox>
#include <QListWidget>
#include <QTest>

class EditingFixture : public ViewerFixture
{
protected:
    static QByteArray libraryBytes()
    {
        QFile file(QStringLiteral(TEST_DATA_DIR "/edit/library.xml"));
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        return file.readAll();
    }

    // Opens a copy of the library fixture; returns its path.
    QString openLibrary() { return openXml(QStringLiteral("library.xml"), libraryBytes()); }

    // Tree key of the occurrence-th element node labelled label (in document order).
    QString elementKey(const QString& label, int occurrence = 0) const
    {
        for (const TreeRow& row : treeRows())
            if (row.image == kImageNode && row.text == label && occurrence-- == 0)
                return row.key;
        ADD_FAILURE() << "no element node " << label.toStdString();
        return {};
    }

    XMLDocument element(const QString& label, int occurrence = 0) const
    {
        return window->mXML.GetNode(KeyFromTreeKey(elementKey(label, occurrence).toStdString()));
    }

    // Tree key of text segment index of the element labelled label.
    QString textKey(const QString& label, int index, int occurrence = 0) const
    {
        return QLatin1Char(kTreeKeyPrefix)
               + QString::fromStdString(element(label, occurrence).TextKey(index));
    }

    std::string segmentText(const QString& treeKey) const
    {
        return window->mXML.GetText(KeyFromTreeKey(treeKey.toStdString()));
    }

    TreeNode node(const QString& key) const { return window->TreeView1->Nodes().Item(key); }
    QString selectedKey() const
    {
        const TreeNode selected = window->TreeView1->SelectedItem();
        return selected ? selected.Key() : QString();
    }

    // Where a node is drawn, in the tree's viewport, scrolled into view. The selection is left
    // as it was (the window follows every change of it).
    QPoint nodeCenter(const QString& key) const
    {
        TreeControl* tree = window->TreeView1;
        const QModelIndex index = tree->treeModel()->indexOf(node(key));
        tree->scrollTo(index);
        const QPoint center = tree->visualRect(index).center();
        EXPECT_TRUE(index.isValid()) << key.toStdString();
        return center;
    }

    // A real click of the user on the node's label.
    void mouseClickNode(const QString& key, Qt::MouseButton button = Qt::LeftButton)
    {
        const QPoint at = nodeCenter(key);
        QTest::mouseClick(window->TreeView1->viewport(), button, Qt::NoModifier, at);
        QApplication::processEvents();
    }

    QStringList listEntries() const
    {
        QStringList entries;
        for (int i = 0; i < window->lstName->count(); ++i)
            entries << window->lstName->item(i)->text();
        return entries;
    }

    // The element's attributes, as "name=value", in position order.
    static QStringList properties(const XMLDocument& element)
    {
        QStringList out;
        for (const XMLProperty& property : element.Properties())
            out << QString::fromStdString(property.Name() + "=" + property.Value());
        return out;
    }

    // Puts the caret at the end of the box and types text key by key.
    static void typeAtEnd(TextBox* box, const QString& text)
    {
        box->setFocus();
        box->moveCursor(QTextCursor::End);
        QTest::keyClicks(box, text);
    }

    bool textPanelShown() const { return window->txtText->isVisibleTo(window.get()); }
    bool propertyPanelShown() const { return window->fraProperties->isVisibleTo(window.get()); }
};

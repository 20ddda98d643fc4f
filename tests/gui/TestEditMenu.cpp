// The Edit menu: undo and redo of the document's history with their keys from the tree and the
// text boxes, the grouping of typing, and Cut, Copy and Paste Node for the selection.
#include "EditingFixture.h"

#include "DropTextBox.h"

#include <QClipboard>
#include <QContextMenuEvent>
#include <QCursor>
#include <QDropEvent>
#include <QMenuBar>
#include <QMimeData>
#include <QUrl>

inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

namespace {

class EditMenu : public EditingFixture
{
protected:
    QString file;

    void SetUp() override
    {
        EditingFixture::SetUp();
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
        file = openLibrary();
        QGuiApplication::clipboard()->clear();
    }

    // The Edit menu's items as it shows them when opened: caption, and "(off)" when disabled.
    QStringList editMenu()
    {
        window->mnuEdit->popup(QPoint(0, 0));
        QApplication::processEvents();
        QStringList items;
        for (QAction* action : window->mnuEdit->actions()) {
            if (action->isSeparator())
                items << "-";
            else
                items << action->text() + (action->isEnabled() ? "" : " (off)");
        }
        window->mnuEdit->close();
        return items;
    }

    void key(QWidget* target, Qt::Key k, Qt::KeyboardModifiers modifiers = Qt::ControlModifier)
    {
        QTest::keyClick(target, k, modifiers);
        QApplication::processEvents();
    }

    void focusTree()
    {
        window->TreeView1->setFocus();
        QApplication::processEvents();
    }

    void dropFiles(const QStringList& names)
    {
        QList<QUrl> urls;
        for (const QString& name : names)
            urls << QUrl::fromLocalFile(path(name));
        QMimeData data;
        data.setUrls(urls);
        QWidget* target = window->txtText->viewport();
        const QPoint at = target->rect().center();
        QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &enter);
        QDropEvent dropped(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &dropped);
    }

    // The tree as shown (labels, indented) and every node's key with its parent's.
    QStringList tree() const
    {
        QStringList nodes;
        for (const TreeRow& row : treeRows())
            nodes << row.key + " in " + row.parentKey + ": " + row.text;
        nodes.sort();
        return treeOutline() + nodes;
    }

    // A command of the Edit menu, clicked as a user does: the menu opened first.
    void editCommand(QAction* action)
    {
        editMenu();
        action->trigger();
        QApplication::processEvents();
    }

    QByteArray savedBytes()
    {
        trigger("mnusave");
        return readFile(file);
    }
};

TEST_F(EditMenu, SitsBetweenFileAndHelpAndNamesTheStepsItWouldTakeBack)
{
    QStringList menus;
    for (QAction* menu : window->menuBar()->actions())
        menus << menu->text();
    EXPECT_EQ(menus, QStringList({"&File", "&Edit", "&Help"}));
    EXPECT_EQ(window->mnuUndo->shortcuts(), QList<QKeySequence>({QKeySequence("Ctrl+Z")}));
    EXPECT_EQ(window->mnuRedo->shortcuts(),
              QList<QKeySequence>({QKeySequence("Ctrl+Y"), QKeySequence("Ctrl+Shift+Z")}));

    // The find commands follow, always on.
    const QStringList find{"-", "&Find...", "Find &Next", "Find Pre&vious", "R&eplace..."};
    mouseClickNode(elementKey("shelf"));
    EXPECT_EQ(editMenu(), QStringList({"&Undo (off)", "&Redo (off)", "-", "Cu&t Node", "&Copy Node",
                                       "&Paste Node (off)"})
                              + find);

    mouseClickNode(textKey("book", 0, 1));
    typeAtEnd(window->txtText, "ab");
    EXPECT_EQ(editMenu(), QStringList({"&Undo Typing", "&Redo (off)", "-", "Cu&t Node (off)",
                                       "&Copy Node (off)", "&Paste Node"})
                              + find);

    key(window->txtText, Qt::Key_Z);
    EXPECT_EQ(editMenu().mid(0, 2), QStringList({"&Undo (off)", "&Redo Typing"}));

    mouseClickNode(elementKey("shelf"));
    focusTree();
    key(window->TreeView1, Qt::Key_X);
    // A new edit drops what could be redone.
    EXPECT_EQ(editMenu().mid(0, 2), QStringList({"&Undo Cut Node", "&Redo (off)"}));
    editCommand(window->mnuUndo);
    EXPECT_EQ(editMenu().mid(0, 2), QStringList({"&Undo (off)", "&Redo Cut Node"}));
    EXPECT_TRUE(platform->messages.empty()) << messageTexts().join("|").toStdString();
}

// Ctrl+Z and Ctrl+Y in the text and value boxes are the document's, not the box's: the box shows
// what the document holds after them. Ctrl+Shift+Z redoes too.
TEST_F(EditMenu, UndoAndRedoKeysWorkInTheBoxesAndTheTree)
{
    const QString text = textKey("book", 0, 1);
    mouseClickNode(text);
    typeAtEnd(window->txtText, "ab");
    key(window->txtText, Qt::Key_Z);
    EXPECT_EQ(segmentText(text), "Second");
    EXPECT_EQ(window->txtText->toPlainText(), "Second");
    key(window->txtText, Qt::Key_Y);
    EXPECT_EQ(segmentText(text), "Secondab");
    EXPECT_EQ(window->txtText->toPlainText(), "Secondab");

    mouseClickNode(elementKey("book"));
    QListWidget* list = window->lstName;
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier,
                      list->visualItemRect(list->item(1)).center());
    typeAtEnd(window->txtValue, "-x");
    EXPECT_EQ(properties(element("book")), QStringList({"id=b1", "lang=en-x", "year=1999"}));
    key(window->txtValue, Qt::Key_Z);
    EXPECT_EQ(properties(element("book")), QStringList({"id=b1", "lang=en", "year=1999"}));
    // The changed attribute is picked again, its value shown.
    EXPECT_EQ(window->lstName->currentRow(), 1);
    EXPECT_EQ(window->txtValue->toPlainText(), "en");

    focusTree();
    key(window->TreeView1, Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(properties(element("book")), QStringList({"id=b1", "lang=en-x", "year=1999"}));
    key(window->TreeView1, Qt::Key_Z);
    key(window->TreeView1, Qt::Key_Z);
    EXPECT_EQ(segmentText(text), "Second");
    // The step's node is selected and shown.
    EXPECT_EQ(selectedKey(), text);
    EXPECT_EQ(window->txtText->toPlainText(), "Second");
    EXPECT_FALSE(window->mDirty);
    EXPECT_TRUE(platform->messages.empty()) << messageTexts().join("|").toStdString();
}

TEST_F(EditMenu, NodeKeysWorkInTheTreeAndLeaveTheBoxesTheirOwn)
{
    mouseClickNode(elementKey("shelf"));
    focusTree();
    key(window->TreeView1, Qt::Key_C);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "<shelf code=\"s\"><slot/></shelf>");

    const QString text = textKey("book", 0, 1);
    mouseClickNode(text);
    focusTree();
    key(window->TreeView1, Qt::Key_V);
    EXPECT_EQ(segmentText(text), "Second<shelf code=\"s\"><slot/></shelf>");
    EXPECT_EQ(window->mXML.UndoName(), "Paste Node");

    // In the text box the keys are the box's own: copy its selection, paste into it.
    window->txtText->setFocus();
    window->txtText->selectAll();
    key(window->txtText, Qt::Key_C);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "Second<shelf code=\"s\"><slot/></shelf>");
    window->txtText->moveCursor(QTextCursor::End);
    QGuiApplication::clipboard()->setText("!");
    key(window->txtText, Qt::Key_V);
    EXPECT_EQ(segmentText(text), "Second<shelf code=\"s\"><slot/></shelf>!");

    const QString shelf = elementKey("shelf");
    mouseClickNode(shelf);
    focusTree();
    key(window->TreeView1, Qt::Key_X);
    EXPECT_FALSE(window->TreeView1->Nodes().Exists(shelf));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "<shelf code=\"s\"><slot/></shelf>");
    EXPECT_EQ(window->mXML.UndoName(), "Cut Node");
    EXPECT_TRUE(platform->messages.empty()) << messageTexts().join("|").toStdString();
}

// Keystrokes at one place are one step; a pause, a move of the caret elsewhere, or another node
// starts the next.
TEST_F(EditMenu, TypingIsGroupedAsATextEditorGroupsIt)
{
    const QString text = textKey("book", 0, 1);
    mouseClickNode(text);
    typeAtEnd(window->txtText, "ab");
    QTest::qWait(1300); // the pause that ends a step
    typeAtEnd(window->txtText, "cd");
    window->txtText->moveCursor(QTextCursor::Start);
    QTest::keyClicks(window->txtText, "ef");
    mouseClickNode(textKey("title", 0));
    typeAtEnd(window->txtText, "gh");
    mouseClickNode(text);
    typeAtEnd(window->txtText, "ij");

    const std::vector<std::string> expected = {"efSecondabcd", "efSecondabcd", "Secondabcd",
                                               "Secondab", "Second"};
    for (const std::string& before : expected) {
        editCommand(window->mnuUndo);
        EXPECT_EQ(segmentText(text), before);
    }
    EXPECT_FALSE(window->mXML.CanUndo());
    EXPECT_EQ(segmentText(textKey("title", 0)), "First & Last");
}

TEST_F(EditMenu, ADropOfSeveralFilesIsOneStep)
{
    const QByteArray original = readFile(file);
    writeFile("one.xml", "<one a=\"1\">x<i/></one>");
    writeFile("two.xml", "<two/>");
    const QString text = textKey("library", 2);
    mouseClickNode(text);
    const QStringList before = tree();

    dropFiles({"one.xml", "two.xml"});
    ASSERT_TRUE(window->TreeView1->Nodes().Exists(elementKey("two")));
    EXPECT_EQ(window->mXML.UndoName(), "Drop");

    key(window->TreeView1, Qt::Key_Z);
    EXPECT_EQ(tree(), before);
    EXPECT_EQ(selectedKey(), text);
    EXPECT_FALSE(window->mDirty);
    EXPECT_EQ(savedBytes(), original);

    key(window->TreeView1, Qt::Key_Y);
    EXPECT_EQ(properties(element("one")), QStringList({"a=1"}));
    EXPECT_EQ(selectedKey(), elementKey("one"));
    EXPECT_TRUE(platform->messages.empty()) << messageTexts().join("|").toStdString();
}

// The cut element comes back at its place with its keys, and is shown, whatever is selected.
TEST_F(EditMenu, ACutTakenBackWhileAnotherNodeIsSelected)
{
    const QStringList before = tree();
    const QString book = elementKey("book");
    mouseClickNode(book);
    editCommand(window->mnuEditCut);
    ASSERT_FALSE(window->TreeView1->Nodes().Exists(book));

    mouseClickNode(textKey("shelf", 0));
    editCommand(window->mnuUndo);
    EXPECT_EQ(tree(), before);
    EXPECT_EQ(selectedKey(), book);
    EXPECT_TRUE(propertyPanelShown());
    EXPECT_EQ(listEntries(), QStringList({"id", "lang", "year"}));

    editCommand(window->mnuRedo);
    EXPECT_FALSE(window->TreeView1->Nodes().Exists(book));
    EXPECT_TRUE(platform->messages.empty()) << messageTexts().join("|").toStdString();
}

// A cut, a drop and typing, each taken back with Ctrl+Z: the save is the original file.
TEST_F(EditMenu, EditsTakenBackWithCtrlZSaveTheOriginalBytes)
{
    const QByteArray original = readFile(file);
    writeFile("one.xml", "<one/>");

    mouseClickNode(elementKey("shelf"));
    focusTree();
    key(window->TreeView1, Qt::Key_X);
    mouseClickNode(textKey("library", 1));
    dropFiles({"one.xml"});
    mouseClickNode(textKey("title", 0));
    typeAtEnd(window->txtText, "typed");
    EXPECT_TRUE(window->mDirty);

    for (int i = 0; i < 3; ++i)
        key(window->txtText->hasFocus() ? static_cast<QWidget*>(window->txtText)
                                        : static_cast<QWidget*>(window->TreeView1),
            Qt::Key_Z);
    EXPECT_FALSE(window->mXML.CanUndo());
    EXPECT_FALSE(window->mDirty);
    EXPECT_EQ(savedBytes(), original);
    EXPECT_TRUE(platform->messages.empty()) << messageTexts().join("|").toStdString();
}

// Back at the saved content there is nothing to save: Close does not ask. Away from it (an undo
// past the save) it asks.
TEST_F(EditMenu, CloseAsksOnlyAwayFromTheSavedState)
{
    mouseClickNode(textKey("book", 0, 1));
    typeAtEnd(window->txtText, "ab");
    editCommand(window->mnuUndo);
    EXPECT_FALSE(window->mDirty);
    trigger("mnuclose");
    EXPECT_TRUE(platform->messages.empty());

    file = openLibrary();
    mouseClickNode(textKey("book", 0, 1));
    typeAtEnd(window->txtText, "ab");
    trigger("mnusave");
    EXPECT_FALSE(window->mDirty);
    editCommand(window->mnuUndo);
    EXPECT_TRUE(window->mDirty);
    editCommand(window->mnuRedo);
    EXPECT_FALSE(window->mDirty);
    editCommand(window->mnuUndo);
    platform->queueMessageBoxAnswer(MsgAnswer::Cancel);
    trigger("mnuclose");
    ASSERT_EQ(platform->messages.size(), 1u);
    EXPECT_EQ(platform->messages[0].text, "Save Changes?");
    // New starts an empty history.
    platform->queueMessageBoxAnswer(MsgAnswer::No);
    trigger("mnuNew");
    EXPECT_FALSE(window->mXML.CanUndo());
    EXPECT_FALSE(window->mXML.CanRedo());
}

// The text boxes' own pop-up menu: the document's Undo and Redo first, then the box's commands,
// from a right click, Shift+F10 or the Menu key. A disabled command cannot be chosen.
TEST_F(EditMenu, TextBoxMenuOffersTheDocumentsUndoAndTheBoxsCommands)
{
    const QString text = textKey("book", 0, 1);
    mouseClickNode(text);
    typeAtEnd(window->txtText, "ab");
    TextBox* box = window->txtText;

    // Through the window, as the window system delivers it: Qt turns the right button into the
    // context-menu request.
    QWindow* handle = window->windowHandle();
    platform->queuePopupChoice("mnuUndo");
    QTest::mouseClick(handle, Qt::RightButton, Qt::NoModifier,
                      box->viewport()->mapTo(window.get(), QPoint(5, 5)));
    ASSERT_EQ(platform->popups.size(), 1u);
    EXPECT_EQ(platform->popups[0].visibleItems,
              QStringList({"&Undo Typing", "&Redo", "-", "Cu&t", "&Copy", "&Paste", "&Delete", "-",
                           "Select &All"}));
    EXPECT_EQ(platform->popups[0].globalPos, box->viewport()->mapToGlobal(QPoint(5, 5)));
    EXPECT_EQ(segmentText(text), "Second");
    EXPECT_EQ(box->toPlainText(), "Second");

    // From the keyboard the menu opens at the caret.
    box->setFocus();
    box->setCursorPosition(3);
    const QPoint caret = box->viewport()->mapToGlobal(box->cursorRect().bottomLeft());
    platform->queuePopupChoice("mnuTextSelectAll");
    QTest::keyClick(handle, Qt::Key_F10, Qt::ShiftModifier);
    ASSERT_EQ(platform->popups.size(), 2u);
    EXPECT_EQ(platform->popups[1].globalPos, caret);
    EXPECT_EQ(box->selectedText(), "Second");

    const struct
    {
        const char* choice;
        int anchor, position;
        const char* clipboard; // set before the menu opens; nullptr leaves it
        const char* expected;
        const char* clipboardAfter;
    } commands[] = {
        {"mnuTextCopy", 0, 6, "", "Second", "Second"},
        {"mnuTextDelete", 2, 6, nullptr, "Se", "Second"},
        {"mnuTextPaste", 2, 2, nullptr, "SeSecond", "Second"},
        {"mnuTextCut", 0, 2, "", "Second", "Se"},
        {"mnuTextCut", 3, 3, "x", "Second", "x"}, // nothing selected: Cut is off
        {"mnuTextPaste", 3, 3, "x", "Secxond", "x"},
    };
    for (const auto& command : commands) {
        SCOPED_TRACE(command.choice);
        if (command.clipboard)
            QGuiApplication::clipboard()->setText(QString::fromUtf8(command.clipboard));
        box->setSelection(command.anchor, command.position);
        platform->queuePopupChoice(command.choice);
        // The Menu key: the window system asks for the menu from the keyboard.
        QContextMenuEvent menuKey(QContextMenuEvent::Keyboard, QPoint(), QCursor::pos());
        QApplication::sendEvent(box, &menuKey);
        EXPECT_EQ(box->toPlainText(), command.expected);
        EXPECT_EQ(segmentText(text), command.expected);
        EXPECT_EQ(QGuiApplication::clipboard()->text(), command.clipboardAfter);
    }
    EXPECT_TRUE(platform->messages.empty()) << messageTexts().join("|").toStdString();
}

} // namespace

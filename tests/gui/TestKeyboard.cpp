// The window worked from the keyboard alone: Tab through the text boxes, line breaks, the
// attribute list and the File commands' shortcut keys. Keys go in through QTest as a user's
// would, into the focused widget of the active window.
#include "EditingFixture.h"

#include <QClipboard>
#include <QKeySequence>
#include <QMenu>
#include <QPushButton>

namespace {

class Keyboard : public EditingFixture
{
protected:
    void SetUp() override
    {
        EditingFixture::SetUp();
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    }

    // Gives the widget the keyboard focus as a click or Tab would.
    static void focus(QWidget* widget)
    {
        widget->setFocus(Qt::TabFocusReason);
        QApplication::processEvents();
        ASSERT_EQ(QApplication::focusWidget(), widget) << widget->objectName().toStdString();
    }

    static void press(QWidget* widget, Qt::Key key, Qt::KeyboardModifiers modifiers = {})
    {
        QTest::keyClick(widget, key, modifiers);
        QApplication::processEvents();
    }

    // Presses a key sequence in whatever widget has the focus.
    static void pressSequence(const QKeySequence& keys)
    {
        QWidget* target = QApplication::focusWidget();
        ASSERT_NE(target, nullptr);
        ASSERT_EQ(keys.count(), 1);
        QTest::keySequence(target, keys);
        QApplication::processEvents();
    }

    // The platform's keys for a command; the common desktops' when the platform has none.
    static QList<QKeySequence> desktopKeys(QKeySequence::StandardKey command, const char* common)
    {
        const QList<QKeySequence> keys = QKeySequence::keyBindings(command);
        return keys.isEmpty() ? QList<QKeySequence>{QKeySequence(QString::fromLatin1(common))}
                              : keys;
    }

    QString pickAttribute(const QString& elementLabel, int row)
    {
        mouseClickNode(elementKey(elementLabel));
        QListWidget* list = window->lstName;
        QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier,
                          list->visualItemRect(list->item(row)).center());
        return list->item(row)->text();
    }
};

// Tab and Shift+Tab leave a text box along the tab order; nothing is typed, nothing changes.
TEST_F(Keyboard, TabMovesTheFocusOutOfEveryTextBox)
{
    const QString file = path("library.xml");
    openLibrary();
    const QByteArray before = readFile(file);
    struct Case
    {
        const char* name;
        std::function<TextBox*()> show; // selects what the box edits
        QWidget* next;
        QWidget* previous;
    };
    const Case cases[] = {
        {"text panel",
         [&] {
             mouseClickNode(textKey("title", 0));
             return static_cast<TextBox*>(window->txtText);
         },
         // The property panel is hidden while a text node is shown.
         window->TreeView1, window->TreeView1},
        {"value box",
         [&] {
             pickAttribute("book", 1);
             return window->txtValue;
         },
         window->TreeView1, window->cmdAdd},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TextBox* box = c.show();
        const QString shown = box->toPlainText();
        focus(box);
        box->moveCursor(QTextCursor::End);
        press(box, Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), c.next);
        focus(box);
        press(box, Qt::Key_Backtab, Qt::ShiftModifier);
        EXPECT_EQ(QApplication::focusWidget(), c.previous);
        EXPECT_EQ(box->toPlainText(), shown);
    }
    EXPECT_FALSE(window->mDirty);
    trigger("mnusave");
    EXPECT_EQ(readFile(file), before);
    EXPECT_TRUE(platform->messages.empty()) << messageTexts().join('|').toStdString();
}

// Shift+Enter gives the same line break as Enter: in the file's own line-end style in a text,
// as a line feed in a value. Never U+2028.
TEST_F(Keyboard, ShiftEnterBreaksTheLineAsEnterDoes)
{
    const QByteArray original = "<r a=\"xy\">\r\n<t>ab</t>\r\n</r>\r\n";
    struct Case
    {
        const char* name;
        Qt::KeyboardModifiers modifiers;
    };
    const Case cases[] = {{"Enter", Qt::NoModifier}, {"Shift+Enter", Qt::ShiftModifier}};
    QByteArray saved[2];
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(cases[i].name);
        const QString file = openXml("breaks.xml", original);
        mouseClickNode(textKey("t", 0));
        focus(window->txtText);
        window->txtText->moveCursor(QTextCursor::Start);
        window->txtText->moveCursor(QTextCursor::Right);
        press(window->txtText, Qt::Key_Return, cases[i].modifiers);
        EXPECT_EQ(segmentText(textKey("t", 0)), "a\nb");

        mouseClickNode(elementKey("r"));
        QListWidget* list = window->lstName;
        QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier,
                          list->visualItemRect(list->item(0)).center());
        focus(window->txtValue);
        window->txtValue->moveCursor(QTextCursor::Start);
        window->txtValue->moveCursor(QTextCursor::Right);
        press(window->txtValue, Qt::Key_Enter, cases[i].modifiers | Qt::KeypadModifier);
        EXPECT_EQ(properties(element("r")), QStringList({"a=x\ny"}));

        trigger("mnusave");
        saved[i] = readFile(file);
    }
    EXPECT_EQ(saved[0].toStdString(), "<r a=\"x&#10;y\">\r\n<t>a\r\nb</t>\r\n</r>\r\n");
    EXPECT_EQ(saved[1].toStdString(), saved[0].toStdString());
    EXPECT_TRUE(platform->messages.empty()) << messageTexts().join('|').toStdString();
}

// Value editing and Remove act on the highlighted entry only. Tabbing into the list makes its
// first entry current without highlighting it: that is no choice.
TEST_F(Keyboard, AttributeListActsOnlyOnTheHighlightedEntry)
{
    openLibrary();
    mouseClickNode(elementKey("book"));
    QListWidget* list = window->lstName;
    focus(window->TreeView1);
    press(window->TreeView1, Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), list);
    EXPECT_TRUE(list->selectedItems().isEmpty());
    EXPECT_EQ(window->txtValue->toPlainText(), "");

    // Nothing highlighted: typing in the value box and Remove change nothing.
    typeAtEnd(window->txtValue, "x");
    QTest::mouseClick(window->cmdRemove, Qt::LeftButton);
    EXPECT_EQ(properties(element("book")), QStringList({"id=b1", "lang=en", "year=1999"}));
    EXPECT_EQ(window->txtValue->toPlainText(), "");
    EXPECT_FALSE(window->mDirty);

    // The arrow key highlights the next entry: the value box shows and edits that one.
    focus(list);
    press(list, Qt::Key_Down);
    ASSERT_EQ(list->selectedItems().size(), 1);
    EXPECT_EQ(list->selectedItems().first()->text(), "lang");
    EXPECT_EQ(window->txtValue->toPlainText(), "en");
    typeAtEnd(window->txtValue, "g");
    EXPECT_EQ(properties(element("book")), QStringList({"id=b1", "lang=eng", "year=1999"}));

    // Ctrl+click takes the highlight away: the box empties and Remove does nothing.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::ControlModifier,
                      list->visualItemRect(list->item(1)).center());
    ASSERT_TRUE(list->selectedItems().isEmpty());
    EXPECT_EQ(window->txtValue->toPlainText(), "");
    QTest::mouseClick(window->cmdRemove, Qt::LeftButton);
    EXPECT_EQ(properties(element("book")), QStringList({"id=b1", "lang=eng", "year=1999"}));

    // Highlighted again, Remove takes exactly that entry.
    press(list, Qt::Key_Space);
    ASSERT_EQ(list->selectedItems().size(), 1);
    QTest::mouseClick(window->cmdRemove, Qt::LeftButton);
    EXPECT_EQ(properties(element("book")), QStringList({"id=b1", "year=1999"}));
    EXPECT_EQ(listEntries(), QStringList({"id", "year"}));
    EXPECT_TRUE(platform->messages.empty()) << messageTexts().join('|').toStdString();
}

// The File commands answer the desktop's standard keys and Refresh Tree answers F5, from any
// control; the menus show the keys beside captions that stay as they are.
TEST_F(Keyboard, ShortcutKeysRunTheirCommands)
{
    struct Case
    {
        const char* action;
        const char* caption;
        QList<QKeySequence> keys;
        std::function<void()> arrange;
        std::function<bool()> ran;
    };
    const QString file = openLibrary();
    const QString shelf = elementKey("shelf");
    const Case cases[] = {
        {"mnuRefreshTree",
         "&Refresh Tree",
         {QKeySequence(Qt::Key_F5)},
         [&] {
             mouseClickNode(textKey("title", 0));
             window->TreeView1->Nodes().Remove(shelf);
         },
         [&] {
             return window->TreeView1->Nodes().Exists(shelf) && selectedKey() == textKey("title", 0)
                    && textPanelShown();
         }},
        {"mnusave", "&Save", QKeySequence::keyBindings(QKeySequence::Save),
         [&] {
             mouseClickNode(textKey("book", 0, 1));
             typeAtEnd(window->txtText, "!");
         },
         [&] { return readFile(file).contains(">Second!<") && !window->mDirty; }},
        {"mnusaveas", "Save &as...", desktopKeys(QKeySequence::SaveAs, "Ctrl+Shift+S"), [] {},
         [&] {
             return platform->fileDialogs.size() == 1
                    && platform->fileDialogs[0].mode == FileDialogRequest::Save;
         }},
        {"mnuOpen", "&Open", QKeySequence::keyBindings(QKeySequence::Open), [] {},
         [&] {
             return platform->fileDialogs.size() == 1
                    && platform->fileDialogs[0].mode == FileDialogRequest::Open;
         }},
        {"mnuNew", "&New", QKeySequence::keyBindings(QKeySequence::New), [] {},
         [&] {
             return treeOutline() == QStringList({"XML Node", "  abc..."});
         }},
        {"mnuclose", "&Close", QKeySequence::keyBindings(QKeySequence::Close),
         [&] { window->OpenFile(file); },
         [&] {
             return treeOutline() == QStringList({"XML Node", "  abc..."});
         }},
        {"mnuexit", "E&xit", desktopKeys(QKeySequence::Quit, "Ctrl+Q"), [] {},
         [&] { return !window->isVisible(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action);
        QAction* item = action(c.action);
        ASSERT_NE(item, nullptr);
        ASSERT_FALSE(c.keys.isEmpty());
        EXPECT_EQ(item->text(), c.caption);
        EXPECT_EQ(item->shortcuts(), c.keys);
        platform->fileDialogs.clear();
        c.arrange();
        focus(window->TreeView1);
        ASSERT_FALSE(c.ran());
        pressSequence(c.keys.first());
        EXPECT_TRUE(c.ran());
    }
    EXPECT_TRUE(platform->messages.empty()) << messageTexts().join('|').toStdString();
}

// Alt and a menu's access key open it; an item's access key then runs the item.
TEST_F(Keyboard, AccessKeysOpenTheMenusAndRunTheirItems)
{
    openLibrary();
    focus(window->TreeView1);
    press(window->TreeView1, Qt::Key_F, Qt::AltModifier);
    ASSERT_TRUE(window->mnufile->isVisible());
    // Save as... by its key.
    QTest::keyClick(window->mnufile, Qt::Key_A);
    QApplication::processEvents();
    EXPECT_FALSE(window->mnufile->isVisible());
    ASSERT_EQ(platform->fileDialogs.size(), 1u);
    EXPECT_EQ(platform->fileDialogs[0].mode, FileDialogRequest::Save);

    focus(window->TreeView1);
    press(window->TreeView1, Qt::Key_H, Qt::AltModifier);
    ASSERT_TRUE(window->mnuHelp->isVisible());
    QTest::keyClick(window->mnuHelp, Qt::Key_Escape);
    QApplication::processEvents();
    EXPECT_FALSE(window->mnuHelp->isVisible());
    EXPECT_TRUE(platform->messages.empty()) << messageTexts().join('|').toStdString();
}

// The Menu key and Shift+F10 in the tree open the context menu of the selected node, placed
// at its row, and the command chosen acts on that node.
TEST_F(Keyboard, MenuKeyAndShiftF10OpenTheNodeMenuAtTheSelectedRow)
{
    struct Case
    {
        const char* name;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        bool element;
    };
    const Case cases[] = {
        {"Menu key on an element", Qt::Key_Menu, Qt::NoModifier, true},
        {"Shift+F10 on an element", Qt::Key_F10, Qt::ShiftModifier, true},
        {"Menu key on a text", Qt::Key_Menu, Qt::NoModifier, false},
        {"Shift+F10 on a text", Qt::Key_F10, Qt::ShiftModifier, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        openLibrary();
        QGuiApplication::clipboard()->setText("before");
        platform->popups.clear();
        const QString key = c.element ? elementKey("shelf") : textKey("book", 0, 1);
        // The menu opens once an element has been shown, as for a right click.
        mouseClickNode(elementKey("book"));
        mouseClickNode(key);
        focus(window->TreeView1);
        platform->queuePopupChoice(c.element ? "mnuCopyNode" : "mnuPasteNode");
        press(window->TreeView1, c.key, c.modifiers);

        ASSERT_EQ(platform->popups.size(), 1u);
        EXPECT_EQ(platform->popups[0].visibleItems,
                  c.element ? QStringList({"&Refresh Tree", "-", "Cu&t Node", "&Copy Node"})
                            : QStringList({"&Refresh Tree", "-", "&Paste Node"}));
        TreeControl* tree = window->TreeView1;
        const QRect row = tree->visualRect(tree->currentIndex());
        const QPoint at = tree->viewport()->mapFromGlobal(platform->popups[0].globalPos);
        EXPECT_TRUE(row.adjusted(0, 0, 0, 1).contains(at))
            << at.x() << "," << at.y() << " not in row at " << row.y();
        if (c.element)
            EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), element("shelf").XML());
        else
            EXPECT_EQ(segmentText(key), "Secondbefore");
    }
    // Shift+F10 alone counts; F10 alone is no menu key.
    platform->popups.clear();
    press(window->TreeView1, Qt::Key_F10);
    EXPECT_TRUE(platform->popups.empty());
    EXPECT_TRUE(platform->messages.empty()) << messageTexts().join('|').toStdString();
}

} // namespace

// Selecting tree nodes, the focus colours, and renaming elements in place.
#include "EditingFixture.h"

#include "SystemColors.h"

#include <QLineEdit>

#include <functional>

namespace {

// Fixture for these tests: every test starts with openLibrary already run, so the keys from
// elementKey and textKey and the nodes from element() refer to that document's tree.
class Selection : public EditingFixture
{
protected:
    // The base SetUp runs first so the window and the scripted platform exist before openLibrary
    // loads a document into them.
    void SetUp() override
    {
        EditingFixture::SetUp();
        openLibrary();
    }

    // Opens the tree's label editor on the selected node; the editor when it opened.
    QLineEdit* startLabelEdit()
    {
        window->TreeView1->StartLabelEdit();
        // Pending events run before the search, so an editor that StartLabelEdit created is
        // already shown. A refused edit leaves no visible QLineEdit, and the helper returns
        // nullptr, which is how TextLabelsCannotBeEdited detects it.
        QApplication::processEvents();
        auto* editor = window->TreeView1->viewport()->findChild<QLineEdit*>();
        return editor && editor->isVisible() ? editor : nullptr;
    }

    // Replaces the whole label in the open editor and confirms it with Enter.
    void typeLabel(QLineEdit* editor, const QString& text)
    {
        // Selecting all and deleting clears the old label, so the typed text replaces it instead
        // of being appended. In the empty-name case the label is submitted empty.
        editor->selectAll();
        QTest::keyClick(editor, Qt::Key_Delete);
        QTest::keyClicks(editor, text);
        // Return commits the edit, and the following processEvents lets the commit handling finish
        // before the test reads the tree and the document.
        QTest::keyClick(editor, Qt::Key_Return);
        QApplication::processEvents();
    }
};

TEST_F(Selection, ClickOnElementShowsItsProperties)
{
    mouseClickNode(elementKey("book"));

    EXPECT_EQ(selectedKey(), elementKey("book"));
    // mCurrentNode is the element whose properties the list shows. It must be the document node
    // behind the clicked key.
    EXPECT_EQ(window->mCurrentNode, element("book"));
    EXPECT_TRUE(propertyPanelShown());
    EXPECT_FALSE(textPanelShown());
    EXPECT_EQ(listEntries(), QStringList({"id", "lang", "year"}));
    // No attribute row is picked yet, so the value box stays empty.
    EXPECT_EQ(window->lstName->currentRow(), -1);
    EXPECT_EQ(window->txtValue->toPlainText(), "");
    // Only showing the element must neither leave the updating flag set nor mark the document
    // changed.
    EXPECT_FALSE(window->mUpdating);
    EXPECT_FALSE(window->mDirty);
    EXPECT_TRUE(platform->messages.empty());

    // A second element replaces the list.
    mouseClickNode(elementKey("book", 1));
    EXPECT_EQ(window->mCurrentNode, element("book", 1));
    EXPECT_EQ(listEntries(), QStringList({"id"}));
}

TEST_F(Selection, ClickOnTextShowsTextAndKeepsTheLastElement)
{
    mouseClickNode(elementKey("title"));
    // The element is clicked first, so the test can show that selecting its text child leaves
    // mCurrentNode on that element.
    mouseClickNode(textKey("title", 0));

    EXPECT_EQ(selectedKey(), textKey("title", 0));
    EXPECT_TRUE(textPanelShown());
    EXPECT_FALSE(propertyPanelShown());
    EXPECT_EQ(window->txtText->toPlainText(), "First & Last");
    EXPECT_EQ(window->mCurrentNode, element("title"));
    // Filling the box wrote nothing back.
    EXPECT_FALSE(window->mDirty);
    EXPECT_FALSE(window->mUpdating);
    // The segment still holds the original text, which confirms that filling the text box did not
    // echo back into the document.
    EXPECT_EQ(segmentText(textKey("title", 0)), "First & Last");

    // What the user types afterwards does go into the document.
    typeAtEnd(window->txtText, "!");
    EXPECT_EQ(segmentText(textKey("title", 0)), "First & Last!");
    EXPECT_TRUE(window->mDirty);
}

TEST_F(Selection, ElementMissingFromTheDocumentIsReportedAsNodeNotFound)
{
    mouseClickNode(elementKey("book"));
    // A tree node whose key the document never gave out.
    window->TreeView1->Nodes().Add(elementKey("library"), tvwChild, "k30000", "ghost", kImageNode,
                                   kImageNodeSelected);
    // The key has the usual form, but no document node carries it, so the failure comes from the
    // lookup and not from reading the key.
    mouseClickNode("k30000");

    ASSERT_EQ(platform->messages.size(), 1u);
    EXPECT_EQ(platform->messages[0].text,
              "The Node could not be retreived from the node object class.");
    EXPECT_EQ(platform->messages[0].title, "Error: Node Not Found");
    EXPECT_EQ(platform->messages[0].icon, MsgIcon::Critical);
    EXPECT_EQ(platform->messages[0].buttons, MsgButtons::OK);
    // On failure mCurrentNode is cleared, so no stale element stays behind the panels.
    EXPECT_FALSE(window->mCurrentNode);
    EXPECT_FALSE(window->mUpdating);
    // The panels no longer show the element clicked before: they show nothing.
    EXPECT_FALSE(propertyPanelShown());
    EXPECT_FALSE(textPanelShown());
    EXPECT_TRUE(listEntries().isEmpty());

    // Typing is not ignored afterwards.
    mouseClickNode(textKey("library", 1));
    typeAtEnd(window->txtText, "X");
    // The library's second text segment is the whitespace before its first child. Appending X to
    // it gives "\n  X", which shows that the failed click left no updating state that would
    // swallow the edit.
    EXPECT_EQ(segmentText(textKey("library", 1)), "\n  X");
}

// Unlike the missing-node case above, each of these malformed or unknown keys is reported under
// App::Title(), with exactly one OK message per click.
TEST_F(Selection, FailuresAreReportedAndLeaveNothingBusy)
{
    struct Case
    {
        const char* name;
        QString key;
        QString image;
    };
    // The cases are a key with no number after k, a numeric text key the document lacks, and a
    // number without the k prefix. The image chooses whether the click takes the text path or the
    // element path.
    const Case cases[] = {
        {"key that is no number", "kx", "Text"},
        {"text key the document lacks", "k30001", "Text"},
        {"key without k", "17", "Node"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Messages are cleared per case, so the size check counts only this click. The odd nodes
        // added by earlier cases stay in the tree.
        platform->messages.clear();
        window->TreeView1->Nodes().Add(elementKey("library"), tvwChild, c.key, "odd", c.image,
                                       c.image + "Selected");
        clickNode(c.key);
        ASSERT_EQ(platform->messages.size(), 1u);
        EXPECT_FALSE(platform->messages[0].text.isEmpty());
        EXPECT_EQ(platform->messages[0].title, App::Title());
        EXPECT_EQ(platform->messages[0].buttons, MsgButtons::OK);
        EXPECT_FALSE(window->mUpdating);
    }
}

TEST_F(Selection, FocusColoursMarkTheSelectedNode)
{
    // The window must be active for setFocus to deliver the focus-in and focus-out events the
    // tree's colour handlers react to.
    QApplication::setActiveWindow(window.get());
    mouseClickNode(elementKey("book"));
    window->TreeView1->setFocus();
    QApplication::processEvents();
    EXPECT_EQ(node(elementKey("book")).BackColor(), vbWindowBackground);

    window->lstName->setFocus();
    QApplication::processEvents();
    // With the focus elsewhere, the selected node keeps a distinct background, so the selection
    // stays visible.
    EXPECT_EQ(node(elementKey("book")).BackColor(), vbInactiveTitleBar);

    // Regaining the focus restores the colour of the node selected at that moment.
    window->TreeView1->SetSelectedItem(node(elementKey("shelf")));
    window->TreeView1->setFocus();
    QApplication::processEvents();
    EXPECT_EQ(node(elementKey("shelf")).BackColor(), vbWindowBackground);
    EXPECT_TRUE(platform->messages.empty());
}

TEST_F(Selection, FocusWithoutSelectedNodeIsIgnored)
{
    // After ClearDocument there is no selected node. The focus handlers are called directly to
    // check that they return without any message.
    window->ClearDocument();
    window->TreeView1_LostFocus();
    window->TreeView1_GotFocus();
    EXPECT_TRUE(platform->messages.empty());
}

TEST_F(Selection, TextLabelsCannotBeEdited)
{
    clickNode(textKey("book", 0, 1));
    // A text node opens no editor, and its label keeps its earlier text.
    EXPECT_EQ(startLabelEdit(), nullptr);
    EXPECT_EQ(node(textKey("book", 0, 1)).Text(), "abc...");

    bool cancel = false;
    // BeforeLabelEdit sets cancel for a text node and leaves it false for an element, which is how
    // the tree decides whether to edit.
    window->TreeView1_BeforeLabelEdit(cancel);
    EXPECT_TRUE(cancel);

    clickNode(elementKey("title"));
    cancel = false;
    window->TreeView1_BeforeLabelEdit(cancel);
    EXPECT_FALSE(cancel);
}

TEST_F(Selection, RenamingAnElementWritesTheNameToTheDocument)
{
    const QString key = elementKey("title");
    clickNode(key);
    QLineEdit* editor = startLabelEdit();
    ASSERT_NE(editor, nullptr);
    typeLabel(editor, "heading");

    EXPECT_EQ(node(key).Text(), "heading");
    // The name is read back from the document through the converted key, not from the tree, so the
    // test proves the rename reached the document.
    EXPECT_EQ(window->mXML.GetNode(KeyFromTreeKey(key.toStdString())).Name(), "heading");
    EXPECT_TRUE(window->mDirty);
    EXPECT_TRUE(platform->messages.empty());
}

TEST_F(Selection, RefusedRenameKeepsTheOldLabel)
{
    // The document no longer has the element the tree shows.
    window->TreeView1->Nodes().Add(elementKey("library"), tvwChild, "k30000", "ghost", kImageNode,
                                   kImageNodeSelected);
    clickNode("k30000");
    // The click already reported the missing node, so clearing here leaves only the rename's own
    // message to compare.
    platform->messages.clear();
    // The editor still opens because the node has an element image. The refusal comes only when
    // the label is committed.
    QLineEdit* editor = startLabelEdit();
    ASSERT_NE(editor, nullptr);
    typeLabel(editor, "renamed");

    EXPECT_EQ(node("k30000").Text(), "ghost");
    EXPECT_EQ(messageTexts(),
              QStringList({"The Node could not be retreived from the node object class."}));
    EXPECT_FALSE(window->mDirty);
    EXPECT_FALSE(window->mUpdating);
}

// A label that is no XML name is refused as it is entered, with the words Save uses for it;
// the tree keeps the old label and the document its name.
TEST_F(Selection, NameThatIsNoXmlNameIsRefusedWhenEntered)
{
    const QString file = path("library.xml");
    // A byte snapshot of the file lets the test show that the refused save left it untouched.
    const QByteArray before = readFile(file);
    const QString key = elementKey("shelf");
    const struct
    {
        const char* typed;
        const char* message;
    } cases[] = {
        {"bad name", "The element name \"bad name\" is not a valid XML name."},
        {"1st", "The element name \"1st\" is not a valid XML name."},
        {"", "The element name \"\" is not a valid XML name."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        platform->messages.clear();
        clickNode(key);
        QLineEdit* editor = startLabelEdit();
        ASSERT_NE(editor, nullptr);
        typeLabel(editor, c.typed);
        EXPECT_EQ(messageTexts(), QStringList({c.message}));
        EXPECT_EQ(node(key).Text(), "shelf");
        EXPECT_EQ(element("shelf").Name(), "shelf");
        EXPECT_FALSE(window->mDirty);
    }

    // Save gives the same words for a name that reached the document another way.
    platform->messages.clear();
    XMLDocument shelf = element("shelf");
    // Renaming through this element handle changes the element the save walks, as the save message
    // quoting "bad name" shows.
    shelf.SetName("bad name");
    // mDirty is set as an edit would set it, so the save handler goes on to check the names.
    window->mDirty = true;
    trigger("mnusave");
    EXPECT_EQ(messageTexts(),
              QStringList({"Cannot save: the element name \"bad name\" is not a valid XML name."}));
    EXPECT_EQ(readFile(file), before);

    // A good name still goes through.
    shelf.SetName("shelf");
    platform->messages.clear();
    clickNode(key);
    typeLabel(startLabelEdit(), "rack");
    EXPECT_EQ(element("rack").Name(), "rack");
    EXPECT_TRUE(platform->messages.empty());
}

// Whatever changed the selection, a panel shows exactly the node selected in the tree, or
// nothing; what the user can do next (type into the box shown, right-click the tree, Refresh
// Tree) ends in no message about keys or segments.
TEST_F(Selection, PanelsShowTheSelectedNodeOrNothing)
{
    struct Case
    {
        const char* name;
        std::function<void()> act;
        QStringList messages; // what the act itself reports
    };
    // Clicks at the node's centre with Ctrl held, through the viewport where the tree receives
    // mouse input.
    const auto ctrlClick = [&](const QString& key) {
        QTest::mouseClick(window->TreeView1->viewport(), Qt::LeftButton, Qt::ControlModifier,
                          nodeCenter(key));
    };
    const Case cases[] = {
        {"Refresh Tree after a text was shown",
         [&] {
             mouseClickNode(textKey("title", 0));
             trigger("mnuRefreshTree");
         },
         {}},
        {"Refresh Tree after a failed Open",
         [&] {
             mouseClickNode(elementKey("book"));
             // The file is ill-formed because <b> is still open when </a> arrives. Opening it
             // fails with the single message listed for this case.
             writeFile("broken.xml", "<a><b></a>");
             window->OpenFile(path("broken.xml"));
             trigger("mnuRefreshTree");
         },
         {"\"" + path("broken.xml") + "\": Line 1, column 9: mismatched tag"}},
        {"New after an element was shown",
         [&] {
             mouseClickNode(elementKey("book"));
             trigger("mnuNew");
         },
         {}},
        {"Open after an element was shown",
         [&] {
             mouseClickNode(elementKey("book"));
             openLibrary();
         },
         {}},
        {"Close after an attribute was picked",
         [&] {
             mouseClickNode(elementKey("book"));
             QListWidget* list = window->lstName;
             // Row 1 is the element's second attribute. Picking it fills the value box before
             // Close runs.
             QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier,
                               list->visualItemRect(list->item(1)).center());
             trigger("mnuclose");
         },
         {}},
        {"Cut of the element shown",
         [&] {
             mouseClickNode(elementKey("shelf"));
             // The popup choice is queued before the right-click, so the context menu that the
             // click opens answers with Cut.
             platform->queuePopupChoice("mnuCut");
             mouseClickNode(elementKey("shelf"), Qt::RightButton);
         },
         {}},
        {"Press on one element, drag to another, release",
         [&] {
             mouseClickNode(textKey("title", 0));
             QWidget* viewport = window->TreeView1->viewport();
             const QPoint from = nodeCenter(elementKey("title"));
             const QPoint to = nodeCenter(elementKey("book", 1));
             QTest::mousePress(viewport, Qt::LeftButton, Qt::NoModifier, from);
             // Four moves, each a further quarter of the way. For example, step 2 lands halfway
             // between the two rows, so the drag passes over intermediate points.
             for (int step = 1; step <= 4; ++step)
                 QTest::mouseMove(viewport, from + (to - from) * step / 4);
             QTest::mouseRelease(viewport, Qt::LeftButton, Qt::NoModifier, to);
             QApplication::processEvents();
             EXPECT_EQ(selectedKey(), elementKey("book", 1));
         },
         {}},
        {"Click below the last row after a text was shown",
         [&] {
             mouseClickNode(textKey("title", 0));
             QWidget* viewport = window->TreeView1->viewport();
             // The point is 5 pixels from the left and bottom edges. The assertion guarantees that
             // no row lies there, so the click lands on empty space.
             const QPoint below(5, viewport->height() - 5);
             ASSERT_FALSE(window->TreeView1->indexAt(below).isValid());
             QTest::mouseClick(viewport, Qt::LeftButton, Qt::NoModifier, below);
             QApplication::processEvents();
         },
         {}},
        {"Click on the empty part of a row after a text was shown",
         [&] {
             mouseClickNode(textKey("title", 0));
             QWidget* viewport = window->TreeView1->viewport();
             // The point is 3 pixels inside the right edge at the height of the shelf row, so it
             // lies past the label but within the row.
             const QPoint beside(viewport->width() - 3, nodeCenter(elementKey("shelf")).y());
             QTest::mouseClick(viewport, Qt::LeftButton, Qt::NoModifier, beside);
             QApplication::processEvents();
         },
         {}},
        {"Ctrl+click on the selected text",
         [&] {
             mouseClickNode(textKey("title", 0));
             ctrlClick(textKey("title", 0));
         },
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case reopens the library and resets dirty state and messages, so cases do not
        // depend on one another.
        openLibrary();
        window->mDirty = false;
        platform->messages.clear();
        c.act();
        // Both lists are joined with '|' and converted to std::string, so a mismatch prints every
        // message text.
        EXPECT_EQ(messageTexts().join('|').toStdString(), c.messages.join('|').toStdString());

        // The checks split into three outcomes by the selected node: none, an element
        // (kImageNode), or a text segment.
        const TreeNode selected = window->TreeView1->SelectedItem();
        if (!selected) {
            EXPECT_FALSE(textPanelShown());
            EXPECT_FALSE(propertyPanelShown());
            EXPECT_EQ(window->txtText->toPlainText(), "");
            EXPECT_TRUE(listEntries().isEmpty());
            EXPECT_EQ(window->txtValue->toPlainText(), "");
            EXPECT_FALSE(window->mCurrentNode);
        } else if (selected.Image() == kImageNode) {
            const XMLDocument shown = window->mXML.GetNode(
                KeyFromTreeKey(selected.Key().toStdString()));
            EXPECT_TRUE(propertyPanelShown());
            EXPECT_FALSE(textPanelShown());
            EXPECT_EQ(window->mCurrentNode, shown);
            QStringList names;
            // The expected list is built from the document node's properties in their order, so
            // the panel must match the document and not a cached copy.
            for (const XMLProperty& property : shown.Properties())
                names << QString::fromStdString(property.Name());
            EXPECT_EQ(listEntries(), names);
        } else {
            EXPECT_TRUE(textPanelShown());
            EXPECT_FALSE(propertyPanelShown());
            EXPECT_EQ(window->txtText->toPlainText().toStdString(), segmentText(selected.Key()));
        }

        // What the user can do next. With nothing selected, a key sent to the panels changes
        // nothing and says nothing.
        platform->messages.clear();
        if (!selected) {
            // With nothing selected, keys typed into either box must leave it empty and the
            // document unchanged.
            QTest::keyClicks(window->txtText, "typed");
            QTest::keyClicks(window->txtValue, "typed");
            EXPECT_EQ(window->txtText->toPlainText(), "");
            EXPECT_EQ(window->txtValue->toPlainText(), "");
            EXPECT_FALSE(window->mDirty);
        }
        if (textPanelShown())
            typeAtEnd(window->txtText, "x");
        if (propertyPanelShown())
            typeAtEnd(window->txtValue, "x");
        if (window->TreeView1->Nodes().Count() != 0)
            mouseClickNode(window->TreeView1->Nodes().Item(1).Key(), Qt::RightButton);
        trigger("mnuRefreshTree");
        EXPECT_TRUE(platform->messages.empty()) << messageTexts().join('|').toStdString();
        // No node may be left with the bare key "k", a key with no number.
        EXPECT_FALSE(window->TreeView1->Nodes().Exists("k"));
    }
}

} // namespace

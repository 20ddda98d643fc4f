// The tree's context menu and the node clipboard.
#include "EditingFixture.h"

#include <QClipboard>

#include <optional>

namespace {

const QStringList kElementMenu = {"&Refresh Tree", "-", "Cu&t Node", "&Copy Node"};
const QStringList kTextMenu = {"&Refresh Tree", "-", "&Paste Node"};

class NodeCommands : public EditingFixture
{
protected:
    void SetUp() override
    {
        EditingFixture::SetUp();
        openLibrary();
        QGuiApplication::clipboard()->clear();
    }

    // A right click on the selected node that picks item from the pop-up ("" dismisses it).
    void contextCommand(const QString& item)
    {
        platform->queuePopupChoice(item);
        mouseClickNode(selectedKey(), Qt::RightButton);
    }

    static QString clipboardText() { return QGuiApplication::clipboard()->text(); }
};

TEST_F(NodeCommands, MenuItemsFollowTheSelectedNodeAndTheButton)
{
    struct Case
    {
        const char* name;
        bool elementClickedBefore;
        QString select;
        Qt::MouseButton button;
        std::optional<QStringList> menu;
    };
    const Case cases[] = {
        {"right, element", true, "book", Qt::RightButton, kElementMenu},
        {"right, text", true, "text", Qt::RightButton, kTextMenu},
        {"left, element", true, "book", Qt::LeftButton, std::nullopt},
        {"middle, text", true, "text", Qt::MiddleButton, std::nullopt},
        {"right, no element selected yet", false, "text", Qt::RightButton, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        openLibrary();
        window->mCurrentNode = XMLDocument();
        platform->popups.clear();
        if (c.elementClickedBefore)
            clickNode(elementKey("shelf"));
        const QString key = c.select == "text" ? textKey("book", 0, 1) : elementKey(c.select);
        clickNode(key);
        mouseClickNode(key, c.button);
        if (c.menu) {
            ASSERT_EQ(platform->popups.size(), 1u);
            EXPECT_EQ(platform->popups[0].visibleItems, *c.menu);
        } else {
            EXPECT_TRUE(platform->popups.empty());
        }
        EXPECT_TRUE(platform->messages.empty());
        EXPECT_FALSE(window->mUpdating);
    }
}

TEST_F(NodeCommands, RightClickActsOnTheSelectedNodeNotTheOneUnderThePointer)
{
    clickNode(elementKey("shelf"));
    clickNode(textKey("book", 0, 1));
    mouseClickNode(elementKey("title"), Qt::RightButton);

    EXPECT_EQ(selectedKey(), textKey("book", 0, 1));
    ASSERT_EQ(platform->popups.size(), 1u);
    EXPECT_EQ(platform->popups[0].visibleItems, kTextMenu);

    // On an element the menu first re-selects it, so the commands act on it.
    clickNode(elementKey("book"));
    window->mCurrentNode = element("shelf");
    mouseClickNode(elementKey("title"), Qt::RightButton);
    EXPECT_EQ(window->mCurrentNode, element("book"));
    EXPECT_EQ(platform->popups.back().visibleItems, kElementMenu);
}

TEST_F(NodeCommands, CopyPutsTheElementsXmlOnTheClipboard)
{
    const std::string xml = window->mXML.XML();
    clickNode(elementKey("shelf"));
    contextCommand("mnuCopyNode");

    EXPECT_EQ(clipboardText(), QString::fromStdString(element("shelf").XML()));
    EXPECT_TRUE(clipboardText().startsWith("<shelf")) << clipboardText().toStdString();
    EXPECT_EQ(window->mXML.XML(), xml);
    EXPECT_FALSE(window->mDirty);
}

TEST_F(NodeCommands, CopyWithoutAnElementLeavesTheClipboardEmpty)
{
    QGuiApplication::clipboard()->setText("old");
    window->mnuCopyNode_Click();
    EXPECT_EQ(clipboardText(), "");
    EXPECT_TRUE(platform->messages.empty());
}

TEST_F(NodeCommands, CutRemovesTheElementAndSelectsItsParent)
{
    const QString shelf = elementKey("shelf");
    const QString slot = elementKey("slot");
    const std::string shelfXml = element("shelf").XML();
    clickNode(shelf);
    contextCommand("mnuCut");

    EXPECT_EQ(clipboardText(), QString::fromStdString(shelfXml));
    EXPECT_FALSE(window->TreeView1->Nodes().Exists(shelf));
    EXPECT_FALSE(window->TreeView1->Nodes().Exists(slot));
    EXPECT_FALSE(window->mXML.GetNode(KeyFromTreeKey(shelf.toStdString())));
    EXPECT_EQ(window->mXML.Children().Count(), 2);
    EXPECT_EQ(selectedKey(), elementKey("library"));
    EXPECT_TRUE(window->mDirty);
    EXPECT_TRUE(platform->messages.empty());
    EXPECT_FALSE(window->mUpdating);
    // The panel follows the selection to the parent.
    EXPECT_EQ(window->mCurrentNode, element("library"));
    EXPECT_EQ(listEntries(), QStringList({"name", "open"}));

    // The menu opens on the next right click without another element being clicked first.
    clickNode(textKey("library", 0));
    mouseClickNode(textKey("library", 0), Qt::RightButton);
    ASSERT_EQ(platform->popups.size(), 2u);
    EXPECT_EQ(platform->popups[1].visibleItems, kTextMenu);
}

// The root cannot be cut: the menu offers Cut Node disabled, and the command itself (however
// it is reached) is refused before it touches the clipboard.
TEST_F(NodeCommands, CutOnTheRootIsNotOfferedAndLeavesTheClipboard)
{
    QGuiApplication::clipboard()->setText("copied before");
    const std::string xml = window->mXML.XML();
    const QStringList tree = treeOutline();
    clickNode(elementKey("library"));
    contextCommand("mnuCut");

    ASSERT_EQ(platform->popups.size(), 1u);
    EXPECT_EQ(platform->popups[0].visibleItems, kElementMenu);
    EXPECT_FALSE(window->mnuCut->isEnabled());
    EXPECT_TRUE(window->mnuCopyNode->isEnabled());
    EXPECT_TRUE(platform->messages.empty());

    window->mnuCut_Click();
    EXPECT_EQ(messageTexts(), QStringList({"The root element cannot be removed."}));
    EXPECT_EQ(clipboardText(), "copied before");
    EXPECT_EQ(window->mXML.XML(), xml);
    EXPECT_EQ(treeOutline(), tree);
    EXPECT_EQ(selectedKey(), elementKey("library"));
    EXPECT_FALSE(window->mDirty);

    // Any other element can be cut again.
    clickNode(elementKey("shelf"));
    contextCommand("mnuCut");
    EXPECT_TRUE(window->mnuCut->isEnabled());
    EXPECT_EQ(clipboardText().toStdString().substr(0, 6), "<shelf");
}

TEST_F(NodeCommands, CutOfAnElementOfAClosedDocumentIsReported)
{
    clickNode(elementKey("shelf"));
    window->mnuclose_Click();
    QGuiApplication::clipboard()->setText("copied before");
    window->mnuCut_Click();
    EXPECT_EQ(platform->messages.size(), 1u);
    EXPECT_EQ(clipboardText(), "copied before");
    EXPECT_FALSE(window->mDirty);
}

TEST_F(NodeCommands, PasteAppendsTheClipboardTextToTheSegment)
{
    clickNode(elementKey("shelf"));
    contextCommand("mnuCopyNode");
    const QString copied = clipboardText();
    const QString key = textKey("book", 0, 1);
    clickNode(key);
    contextCommand("mnuPasteNode");

    const std::string expected = "Second" + copied.toStdString();
    EXPECT_EQ(segmentText(key), expected);
    EXPECT_EQ(window->txtText->toPlainText().toStdString(), expected);
    // Markup on the clipboard stays characters: no node was created.
    EXPECT_EQ(element("book", 1).Children().Count(), 0);
    EXPECT_EQ(node(key).Text(), "abc...");
    EXPECT_FALSE(window->mUpdating);
    // A pasted text is a change to save.
    EXPECT_TRUE(window->mDirty);

    // An empty clipboard appends nothing.
    QGuiApplication::clipboard()->clear();
    contextCommand("mnuPasteNode");
    EXPECT_EQ(segmentText(key), expected);
    EXPECT_TRUE(platform->messages.empty());
}

TEST_F(NodeCommands, PasteOnAnElementChangesNothing)
{
    QGuiApplication::clipboard()->setText("text");
    const std::string xml = window->mXML.XML();
    clickNode(elementKey("book"));
    window->mnuPasteNode_Click();
    EXPECT_EQ(window->mXML.XML(), xml);
    EXPECT_FALSE(window->mDirty);
    EXPECT_FALSE(window->mUpdating);
}

TEST_F(NodeCommands, RefreshTreeRebuildsFromTheDocument)
{
    clickNode(elementKey("book"));
    window->TreeView1->Nodes().Remove(elementKey("shelf"));
    contextCommand("mnuRefreshTree");
    EXPECT_TRUE(window->TreeView1->Nodes().Exists(elementKey("slot")));
    // The user's place is kept: the element selected before, shown in the panel.
    EXPECT_EQ(selectedKey(), elementKey("book"));
    EXPECT_EQ(window->mCurrentNode, element("book"));
    EXPECT_EQ(listEntries(), QStringList({"id", "lang", "year"}));
}

// Refresh Tree selects again the node selected before and reveals it (its ancestors expanded,
// its row in view); a node the document no longer has leaves the root selected.
TEST_F(NodeCommands, RefreshTreeKeepsTheSelectedNodeAndRevealsIt)
{
    TreeControl* tree = window->TreeView1;
    const QString deep = textKey("title", 0);
    const QString shelf = elementKey("shelf");
    mouseClickNode(elementKey("book"));
    mouseClickNode(deep);
    // A node the tree lost shows that the tree was rebuilt.
    tree->Nodes().Remove(shelf);
    contextCommand("mnuRefreshTree");
    EXPECT_TRUE(tree->Nodes().Exists(shelf));
    EXPECT_EQ(selectedKey(), deep);
    const QModelIndex index = tree->currentIndex();
    ASSERT_TRUE(index.isValid());
    for (QModelIndex up = index.parent(); up.isValid(); up = up.parent())
        EXPECT_TRUE(tree->isExpanded(up));
    EXPECT_TRUE(tree->viewport()->rect().intersects(tree->visualRect(index)));
    EXPECT_EQ(window->txtText->toPlainText(), "First & Last");
    EXPECT_TRUE(textPanelShown());

    // The selected node's element is gone from the document behind the tree's back.
    clickNode(elementKey("slot"));
    const QString slot = elementKey("slot");
    XMLDocument gone = element("slot");
    window->mXML.SetListener(nullptr);
    window->mXML.RemoveNode(gone);
    window->mnuRefreshTree_Click();
    EXPECT_FALSE(tree->Nodes().Exists(slot));
    EXPECT_EQ(selectedKey(), elementKey("library"));
    EXPECT_EQ(window->mCurrentNode, element("library"));
    EXPECT_TRUE(platform->messages.empty());
}

TEST_F(NodeCommands, DeleteRemovesTheCurrentElementQuietly)
{
    clickNode(elementKey("slot"));
    const QString slot = elementKey("slot");
    window->mnuDeleteNode_Click();
    EXPECT_FALSE(window->mXML.GetNode(KeyFromTreeKey(slot.toStdString())));
    EXPECT_FALSE(window->mnuDeleteNode->isVisible());

    // Nothing selected any more: failures are ignored.
    window->mCurrentNode = XMLDocument();
    window->mnuDeleteNode_Click();
    EXPECT_TRUE(platform->messages.empty());
}

} // namespace

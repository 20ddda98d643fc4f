// The tree as a mirror of the document: the rebuild, and each document event applied to it.
#include "ViewerFixture.h"

#include "SystemColors.h"
#include "TreeControl.h"
#include "TreeImages.h"
#include "TreeModel.h"

#include <QGroupBox>

namespace {

QString K(const std::string& keyText)
{
    return QLatin1Char(kTreeKeyPrefix) + QString::fromStdString(keyText);
}

} // namespace

class TreeMirror : public ViewerFixture
{
protected:
    XMLDocument& doc() { return window->mXML; }
    // Element by path of 1-based child indexes from the root.
    XMLDocument element(std::initializer_list<int> path)
    {
        XMLDocument node = doc();
        for (int i : path)
            node = node.Children().Item(i);
        return node;
    }
    // The tree's keys (sorted) and its outline.
    std::pair<QStringList, QStringList> snapshot() const
    {
        QStringList keys = treeKeys();
        keys.sort();
        return {keys, treeOutline()};
    }
    // The same after a rebuild from the document.
    std::pair<QStringList, QStringList> rebuilt()
    {
        window->BuildTree();
        return snapshot();
    }
};

TEST_F(TreeMirror, RebuildOrdersTextChildTextUnderEachElement)
{
    openXml("order.xml", "<r>t0<a/>t1<b>x<c/>y</b>t2<d/>t3</r>");
    trigger("mnuRefreshTree");
    EXPECT_EQ(treeOutline(), QStringList({"r", "  abc...", "  a", "    abc...", "  abc...", "  b",
                                          "    abc...", "    c", "      abc...", "    abc...",
                                          "  abc...", "  d", "    abc...", "  abc..."}));
    const XMLDocument b = element({2});
    const std::vector<TreeRow> rows = treeRows();
    // Keys are "k" + the document's keys; every text segment is an image-"Text" node.
    const auto row = [&](const QString& key) {
        for (const TreeRow& r : rows)
            if (r.key == key)
                return r;
        return TreeRow{};
    };
    EXPECT_EQ(row(K(b.Key())), (TreeRow{K(b.Key()), "b", "Node", K(doc().Key())}));
    for (int i = 0; i <= 1; ++i)
        EXPECT_EQ(row(K(b.TextKey(i))), (TreeRow{K(b.TextKey(i)), "abc...", "Text", K(b.Key())}));
    EXPECT_EQ(rows.size(), 14u);
    EXPECT_TRUE(platform->messages.empty());
}

TEST_F(TreeMirror, LoadingFillsTheTreeThroughTheEventsInTheSameShape)
{
    openXml("same.xml", "<r>t0<a><b/></a>t1<c/></r>");
    const auto loaded = snapshot();
    EXPECT_EQ(loaded.second.size(), 11);
    EXPECT_EQ(rebuilt(), loaded);
}

TEST_F(TreeMirror, ElementWithoutContentShowsOneTextNode)
{
    openXml("lone.xml", "<lone/>");
    trigger("mnuRefreshTree");
    EXPECT_EQ(treeOutline(), QStringList({"lone", "  abc..."}));
}

TEST_F(TreeMirror, RefreshKeepsTheSelectedNodeAndThePanelsShowIt)
{
    openXml("sel.xml", "<r a=\"1\">hello<c/></r>");
    const std::vector<TreeRow> rows = treeRows();
    clickNode(rows[1].key); // the text "hello"
    ASSERT_EQ(window->txtText->toPlainText(), "hello");
    ASSERT_TRUE(window->txtText->isVisibleTo(window.get()));

    trigger("mnuRefreshTree");

    ASSERT_TRUE(window->TreeView1->SelectedItem());
    EXPECT_EQ(window->TreeView1->SelectedItem().Key(), rows[1].key);
    EXPECT_TRUE(window->txtText->isVisibleTo(window.get()));
    EXPECT_EQ(window->txtText->toPlainText(), "hello");
    EXPECT_FALSE(window->fraProperties->isVisibleTo(window.get()));
    EXPECT_FALSE(window->mBuilding);
    EXPECT_FALSE(window->mUpdating);
    EXPECT_TRUE(platform->messages.empty());
}

TEST_F(TreeMirror, NodeAddedPlacesByRelationshipOrAtTopLevel)
{
    const QString root = treeRows()[0].key;
    const std::string rootKey = root.mid(1).toStdString();
    // First, last, next and previous are siblings of the relative; child goes under it.
    window->mXML_NodeAdded(rootKey, xmlFirst, 900, "first");
    window->mXML_NodeAdded(rootKey, xmlChild, 901, "last");
    window->mXML_NodeAdded("", xmlChild, 902, "another root");
    window->mXML_NodeAdded("901", xmlPrevious, 903, "before last");
    EXPECT_EQ(treeOutline(), QStringList({"first", "XML Node", "  abc...", "  before last",
                                          "  last", "another root"}));
    const std::vector<TreeRow> rows = treeRows();
    EXPECT_EQ(rows[2], (TreeRow{"k900", "first", "Node", ""}));
    EXPECT_EQ(rows[3], (TreeRow{"k901", "last", "Node", root}));
    EXPECT_EQ(rows[4], (TreeRow{"k902", "another root", "Node", ""}));
    EXPECT_FALSE(window->mDirty);
    EXPECT_FALSE(window->TreeView1->SelectedItem());
}

TEST_F(TreeMirror, TextAddedShowsTheNameItIsGiven)
{
    const QString root = treeRows()[0].key;
    window->mXML_TextAdded(root.mid(1).toStdString(), xmlChild, -7, "a long text given as label");
    EXPECT_EQ(treeRows().back(), (TreeRow{"k-7", "a long text given as label", "Text", root}));
}

TEST_F(TreeMirror, AddsAreIgnoredWhileBuilding)
{
    const QStringList keys = treeKeys();
    window->mBuilding = true;
    window->mXML_NodeAdded("", 0, 500, "x");
    window->mXML_TextAdded(keys[0].mid(1).toStdString(), xmlChild, 501, "y");
    window->mXML_NodeRemoved(999);
    window->mBuilding = false;
    EXPECT_EQ(treeKeys(), keys);
}

TEST_F(TreeMirror, DuplicateKeyAndUnknownRelativeAreReported)
{
    const QStringList keys = treeKeys();
    window->mXML_NodeAdded("", 0, keys[1].mid(1).toInt(), "dup");
    window->mXML_TextAdded("12345", xmlChild, 777, "orphan");
    EXPECT_EQ(platform->messages.size(), 2u);
    for (const MessageBoxRequest& m : platform->messages) {
        EXPECT_EQ(m.buttons, MsgButtons::OK);
        EXPECT_FALSE(m.text.isEmpty());
    }
    EXPECT_EQ(treeKeys(), keys);
}

// A failing element is reported and skipped with its content; the walk goes on after it.
TEST_F(TreeMirror, RebuildSkipsOnlyTheFailingElement)
{
    openXml("skip.xml", "<r><a><b/></a><c/></r>");
    const XMLDocument a = element({1});
    const XMLDocument c = element({2});
    TreeNodes& nodes = window->TreeView1->Nodes();
    while (nodes.Count() != 0)
        nodes.Remove(nodes.Count());
    nodes.Add(K(a.Key()), "in the way", kImageNode, kImageNodeSelected);

    window->AddChildNodes(doc());

    EXPECT_EQ(platform->messages.size(), 1u);
    EXPECT_EQ(treeOutline(), QStringList({"in the way", "r", "  abc...", "  abc...", "  c",
                                          "    abc...", "  abc..."}));
    EXPECT_TRUE(nodes.Exists(K(c.Key())));
    EXPECT_FALSE(nodes.Exists(K(a.TextKey(0))));
}

TEST_F(TreeMirror, DeepDocumentRebuildsWithoutRecursion)
{
    constexpr int depth = 100000;
    QByteArray xml;
    xml.reserve(depth * 8);
    for (int i = 0; i < depth; ++i)
        xml += "<e>";
    for (int i = 0; i < depth; ++i)
        xml += "</e>";
    openXml("deep.xml", xml);
    ASSERT_TRUE(platform->messages.empty()) << messageTexts().join('\n').toStdString();
    trigger("mnuRefreshTree");
    // Every element has two text segments, the innermost one.
    EXPECT_EQ(window->TreeView1->Nodes().Count(), 3 * depth - 1);
    EXPECT_TRUE(platform->messages.empty());
}

TEST_F(TreeMirror, NodeRemovedSelectsParentAndRemovesSubtree)
{
    openXml("rm.xml", "<r>t0<a>in<b/></a>t1</r>");
    XMLDocument a = element({1});
    const QString aKey = K(a.Key());
    clickNode(K(a.TextKey(0)));
    doc().RemoveNode(a);

    EXPECT_FALSE(window->TreeView1->Nodes().Exists(aKey));
    EXPECT_TRUE(platform->messages.empty());
    const auto afterEvents = snapshot();
    EXPECT_EQ(afterEvents, rebuilt()) << "the events left the tree as a rebuild gives it";
}

TEST_F(TreeMirror, NodeRemovedMarksTheMovedSelection)
{
    openXml("mark.xml", "<r><a>x</a><b/></r>");
    const XMLDocument a = element({1});
    XMLDocument b = element({2});
    const QString bKey = K(b.Key());
    clickNode(K(a.TextKey(0)));
    doc().RemoveNode(b);
    // The selection moved from the text to its element, which is marked as selected.
    const TreeNode selected = window->TreeView1->SelectedItem();
    ASSERT_TRUE(selected);
    EXPECT_EQ(selected.Key(), K(a.Key()));
    EXPECT_EQ(selected.BackColor(), vbWindowBackground);
    EXPECT_EQ(window->TreeView1->Nodes().Item(K(a.TextKey(0))).BackColor(), vbInactiveTitleBar);
    EXPECT_FALSE(window->TreeView1->Nodes().Exists(bKey));
}

TEST_F(TreeMirror, NodeRemovedFallsBackToRebuildWithoutMessage)
{
    openXml("fb.xml", "<r><a/><b/></r>");
    XMLDocument a = element({1});
    const QString aKey = K(a.Key());
    clickNode(K(doc().Key())); // the root: no parent to move the selection to
    doc().RemoveNode(a);
    EXPECT_TRUE(platform->messages.empty()) << messageTexts().join('\n').toStdString();
    EXPECT_FALSE(window->TreeView1->Nodes().Exists(aKey));
    const auto afterEvents = snapshot();
    EXPECT_EQ(afterEvents, rebuilt());
    EXPECT_EQ(window->TreeView1->SelectedItem().Key(), K(doc().Key()));

    // A key the tree does not know: rebuilt as well, still without a message.
    window->mXML_NodeRemoved(31000);
    EXPECT_TRUE(platform->messages.empty());
    EXPECT_EQ(snapshot(), afterEvents);
}

TEST_F(TreeMirror, TextChangedRefreshesPanelOnlyForTheSelectedSegment)
{
    openXml("tc.xml", "<r>one<a/>two</r>");
    const XMLKey first = KeyFromText(doc().TextKey(0));
    const XMLKey second = KeyFromText(doc().TextKey(1));
    clickNode(K(doc().TextKey(0)));
    ASSERT_EQ(window->txtText->toPlainText(), "one");

    // Changed while the program itself is writing: ignored, so the box now differs from the
    // document. Any refresh of the panel from here on would show "typed ahead".
    window->mUpdating = true;
    doc().SetText(first, "typed ahead");
    window->mUpdating = false;
    ASSERT_EQ(window->txtText->toPlainText(), "one");

    // Another segment changed: the panel is neither refreshed nor loaded with that text.
    doc().SetText(second, "changed elsewhere");
    EXPECT_EQ(window->txtText->toPlainText(), "one");

    // The selected segment changed: the panel shows its new text.
    doc().SetText(first, "new text");
    EXPECT_EQ(window->txtText->toPlainText(), "new text");
    EXPECT_TRUE(window->txtText->isVisibleTo(window.get()));
    EXPECT_FALSE(window->mUpdating);
    EXPECT_FALSE(window->mDirty);
    EXPECT_TRUE(platform->messages.empty());

    // With an element selected, a segment's change leaves the property panel in place.
    clickNode(K(doc().Key()));
    doc().SetText(first, "once more");
    EXPECT_TRUE(window->fraProperties->isVisibleTo(window.get()));
    EXPECT_FALSE(window->txtText->isVisibleTo(window.get()));
}

TEST_F(TreeMirror, TextRemovedRemovesTheNodeUnlessUpdating)
{
    openXml("tr.xml", "<r>one<a/>two</r>");
    const QString first = K(doc().TextKey(0));
    window->mUpdating = true;
    window->mXML_TextRemoved(KeyFromText(doc().TextKey(0)));
    window->mUpdating = false;
    EXPECT_TRUE(window->TreeView1->Nodes().Exists(first));

    window->mXML_TextRemoved(KeyFromText(doc().TextKey(0)));
    EXPECT_FALSE(window->TreeView1->Nodes().Exists(first));
    EXPECT_TRUE(platform->messages.empty());

    window->mXML_TextRemoved(KeyFromText(doc().TextKey(0)));
    EXPECT_EQ(platform->messages.size(), 1u);
}

TEST_F(TreeMirror, ErrorEventShowsItsTextWithDefaultTitle)
{
    window->mXML_Error("The component says no.");
    ASSERT_EQ(platform->messages.size(), 1u);
    EXPECT_EQ(platform->messages[0].text, "The component says no.");
    EXPECT_EQ(platform->messages[0].buttons, MsgButtons::OK);
    EXPECT_EQ(platform->messages[0].title, App::Title());
}

// Undo of a Cut puts the tree's own nodes back, as they were shown: the same rows, keys and
// expanded parents, the tree equal to a fresh build; redo takes them out again. After a
// rebuild nothing is kept, and the document's events add the nodes anew.
TEST_F(TreeMirror, UndoneCutGivesBackTheSameNodesRowsAndExpansion)
{
    openXml("cut.xml", "<r>t0<a>x<b>y<c>z</c>w</b>v<d>u</d>s</a>t1<e/>t2</r>");
    TreeControl* tree = window->TreeView1;
    TreeNodes& nodes = tree->Nodes();
    const XMLDocument a = element({1});
    const QString aKey = K(a.Key());
    const QString bKey = K(a.Children().Item(1).Key());
    const QString dKey = K(a.Children().Item(2).Key());
    const auto index = [&](const QString& key) {
        return tree->treeModel()->indexOf(nodes.Item(key));
    };
    // The side tables agree with the nodes after each command (detach and reattach keep many).
    const auto command = [&](void (frmXMLViewer::*handler)()) {
        ((*window).*handler)();
        tree->treeModel()->checkInvariants();
    };
    tree->expand(index(aKey));
    tree->expand(index(bKey)); // c and d stay closed
    const auto shown = snapshot();
    const TreeNode b = nodes.Item(bKey);
    clickNode(bKey);

    command(&frmXMLViewer::mnuCut_Click); // b is selected: Cut takes b
    clickNode(aKey);
    command(&frmXMLViewer::mnuCut_Click);
    ASSERT_FALSE(nodes.Exists(aKey));
    EXPECT_EQ(tree->treeModel()->detachedCount(), 2);
    clickNode(K(doc().TextKey(0)));

    command(&frmXMLViewer::mnuUndo_Click);
    command(&frmXMLViewer::mnuUndo_Click);
    EXPECT_EQ(snapshot(), shown);
    EXPECT_EQ(nodes.Item(bKey), b) << "the nodes kept, not new ones";
    EXPECT_TRUE(tree->isExpanded(index(aKey)));
    EXPECT_TRUE(tree->isExpanded(index(bKey)));
    EXPECT_FALSE(tree->isExpanded(index(dKey)));
    EXPECT_EQ(tree->treeModel()->detachedCount(), 0);

    command(&frmXMLViewer::mnuRedo_Click);
    command(&frmXMLViewer::mnuRedo_Click);
    EXPECT_FALSE(nodes.Exists(aKey));
    const auto cut = snapshot();
    EXPECT_EQ(cut, rebuilt());
    EXPECT_EQ(tree->treeModel()->detachedCount(), 0) << "a rebuild keeps nothing";
    command(&frmXMLViewer::mnuUndo_Click);
    command(&frmXMLViewer::mnuUndo_Click);
    EXPECT_EQ(snapshot().first, shown.first);
    EXPECT_EQ(snapshot(), rebuilt());

    // A new edit after undoing the Cut: nothing to keep for it. An undone drop keeps the
    // imported element until a new edit drops the step that could bring it back.
    const QString part = writeFile("part.xml", "<p>1<q/>2</p>");
    doc().ImportFile(part.toStdString(), KeyFromText(doc().TextKey(1)));
    clickNode(K(doc().TextKey(0)));
    command(&frmXMLViewer::mnuUndo_Click);
    EXPECT_EQ(tree->treeModel()->detachedCount(), 1);
    doc().Properties().Add("n", "1");
    EXPECT_EQ(tree->treeModel()->detachedCount(), 0);
    EXPECT_EQ(snapshot(), rebuilt());
    EXPECT_TRUE(platform->messages.empty()) << messageTexts().join('\n').toStdString();
}

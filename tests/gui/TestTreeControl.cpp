// The tree control: node collection (placement, insertion order, removal, errors), the model
// seen by a checking tester, batches, selection, mouse and keyboard, label editing and focus.

#include "ImageList.h"
#include "SystemColors.h"
#include "TreeControl.h"
#include "TreeModel.h"

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QLineEdit>
#include <QPixmap>
#include <QScrollBar>
#include <QSet>
#include <QSignalSpy>
#include <QStyle>
#include <QStyleFactory>
#include <QStyledItemDelegate>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>

namespace {

const QString kNode = QStringLiteral("Node");
const QString kNodeSelected = QStringLiteral("NodeSelected");

// Reported as a failure of the running test: an exception must not cross Qt's signals.
void checkInvariants(const TreeModel& model)
{
    try {
        model.checkInvariants();
    } catch (const std::logic_error& broken) {
        ADD_FAILURE() << broken.what();
    }
}

QIcon Swatch(Qt::GlobalColor color)
{
    QPixmap pixmap(32, 32);
    pixmap.fill(color);
    return QIcon(pixmap);
}

class TreeFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        images.Add(kNode, Swatch(Qt::yellow));
        images.Add(kNodeSelected, Swatch(Qt::blue));
        host = std::make_unique<QWidget>();
        auto* layout = new QVBoxLayout(host.get());
        tree = new TreeControl(host.get());
        other = new QLineEdit(host.get());
        layout->addWidget(tree);
        layout->addWidget(other);
        host->resize(320, 480);
        tree->SetImageList(&images);
        watchModel();
    }

    // Checks the tree's model after every signal.
    void watchModel()
    {
        model = tree->treeModel();
        // Fatal: any inconsistency after any signal ends the run.
        tester = std::make_unique<QAbstractItemModelTester>(
            model, QAbstractItemModelTester::FailureReportingMode::Fatal);
        // What the tester cannot see: the side tables, after every change a view is told of
        // (while the tester runs: a test of many nodes stops both).
        const auto check = [this] {
            if (tester)
                checkInvariants(*model);
        };
        QObject::connect(model, &QAbstractItemModel::rowsInserted, check);
        QObject::connect(model, &QAbstractItemModel::rowsRemoved, check);
        QObject::connect(model, &QAbstractItemModel::modelReset, check);
    }

    // Puts replacement (a subclass that can switch to Qt's own drawing or layout) where the
    // tree was, empty, and watches its model instead.
    void swapInTree(TreeControl* replacement)
    {
        delete host->layout()->replaceWidget(tree, replacement);
        delete tree;
        tree = replacement;
        watchModel();
    }

    void TearDown() override
    {
        checkInvariants(*model);
        tester.reset();
        host.reset();
    }

    void showAndActivate()
    {
        host->show();
        host->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(host.get()));
    }

    TreeNodes& nodes() { return tree->Nodes(); }

    TreeNode add(const QString& key) { return nodes().Add(key, key, kNode, kNodeSelected); }
    TreeNode add(const QString& relative, int relationship, const QString& key)
    {
        return nodes().Add(relative, relationship, key, key, kNode, kNodeSelected);
    }

    // The keys under a node as the model shows them ("" for the top level).
    QStringList childKeys(const QString& parentKey = {}) const
    {
        const QModelIndex parent = parentKey.isEmpty()
                                       ? QModelIndex()
                                       : model->indexOf(tree->Nodes().Item(parentKey));
        QStringList keys;
        for (int row = 0; row < model->rowCount(parent); ++row)
            keys << model->nodeAt(model->index(row, 0, parent)).Key();
        return keys;
    }

    QStringList orderKeys()
    {
        QStringList keys;
        for (int i = 1; i <= nodes().Count(); ++i)
            keys << nodes().Item(i).Key();
        return keys;
    }

    QPoint centreOf(const QString& key) const
    {
        return tree->visualRect(model->indexOf(tree->Nodes().Item(key))).center();
    }

    // Root "r" with the children a, b, c; "b" has the child "b1".
    void addSample()
    {
        add("r");
        add("r", tvwChild, "a");
        add("r", tvwChild, "b");
        add("r", tvwChild, "c");
        add("b", tvwChild, "b1");
    }

    ImageList images;
    std::unique_ptr<QWidget> host;
    TreeControl* tree = nullptr; // Owned by host.
    QLineEdit* other = nullptr;  // Owned by host.
    TreeModel* model = nullptr;  // Owned by tree.
    std::unique_ptr<QAbstractItemModelTester> tester;
};

// --- Placement and order --------------------------------------------------------------------

struct Placement
{
    const char* name;
    const char* relative;
    int relationship;
    const char* parentOfNew; // "" for top level
    QStringList siblingsAfter;
};

class TreePlacement : public TreeFixture, public ::testing::WithParamInterface<Placement>
{};

TEST_P(TreePlacement, NewNodeGoesWhereTheRelationshipSays)
{
    addSample();
    const Placement& p = GetParam();
    QSignalSpy inserted(model, &QAbstractItemModel::rowsInserted);
    const TreeNode x = add(p.relative, p.relationship, "x");
    EXPECT_EQ(childKeys(p.parentOfNew), p.siblingsAfter);
    EXPECT_EQ(inserted.count(), 1);
    EXPECT_EQ(x.Parent() ? x.Parent().Key() : QString(), QString(p.parentOfNew));
    // Rows of every sibling agree with the model's parent() / index() round trip.
    const QModelIndex ix = model->indexOf(x);
    EXPECT_EQ(model->index(ix.row(), 0, model->parent(ix)), ix);
    // Insertion order is independent of placement.
    EXPECT_EQ(orderKeys(), (QStringList{"r", "a", "b", "c", "b1", "x"}));
}

INSTANTIATE_TEST_SUITE_P(
    Relationships, TreePlacement,
    ::testing::Values(Placement{"FirstAmongSiblings", "b", tvwFirst, "r", {"x", "a", "b", "c"}},
                      Placement{"LastAmongSiblings", "b", tvwLast, "r", {"a", "b", "c", "x"}},
                      Placement{"NextAfterMiddle", "b", tvwNext, "r", {"a", "b", "x", "c"}},
                      Placement{
                          "PreviousBeforeMiddle", "b", tvwPrevious, "r", {"a", "x", "b", "c"}},
                      Placement{"ChildAfterExistingChild", "b", tvwChild, "b", {"b1", "x"}},
                      Placement{"NextAfterLast", "c", tvwNext, "r", {"a", "b", "c", "x"}},
                      Placement{"PreviousBeforeFirst", "a", tvwPrevious, "r", {"x", "a", "b", "c"}},
                      Placement{"FirstAtTopLevel", "r", tvwFirst, "", {"x", "r"}},
                      Placement{"NextAtTopLevel", "r", tvwNext, "", {"r", "x"}}),
    [](const ::testing::TestParamInfo<Placement>& param) { return std::string(param.param.name); });

TEST_F(TreeFixture, ItemFollowsInsertionOrderAndRemovalTakesTheSubtree)
{
    addSample();
    add("a", tvwPrevious, "z"); // placed first, numbered last
    EXPECT_EQ(orderKeys(), (QStringList{"r", "a", "b", "c", "b1", "z"}));

    QSignalSpy removed(model, &QAbstractItemModel::rowsRemoved);
    nodes().Remove("b");
    EXPECT_EQ(removed.count(), 1);
    EXPECT_EQ(orderKeys(), (QStringList{"r", "a", "c", "z"}));
    EXPECT_FALSE(nodes().Exists("b1"));
    EXPECT_EQ(childKeys("r"), (QStringList{"z", "a", "c"}));

    nodes().Remove(2); // "a"
    EXPECT_EQ(orderKeys(), (QStringList{"r", "c", "z"}));
    add("r", tvwChild, "n");
    EXPECT_EQ(orderKeys(), (QStringList{"r", "c", "z", "n"}));
    EXPECT_EQ(childKeys("r"), (QStringList{"z", "c", "n"}));

    // Emptying from the last index down, as the window does.
    while (nodes().Count() != 0)
        nodes().Remove(nodes().Count());
    EXPECT_EQ(model->rowCount(), 0);
    EXPECT_FALSE(nodes().Exists("r"));
    add("r"); // a key is free again once its node is gone
    EXPECT_EQ(orderKeys(), QStringList{"r"});
}

TEST_F(TreeFixture, ManyHolesInTheOrderStillNumberTheLiveNodes)
{
    tester.reset(); // it walks the whole tree after every signal
    add("r");
    for (int i = 0; i < 20000; ++i)
        add("r", tvwChild, QString::number(i));
    // Remove every other node by key: leaves holes all over the order.
    for (int i = 0; i < 20000; i += 2)
        nodes().Remove(QString::number(i));
    ASSERT_EQ(nodes().Count(), 10001);
    EXPECT_EQ(nodes().Item(2).Key(), "1");
    EXPECT_EQ(nodes().Item(10001).Key(), "19999");
    EXPECT_EQ(nodes().Item(5001).Key(), "9999");
    for (int i = 20000; i < 30000; ++i) // appending compacts the order on the way
        add("r", tvwChild, QString::number(i));
    EXPECT_EQ(nodes().Item(10001).Key(), "19999");
    EXPECT_EQ(nodes().Item(10002).Key(), "20000");
    EXPECT_EQ(nodes().Item(nodes().Count()).Key(), "29999");
    EXPECT_EQ(model->rowCount(model->indexOf(nodes().Item("r"))), 20000);
}

// A parent whose children once came out of slot order keeps a map from slot to row: emptied
// while shown and appended to again, its new children are found in it.
TEST_F(TreeFixture, ParentOutOfOrderEmptiedAndFilledAgainFindsItsRows)
{
    add("r");
    add("r", tvwChild, "a");
    add("a", tvwPrevious, "b");
    EXPECT_EQ(childKeys("r"), (QStringList{"b", "a"}));
    nodes().Remove(QStringLiteral("a"));
    nodes().Remove(QStringLiteral("b"));
    add("r", tvwChild, "c");
    add("r", tvwChild, "d");
    EXPECT_EQ(model->indexOf(nodes().Item("d")).row(), 1);
    EXPECT_EQ(childKeys("r"), (QStringList{"c", "d"}));
}

// --- Errors ---------------------------------------------------------------------------------

TEST_F(TreeFixture, FailuresRaiseTreeErrorAndChangeNothing)
{
    addSample();
    const TreeNode a = nodes().Item("a");
    const auto expectError = [&](const char* what, const std::function<void()>& step,
                                 const char* mentions) {
        SCOPED_TRACE(what);
        try {
            step();
            ADD_FAILURE() << "no TreeError";
        } catch (const TreeError& error) {
            EXPECT_NE(QString::fromUtf8(error.what()).indexOf(mentions), -1) << error.what();
        }
        EXPECT_EQ(orderKeys(), (QStringList{"r", "a", "b", "c", "b1"}));
    };
    expectError(
        "duplicate key", [&] { add("r", tvwChild, "b"); }, "\"b\"");
    expectError(
        "duplicate top-level key", [&] { add("a"); }, "\"a\"");
    expectError(
        "unknown relative", [&] { add("nope", tvwChild, "n"); }, "\"nope\"");
    expectError(
        "bad relationship", [&] { add("a", 5, "n"); }, "5");
    expectError(
        "index 0", [&] { nodes().Item(0); }, "0");
    expectError(
        "index past the end", [&] { nodes().Item(6); }, "6");
    expectError(
        "remove index past the end", [&] { nodes().Remove(6); }, "6");
    expectError(
        "unknown key", [&] { nodes().Item("nope"); }, "nope");
    expectError(
        "remove unknown key", [&] { nodes().Remove("nope"); }, "nope");
    expectError(
        "empty handle", [&] { TreeNode().Key(); }, "empty");
    expectError(
        "empty handle selected", [&] { TreeNode().SetBackColor(vbInactiveTitleBar); }, "empty");

    // A handle to a removed node stays dead even when its slot is reused.
    nodes().Remove("a");
    add("r", tvwChild, "a");
    EXPECT_NE(nodes().Item("a"), a);
    for (const auto& step : std::vector<std::function<void()>>{
             [&] { a.Key(); }, [&] { a.Parent(); }, [&] { TreeNode(a).SetSelected(true); },
             [&] { tree->SetSelectedItem(a); }})
        EXPECT_THROW(step(), TreeError);
    EXPECT_FALSE(tree->SelectedItem());
}

// --- Batches --------------------------------------------------------------------------------

TEST_F(TreeFixture, BatchResetsOnceAndKeepsTheSelection)
{
    add("old");
    QSignalSpy aboutToReset(model, &QAbstractItemModel::modelAboutToBeReset);
    QSignalSpy reset(model, &QAbstractItemModel::modelReset);
    QSignalSpy inserted(model, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy changed(model, &QAbstractItemModel::dataChanged);
    {
        TreeBatch outer(tree);
        tree->BeginBatch(); // nests
        nodes().Remove(1);
        addSample();
        tree->EndBatch();
        nodes().Item("b1").SetSelected(true);
        EXPECT_EQ(tree->SelectedItem().Key(), "b1");
        nodes().Item("b1").SetBackColor(vbInactiveTitleBar);
        EXPECT_EQ(reset.count(), 0);
    }
    EXPECT_EQ(aboutToReset.count(), 1);
    EXPECT_EQ(reset.count(), 1);
    EXPECT_EQ(inserted.count(), 0);
    EXPECT_EQ(removed.count(), 0);
    EXPECT_EQ(changed.count(), 0);
    EXPECT_EQ(childKeys("r"), (QStringList{"a", "b", "c"}));
    // The view shows the selection made inside the batch.
    EXPECT_EQ(model->nodeAt(tree->currentIndex()).Key(), "b1");
    EXPECT_TRUE(tree->selectionModel()->isSelected(tree->currentIndex()));
    EXPECT_EQ(nodes().Item("b1").BackColor(), vbInactiveTitleBar);

    // Removing the selected subtree inside a batch leaves nothing selected, also in the view.
    {
        TreeBatch batch(tree);
        nodes().Remove("b");
        EXPECT_FALSE(tree->SelectedItem());
    }
    EXPECT_FALSE(tree->currentIndex().isValid());
    EXPECT_TRUE(tree->selectionModel()->selectedIndexes().isEmpty());
}

// The view may paint, and an open label editor may commit, while a batch rebuilds the tree
// underneath them (a message box shown during loading runs the event loop).
TEST_F(TreeFixture, ViewAndEditorStaySafeDuringABatch)
{
    addSample();
    tree->expandAll();
    showAndActivate();
    nodes().Item("a").SetSelected(true);
    int afterEdits = 0;
    QObject::connect(tree, &TreeControl::AfterLabelEdit, [&](bool&, QString&) { ++afterEdits; });
    tree->StartLabelEdit();
    auto* line = qobject_cast<QLineEdit*>(QApplication::focusWidget());
    ASSERT_NE(line, nullptr);
    line->setText("late");
    {
        TreeBatch batch(tree);
        while (nodes().Count() != 0)
            nodes().Remove(nodes().Count());
        tree->viewport()->repaint();
        add("r2");
        add("r2", tvwChild, "x"); // takes the slot "a" had
        for (int i = 0; i < 50; ++i)
            add("x", tvwChild, QString::number(i));
        tree->viewport()->repaint();
        other->setFocus(); // the editor loses the focus: it would commit now
        ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() == other; }));
        QCoreApplication::processEvents(); // what the focus change posted
    }
    tree->expandAll();
    tree->viewport()->repaint();
    EXPECT_EQ(afterEdits, 0);
    EXPECT_EQ(nodes().Item("x").Text(), "x");
    EXPECT_EQ(childKeys("r2"), QStringList{"x"});
    EXPECT_EQ(model->rowCount(model->indexOf(nodes().Item("x"))), 50);
}

// --- Display and selection ------------------------------------------------------------------

TEST_F(TreeFixture, DisplayShowsLabelPictureAndBackColour)
{
    addSample();
    const TreeNode b = nodes().Item("b");
    const QModelIndex ib = model->indexOf(b);
    EXPECT_EQ(model->data(ib, Qt::DisplayRole).toString(), "b");
    EXPECT_EQ(model->data(ib, Qt::EditRole).toString(), "b");
    const auto iconKey = [&] {
        return model->data(ib, Qt::DecorationRole).value<QIcon>().cacheKey();
    };
    EXPECT_EQ(iconKey(), images.Item(kNode).cacheKey());
    EXPECT_EQ(b.BackColor(), vbWindowBackground);
    EXPECT_EQ(model->data(ib, Qt::BackgroundRole).value<QBrush>().color(),
              ColorFromOle(vbWindowBackground));
    EXPECT_EQ(tree->iconSize(), QSize(32, 32));

    QSignalSpy changed(model, &QAbstractItemModel::dataChanged);
    TreeNode(b).SetSelected(true);
    EXPECT_EQ(iconKey(), images.Item(kNodeSelected).cacheKey());
    EXPECT_TRUE(b.Selected());
    EXPECT_GE(changed.count(), 1);
    TreeNode(b).SetBackColor(0x0000FF); // blue-green-red: red
    EXPECT_EQ(model->data(ib, Qt::BackgroundRole).value<QBrush>().color(), QColor(255, 0, 0));
    TreeNode(b).SetText("renamed");
    EXPECT_EQ(model->data(ib, Qt::DisplayRole).toString(), "renamed");

    tree->SetSelectedItem(nodes().Item("c"));
    EXPECT_EQ(iconKey(), images.Item(kNode).cacheKey());
    EXPECT_FALSE(b.Selected());
    TreeNode(nodes().Item("c")).SetSelected(false);
    EXPECT_FALSE(tree->SelectedItem());
    EXPECT_FALSE(tree->currentIndex().isValid());
}

TEST_F(TreeFixture, SelectionSurvivesOtherChangesAndGoesWithItsNode)
{
    addSample();
    nodes().Item("c").SetSelected(true);
    const auto viewSelection = [&] { return model->nodeAt(tree->currentIndex()); };
    nodes().Remove("a");
    add("b", tvwPrevious, "before");
    EXPECT_EQ(tree->SelectedItem().Key(), "c");
    EXPECT_EQ(viewSelection().Key(), "c");
    ASSERT_EQ(tree->selectionModel()->selectedIndexes().size(), 1);

    // The selected node goes: nothing is selected, the view does not pick a neighbour.
    nodes().Remove("c");
    EXPECT_FALSE(tree->SelectedItem());
    EXPECT_FALSE(viewSelection());
    EXPECT_TRUE(tree->selectionModel()->selectedIndexes().isEmpty());
    // Likewise when an ancestor of the selected node goes.
    nodes().Item("b1").SetSelected(true);
    nodes().Remove("r");
    EXPECT_FALSE(tree->SelectedItem());
    EXPECT_FALSE(viewSelection());
}

// A detached subtree goes back in one insertion with its nodes, keys and expansion, wherever
// the tree changed meanwhile; one that no longer fits (its key taken, its place gone) is let go.
TEST_F(TreeFixture, DetachedSubtreeComesBackWholeAndExpandedAsItWas)
{
    addSample();
    add("b1", tvwChild, "b11");
    add("b", tvwChild, "b2");
    add("b2", tvwChild, "b21");
    nodes().AddNumbered(0, tvwChild, 7, QStringLiteral("n7"), 0, 0); // a number-keyed node
    nodes().Add("k7", tvwChild, "k8", "n8", kNode, kNodeSelected);
    nodes().Add("b", tvwChild, "k9", "n9", kNode, kNodeSelected);
    showAndActivate();
    const auto expand = [&](const QString& key) {
        tree->expand(model->indexOf(nodes().Item(key)));
    };
    expand("r");
    expand("b");
    expand("b1"); // b2 stays closed
    TreeNode b1 = nodes().Item("b1");
    b1.SetSelected(true);
    const QStringList underB = childKeys("b");
    const int count = nodes().Count();

    QSignalSpy removed(model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy inserted(model, &QAbstractItemModel::rowsInserted);
    tree->DetachNode("b");
    EXPECT_EQ(removed.count(), 1);
    EXPECT_EQ(childKeys("r"), (QStringList{"a", "c"}));
    for (const char* gone : {"b", "b1", "b11", "b21", "k9"})
        EXPECT_FALSE(nodes().Exists(gone)) << gone;
    EXPECT_FALSE(tree->SelectedItem()) << "the selection went with its node";
    EXPECT_EQ(model->detachedCount(), 1);
    add("a", tvwNext, "new"); // the tree changes meanwhile

    ASSERT_TRUE(tree->ReattachNode("new", tvwNext, "b"));
    EXPECT_EQ(inserted.count(), 2) << "the new node and the subtree, one insertion each";
    EXPECT_EQ(childKeys("r"), (QStringList{"a", "new", "b", "c"}));
    EXPECT_EQ(childKeys("b"), underB);
    EXPECT_EQ(childKeys("b1"), QStringList{"b11"});
    EXPECT_EQ(nodes().Count(), count + 1);
    EXPECT_EQ(nodes().Item("b1"), b1) << "the same nodes, not new ones";
    EXPECT_EQ(nodes().Item("k9").Parent().Key(), "b");
    const auto expanded = [&](const QString& key) {
        return tree->isExpanded(model->indexOf(nodes().Item(key)));
    };
    EXPECT_TRUE(expanded("b"));
    EXPECT_TRUE(expanded("b1"));
    EXPECT_FALSE(expanded("b2"));
    EXPECT_EQ(model->detachedCount(), 0);
    EXPECT_FALSE(tree->ReattachNode("new", tvwNext, "b")) << "nothing is kept twice";

    // Its key taken by another node meanwhile: let go, and the tree is left as it is.
    tree->DetachNode("b2");
    add("c", tvwChild, "b21");
    EXPECT_FALSE(tree->ReattachNode("b1", tvwNext, "b2"));
    EXPECT_EQ(model->detachedCount(), 0);
    EXPECT_EQ(childKeys("b"), (QStringList{"b1", "k9"}));
    // Its place gone.
    tree->DetachNode("b1");
    nodes().Remove("k9");
    EXPECT_FALSE(tree->ReattachNode("k9", tvwNext, "b1"));
    EXPECT_EQ(model->detachedCount(), 0);
    // Released, and emptied with the tree.
    tree->DetachNode("a");
    tree->ReleaseNode("a");
    EXPECT_EQ(model->detachedCount(), 0);
    EXPECT_FALSE(tree->ReattachNode("new", tvwPrevious, "a"));
    tree->DetachNode("c");
    nodes().Clear();
    EXPECT_EQ(model->detachedCount(), 0);
    addSample();
    EXPECT_EQ(childKeys("r"), (QStringList{"a", "b", "c"}));
}

// A number key removed and added again (an undone Cut re-adds the text after the element) takes
// its old place among its siblings without upsetting the rows; a key of a kept subtree does not.
TEST_F(TreeFixture, NumberKeysAddedAgainKeepTheRowsRight)
{
    const auto key = [](int n) { return QStringLiteral("k%1").arg(n); };
    add(key(1));
    for (int i = 1; i <= 10; ++i) {
        add(key(1), tvwChild, key(2 * i));
        add(key(2 * i), tvwChild, key(2 * i + 1));
    }
    showAndActivate();
    tree->expand(model->indexOf(nodes().Item(key(1))));
    const QStringList all = childKeys(key(1));
    const int count = nodes().Count();
    const auto rowOf = [&](int n) { return model->indexOf(nodes().Item(key(n))).row(); };

    nodes().Remove(key(6));
    add(key(4), tvwNext, key(6));
    EXPECT_EQ(childKeys(key(1)), all);
    EXPECT_EQ(rowOf(6), 2);
    EXPECT_EQ(rowOf(8), 3);
    EXPECT_TRUE(childKeys(key(6)).isEmpty()) << "its old children stay removed";
    add(key(6), tvwChild, key(7));
    EXPECT_EQ(childKeys(key(6)), QStringList{key(7)});
    EXPECT_EQ(nodes().Count(), count);

    // Back elsewhere than in its old order: still right, wherever the rows are looked up.
    nodes().Remove(key(12));
    add(key(2), tvwPrevious, key(12));
    QStringList moved = all;
    moved.move(5, 0);
    EXPECT_EQ(childKeys(key(1)), moved);
    nodes().Remove(key(14));
    add(key(16), tvwNext, key(14));
    moved.move(6, 7);
    EXPECT_EQ(childKeys(key(1)), moved);
    for (int row = 0; row < moved.size(); ++row)
        EXPECT_EQ(model->indexOf(nodes().Item(moved[row])).row(), row) << row;

    // A key inside a kept subtree is a new node; the subtree then no longer fits.
    tree->DetachNode(key(18));
    add(key(2), tvwChild, key(19));
    EXPECT_EQ(nodes().Item(key(19)).Parent().Key(), key(2));
    EXPECT_FALSE(tree->ReattachNode(key(16), tvwNext, key(18)));
    EXPECT_FALSE(nodes().Exists(key(18)));
}

TEST_F(TreeFixture, EmptyTreeAndNoSelectionAreSafe)
{
    showAndActivate();
    EXPECT_FALSE(tree->SelectedItem());
    tree->SetSelectedItem(TreeNode());
    tree->StartLabelEdit();
    QSignalSpy clicks(tree, &TreeControl::Click);
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, QPoint(10, 10));
    QTest::mouseClick(tree->viewport(), Qt::RightButton, {}, QPoint(10, 10));
    QTest::keyClick(tree, Qt::Key_Down);
    QTest::keyClick(tree, Qt::Key_F2);
    EXPECT_EQ(clicks.count(), 0);
    TreeBatch batch(tree);
    EXPECT_EQ(nodes().Count(), 0);
}

// --- Mouse and keyboard ---------------------------------------------------------------------

TEST_F(TreeFixture, LeftClickAndKeysSelectWithClickProgrammaticSelectionDoesNot)
{
    addSample();
    tree->expandAll();
    showAndActivate();
    QSignalSpy clicks(tree, &TreeControl::Click);
    QSignalSpy mouseUp(tree, &TreeControl::MouseUp);
    TreeNode selectedAtClick;
    QObject::connect(tree, &TreeControl::Click, [&] { selectedAtClick = tree->SelectedItem(); });

    tree->SetSelectedItem(nodes().Item("a"));
    nodes().Item("c").SetSelected(true);
    EXPECT_EQ(clicks.count(), 0);

    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, centreOf("b"));
    EXPECT_EQ(clicks.count(), 1);
    EXPECT_EQ(selectedAtClick.Key(), "b");
    ASSERT_EQ(mouseUp.count(), 1);
    EXPECT_EQ(mouseUp.at(0).at(0).toInt(), 1);

    QTest::keyClick(tree, Qt::Key_Down);
    EXPECT_EQ(clicks.count(), 2);
    EXPECT_EQ(selectedAtClick.Key(), "b1");
    QTest::keyClick(tree, Qt::Key_Home);
    EXPECT_EQ(tree->SelectedItem().Key(), "r");
    QTest::keyClick(tree, Qt::Key_End);
    EXPECT_EQ(tree->SelectedItem().Key(), "c");
    EXPECT_EQ(clicks.count(), 4);
    QTest::keyClick(tree, Qt::Key_End); // already there: no change, no Click
    EXPECT_EQ(clicks.count(), 4);
}

TEST_F(TreeFixture, RightPressKeepsTheSelectionAndReportsMouseUp)
{
    addSample();
    tree->expandAll();
    showAndActivate();
    nodes().Item("a").SetSelected(true);
    QSignalSpy clicks(tree, &TreeControl::Click);
    QSignalSpy mouseUp(tree, &TreeControl::MouseUp);

    const QPoint atC = centreOf("c");
    QTest::mouseClick(tree->viewport(), Qt::RightButton, Qt::ShiftModifier | Qt::ControlModifier,
                      atC);
    EXPECT_EQ(tree->SelectedItem().Key(), "a");
    EXPECT_EQ(model->nodeAt(tree->currentIndex()).Key(), "a");
    EXPECT_EQ(clicks.count(), 0);
    ASSERT_EQ(mouseUp.count(), 1);
    EXPECT_EQ(mouseUp.at(0), (QList<QVariant>{2, 3, atC.x(), atC.y()}));

    QTest::mouseDClick(tree->viewport(), Qt::RightButton, {}, centreOf("b"));
    EXPECT_EQ(tree->SelectedItem().Key(), "a");
    // A right double click does not fold the node either.
    EXPECT_TRUE(tree->isExpanded(model->indexOf(nodes().Item("b"))));

    QTest::mouseClick(tree->viewport(), Qt::MiddleButton, Qt::AltModifier, atC);
    EXPECT_EQ(tree->SelectedItem().Key(), "a");
    EXPECT_EQ(mouseUp.last().at(0).toInt(), 4);
    EXPECT_EQ(mouseUp.last().at(1).toInt(), 4);

    // A right click after a left click on the same node is no slow second click: no editing.
    int asked = 0;
    QObject::connect(tree, &TreeControl::BeforeLabelEdit, [&](bool&) { ++asked; });
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, centreOf("b"));
    QTest::mouseClick(tree->viewport(), Qt::RightButton, {}, centreOf("b"));
    QTest::mouseClick(tree->viewport(), Qt::RightButton, {}, centreOf("b"));
    // Qt's timer for a slow second click, started by the clicks above, runs out before a timer
    // of the same interval and kind started now.
    bool pastSecondClick = false;
    QTimer::singleShot(QApplication::doubleClickInterval(), Qt::CoarseTimer, tree,
                       [&] { pastSecondClick = true; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return pastSecondClick; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(tree->SelectedItem().Key(), "b");
}

// --- Label editing --------------------------------------------------------------------------

class TreeLabelEdit : public TreeFixture
{
protected:
    void SetUp() override
    {
        TreeFixture::SetUp();
        addSample();
        showAndActivate();
        nodes().Item("a").SetSelected(true);
    }

    QLineEdit* editor() const
    {
        QWidget* focus = QApplication::focusWidget();
        auto* line = qobject_cast<QLineEdit*>(focus);
        return line != nullptr && tree->isAncestorOf(line) ? line : nullptr;
    }

    // Opens the editor, types text and presses Enter.
    void editTo(const QString& text)
    {
        tree->StartLabelEdit();
        QLineEdit* line = editor();
        ASSERT_NE(line, nullptr);
        EXPECT_EQ(line->text(), "a");
        line->selectAll();
        QTest::keyClicks(line, text);
        QTest::keyClick(line, Qt::Key_Return);
        EXPECT_TRUE(QTest::qWaitFor([&] { return editor() == nullptr; }));
    }
};

TEST_F(TreeLabelEdit, BeforeLabelEditCanRefuse)
{
    int asked = 0;
    QObject::connect(tree, &TreeControl::BeforeLabelEdit, [&](bool& cancel) {
        ++asked;
        cancel = true;
    });
    tree->StartLabelEdit();
    QTest::keyClick(tree, Qt::Key_F2);
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(editor(), nullptr);
    EXPECT_EQ(tree->findChild<QLineEdit*>(), nullptr);
}

TEST_F(TreeLabelEdit, CommittedLabelPassesThroughAfterLabelEdit)
{
    QStringList seen;
    QObject::connect(tree, &TreeControl::AfterLabelEdit, [&](bool&, QString& text) {
        seen << text;
        text += "!";
    });
    editTo("renamed");
    EXPECT_EQ(seen, QStringList{"renamed"});
    EXPECT_EQ(nodes().Item("a").Text(), "renamed!");
}

TEST_F(TreeLabelEdit, AfterLabelEditCancelOrExceptionKeepsTheOldLabel)
{
    bool throwIt = false;
    QObject::connect(tree, &TreeControl::AfterLabelEdit, [&](bool& cancel, QString&) {
        if (throwIt)
            throw std::runtime_error("the document refused the name");
        cancel = true;
    });
    editTo("refused");
    EXPECT_EQ(nodes().Item("a").Text(), "a");
    throwIt = true;
    editTo("thrown");
    EXPECT_EQ(nodes().Item("a").Text(), "a");
    EXPECT_EQ(model->data(model->indexOf(nodes().Item("a"))).toString(), "a");
}

TEST_F(TreeLabelEdit, SlowSecondClickOpensTheEditorOnce)
{
    int asked = 0;
    QObject::connect(tree, &TreeControl::BeforeLabelEdit, [&](bool&) { ++asked; });
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, centreOf("a"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return editor() != nullptr; }));
    EXPECT_EQ(asked, 1);
    QTest::keyClick(editor(), Qt::Key_Escape);
    EXPECT_EQ(nodes().Item("a").Text(), "a");
}

TEST_F(TreeLabelEdit, HandlerRemovingTheNodeWhileEditingIsSafe)
{
    QObject::connect(tree, &TreeControl::AfterLabelEdit,
                     [&](bool&, QString&) { nodes().Remove("a"); });
    editTo("gone");
    EXPECT_FALSE(nodes().Exists("a"));
    EXPECT_FALSE(tree->SelectedItem());
}

// --- Focus ----------------------------------------------------------------------------------

TEST_F(TreeFixture, FocusEventsIgnoreTheOwnLabelEditor)
{
    addSample();
    showAndActivate();
    nodes().Item("a").SetSelected(true);
    other->setFocus();
    QSignalSpy got(tree, &TreeControl::GotFocus);
    QSignalSpy lost(tree, &TreeControl::LostFocus);

    tree->setFocus();
    EXPECT_EQ(got.count(), 1);
    other->setFocus();
    EXPECT_EQ(lost.count(), 1);
    tree->setFocus();
    EXPECT_EQ(got.count(), 2);

    tree->StartLabelEdit();
    ASSERT_NE(qobject_cast<QLineEdit*>(QApplication::focusWidget()), nullptr);
    EXPECT_EQ(lost.count(), 1);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    EXPECT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() == tree; }));
    EXPECT_EQ(got.count(), 2);

    // Leaving from the editor straight to another control is a loss of focus.
    tree->StartLabelEdit();
    other->setFocus();
    EXPECT_EQ(lost.count(), 2);
}

// With the keyboard focus the tree draws a frame in the highlight colour along its edges; without
// it, none. No node is selected, so nothing else on the picture depends on the focus.
TEST_F(TreeFixture, KeyboardFocusShowsAFrame)
{
    addSample();
    showAndActivate();
    const QColor highlight = tree->palette().color(QPalette::Active, QPalette::Highlight);
    const auto edgeColours = [&] {
        const QImage picture = tree->viewport()->grab().toImage();
        const QPoint inside(picture.width() / 2, picture.height() - 1);
        return std::pair(picture.pixelColor(0, 0), picture.pixelColor(inside));
    };
    other->setFocus();
    QApplication::processEvents();
    const auto unfocused = edgeColours();
    EXPECT_NE(unfocused.first, highlight);
    EXPECT_NE(unfocused.second, highlight);

    tree->setFocus(Qt::TabFocusReason);
    QApplication::processEvents();
    ASSERT_TRUE(tree->hasFocus());
    const auto focused = edgeColours();
    EXPECT_EQ(focused.first, highlight);
    EXPECT_EQ(focused.second, highlight);
}

// Labels wider than the pane, by their length or their depth, scroll sideways; labels that fit
// need no scroll bar.
TEST_F(TreeFixture, WideLabelsScrollSideways)
{
    showAndActivate();
    add("r");
    QApplication::processEvents();
    EXPECT_EQ(tree->horizontalScrollBar()->maximum(), 0);

    struct Case
    {
        const char* name;
        std::function<TreeNode()> arrange; // returns the node to show
    };
    const Case cases[] = {
        {"long label",
         [&] {
             return nodes().Add("r", tvwChild, "long", QString(200, QLatin1Char('w')), kNode,
                                kNodeSelected);
         }},
        {"deep level",
         [&] {
             QString parent = "r";
             for (int i = 0; i < 40; ++i) {
                 const QString key = QStringLiteral("d%1").arg(i);
                 add(parent, tvwChild, key);
                 parent = key;
             }
             return nodes().Item(parent);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        while (nodes().Count() > 1)
            nodes().Remove(nodes().Count());
        QApplication::processEvents();
        const TreeNode shown = c.arrange();
        tree->scrollTo(model->indexOf(shown)); // expands its ancestors
        ASSERT_TRUE(QTest::qWaitFor([&] {
            return tree->horizontalScrollBar()->maximum() > 0
                   && tree->horizontalScrollBar()->isVisible();
        }));
        // Scrolled to the far right, the end of the label is in view.
        tree->horizontalScrollBar()->setValue(tree->horizontalScrollBar()->maximum());
        const QRect label = tree->visualRect(model->indexOf(shown));
        EXPECT_LE(label.right(), tree->viewport()->width() + 1);
    }
}

// The rows the control remembers to find a row's place quickly must never show a stale one:
// after every kind of change, its answer is Qt's own.
TEST_F(TreeFixture, RowPlacesAgreeWithTheViewAfterEveryChange)
{
    showAndActivate();
    add("r");
    for (int i = 0; i < 60; ++i) {
        add("r", tvwChild, QStringLiteral("c%1").arg(i));
        add(QStringLiteral("c%1").arg(i), tvwChild, QStringLiteral("g%1").arg(i));
    }
    // Asked last each time, so that the next step starts with their rows remembered.
    // The top row first: a step that changes the rows' height leaves it where it was.
    QStringList remembered{"y", "c30", "g2", "c59", "g59"};
    const auto agree = [&](const char* step) {
        SCOPED_TRACE(step);
        QApplication::processEvents();
        QList<TreeNode> asked;
        for (const QString& key : remembered)
            if (nodes().Exists(key))
                asked << nodes().Item(key);
        for (int i = 1; i <= nodes().Count(); ++i)
            asked << nodes().Item(i);
        const TreeNode top = model->nodeAt(tree->indexAt(QPoint(1, 1)));
        remembered.first() = top ? top.Key() : QStringLiteral("y");
        for (const QString& key : remembered)
            if (nodes().Exists(key))
                asked << nodes().Item(key);
        for (const TreeNode& node : asked) {
            const QModelIndex index = model->indexOf(node);
            ASSERT_EQ(tree->visualRect(index), tree->QTreeView::visualRect(index))
                << node.Key().toStdString();
        }
    };
    const std::pair<const char*, std::function<void()>> steps[] = {
        {"root expanded", [&] { tree->expand(model->indexOf(nodes().Item("r"))); }},
        {"bottom row shown", [&] { tree->scrollTo(model->indexOf(nodes().Item("g59"))); }},
        {"top again", [&] { tree->scrollTo(model->indexOf(nodes().Item("c0"))); }},
        {"rows above expanded", [&] { tree->expand(model->indexOf(nodes().Item("c1"))); }},
        {"a node removed", [&] { nodes().Remove(QStringLiteral("c0")); }},
        {"collapsed", [&] { tree->collapse(model->indexOf(nodes().Item("c1"))); }},
        {"node added in the middle", [&] { add("c5", tvwNext, "after5"); }},
        {"scrolled by the bar", [&] { tree->verticalScrollBar()->setValue(20); }},
        {"taller rows",
         [&] {
             QFont larger = tree->font();
             larger.setPixelSize(60);
             tree->setFont(larger);
         }},
        {"emptied and refilled",
         [&] {
             nodes().Clear();
             add("r");
             add("r", tvwChild, "x");
             add("x", tvwChild, "y");
             tree->expandAll();
         }},
    };
    for (const auto& [name, step] : steps) {
        step();
        agree(name);
    }
}

// A parent with thousands of children, a few of them expanded: each row's place is found from
// the model's row numbers, not by Qt's search through the shown rows. Every row of a table
// (before, among and after expanded siblings, grandchildren, both ends) is where Qt puts it,
// scrolled to the top, the middle and the bottom; and the keys that move through the rows land
// where a plain QTreeView over the same model lands.
TEST_F(TreeFixture, RowsOfALargeParentAreWhereQtPutsThem)
{
    showAndActivate();
    {
        TreeBatch batch(tree);
        add("r");
        constexpr int kChildren = 3000;
        for (int i = 0; i < kChildren; ++i)
            add("r", tvwChild, QStringLiteral("c%1").arg(i));
        for (const int i : {5, 6, 1500, 2998})
            for (int j = 0; j < 3; ++j)
                add(QStringLiteral("c%1").arg(i), tvwChild, QStringLiteral("g%1_%2").arg(i).arg(j));
    }
    const auto indexOf = [&](const char* key) { return model->indexOf(nodes().Item(key)); };
    tree->expand(indexOf("r"));
    for (const char* key : {"c5", "c1500", "c2998"})
        tree->expand(indexOf(key));
    QApplication::processEvents();

    const char* const table[] = {"r",       "c0",    "c4",    "c5",      "g5_0",
                                 "g5_2",    "c6",    "c7",    "c1499",   "c1500",
                                 "g1500_1", "c1501", "c2997", "g2998_2", "c2999"};
    QScrollBar* bar = tree->verticalScrollBar();
    for (const int value : {0, bar->maximum() / 2, bar->maximum()}) {
        bar->setValue(value);
        QApplication::processEvents();
        for (const char* key : table) {
            const QModelIndex index = indexOf(key);
            ASSERT_EQ(tree->visualRect(index), tree->QTreeView::visualRect(index))
                << key << " scrolled to " << value;
        }
    }

    QTreeView plain;
    plain.setHeaderHidden(true);
    plain.setUniformRowHeights(true);
    plain.setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
    plain.setIconSize(tree->iconSize());
    plain.setFont(tree->font());
    plain.setItemDelegate(tree->itemDelegate());
    plain.setModel(model);
    plain.resize(tree->size());
    plain.show();
    for (const char* key : {"r", "c5", "c1500", "c2998"})
        plain.expand(indexOf(key));
    QApplication::processEvents();
    ASSERT_EQ(plain.viewport()->height(), tree->viewport()->height());
    ASSERT_EQ(plain.QTreeView::visualRect(indexOf("c0")).height(),
              tree->QTreeView::visualRect(indexOf("c0")).height());
    tree->setFocus();
    tree->SetSelectedItem(nodes().Item("c0"));
    const Qt::Key keys[] = {Qt::Key_End,  Qt::Key_Up,       Qt::Key_PageUp,   Qt::Key_PageUp,
                            Qt::Key_Home, Qt::Key_Down,     Qt::Key_PageDown, Qt::Key_PageDown,
                            Qt::Key_Down, Qt::Key_End,      Qt::Key_Down,     Qt::Key_Home,
                            Qt::Key_Up,   Qt::Key_PageDown, Qt::Key_PageUp};
    for (const Qt::Key key : keys) {
        // A page is a viewport's height from the current row's place, as Qt finds the row.
        const QRect from = tree->QTreeView::visualRect(tree->currentIndex());
        const int x = from.left() + 4;
        QModelIndex expected;
        if (key == Qt::Key_PageDown) {
            expected = tree->indexAt(QPoint(x, from.top() + tree->viewport()->height()));
            if (!expected.isValid())
                expected = indexOf("c2999");
        } else if (key == Qt::Key_PageUp) {
            expected = tree->indexAt(QPoint(x, from.top() - tree->viewport()->height()));
            if (!expected.isValid())
                expected = indexOf("r");
        } else {
            plain.setCurrentIndex(tree->currentIndex());
            QTest::keyClick(&plain, key);
            expected = plain.currentIndex();
        }
        QTest::keyClick(tree, key);
        ASSERT_EQ(model->nodeAt(tree->currentIndex()).Key(), model->nodeAt(expected).Key())
            << QKeySequence(key).toString().toStdString();
        ASSERT_EQ(tree->SelectedItem().Key(), model->nodeAt(expected).Key());
    }
    plain.setItemDelegate(nullptr);
}

// A row deeper than the pane is wide: selecting it (or clicking it once scrolled to) keeps its
// label in view instead of jumping to the column's left edge.
TEST_F(TreeFixture, DeepRowStaysInViewSideways)
{
    showAndActivate();
    add("r");
    QString parent = "r";
    for (int i = 0; i < 60; ++i) {
        const QString key = QStringLiteral("d%1").arg(i);
        add(parent, tvwChild, key);
        parent = key;
    }
    const QModelIndex deepest = model->indexOf(nodes().Item(parent));
    const auto labelShown = [&] {
        const QRect label = tree->visualRect(deepest);
        return label.left() >= 0 && label.left() < tree->viewport()->width() - 8;
    };
    tree->SetSelectedItem(nodes().Item(parent));
    QApplication::processEvents();
    EXPECT_TRUE(labelShown()) << tree->visualRect(deepest).left();

    tree->SetSelectedItem(nodes().Item("r"));
    QApplication::processEvents();
    EXPECT_EQ(tree->horizontalScrollBar()->value(), 0);
    tree->verticalScrollBar()->setValue(tree->verticalScrollBar()->maximum());
    QScrollBar* sideways = tree->horizontalScrollBar();
    sideways->setValue(sideways->value() + tree->visualRect(deepest).left() - 4);
    ASSERT_TRUE(labelShown());
    const int before = sideways->value();
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {},
                      tree->visualRect(deepest).topLeft() + QPoint(4, 4));
    EXPECT_EQ(tree->SelectedItem(), nodes().Item(parent));
    EXPECT_EQ(sideways->value(), before);
    EXPECT_TRUE(labelShown());
}

// The control draws only the indentation columns that meet the pane; each of them must come out
// as Qt's own drawing of every column would paint it: lines of ancestors with later siblings,
// marks of open and closed parents, the selected row, scrolled sideways to either end and the
// middle, right to left too, and with the top level undecorated.
TEST_F(TreeFixture, BranchesInThePaneAreDrawnAsQtDrawsThem)
{
    class BranchTree : public TreeControl
    {
    public:
        bool qtOwn = false;

    protected:
        void drawBranches(QPainter* painter, const QRect& rect,
                          const QModelIndex& index) const override
        {
            if (qtOwn)
                QTreeView::drawBranches(painter, rect, index);
            else
                TreeControl::drawBranches(painter, rect, index);
        }
    };
    auto* branches = new BranchTree;
    swapInTree(branches);
    tree->SetImageList(&images);
    showAndActivate();
    {
        // A chain 40 deep; every third level has a later sibling, every fifth a closed child.
        TreeBatch batch(tree);
        add("r");
        add("r2");
        QString parent = "r";
        for (int i = 0; i < 40; ++i) {
            const QString key = QStringLiteral("d%1").arg(i);
            add(parent, tvwChild, key);
            if (i % 3 == 0)
                add(parent, tvwChild, QStringLiteral("s%1").arg(i));
            if (i % 5 == 0)
                add(key, tvwChild, QStringLiteral("c%1").arg(i));
            parent = key;
        }
        add(parent, tvwChild, "leaf");
    }
    tree->SetSelectedItem(nodes().Item("leaf"));
    tree->setFocus();
    QApplication::processEvents();
    QScrollBar* sideways = tree->horizontalScrollBar();
    ASSERT_GT(sideways->maximum(), tree->viewport()->width()); // deeper than the pane is wide

    // Fusion draws only the marks of parents; Windows draws the lines as well.
    QStyle* windows = QStyleFactory::create(QStringLiteral("Windows"));
    ASSERT_NE(windows, nullptr);
    windows->setParent(tree);
    for (QStyle* style : {tree->style(), windows}) {
        for (const Qt::LayoutDirection direction : {Qt::LeftToRight, Qt::RightToLeft}) {
            for (const bool decorated : {true, false}) {
                tree->setStyle(style);
                tree->setLayoutDirection(direction);
                tree->setRootIsDecorated(decorated);
                QApplication::processEvents();
                for (const int value : {0, sideways->maximum() / 2, sideways->maximum()}) {
                    sideways->setValue(value);
                    QApplication::processEvents();
                    branches->qtOwn = true;
                    const QImage qt = tree->viewport()->grab().toImage();
                    branches->qtOwn = false;
                    const QImage ours = tree->viewport()->grab().toImage();
                    ASSERT_FALSE(qt.isNull());
                    EXPECT_TRUE(ours == qt)
                        << style->name().toStdString() << ", "
                        << (direction == Qt::LeftToRight ? "left to right" : "right to left")
                        << (decorated ? ", top level decorated" : "") << ", scrolled to " << value;
                }
            }
        }
    }
    tree->setStyle(nullptr);
}

// The control lists the shown rows itself, in one pass: the list must be the one Qt's own layout
// makes, flags included (an expanded leaf, expanded parents under a closed one, later siblings,
// a chain deeper than a screen), and Qt's own collapsing and expanding of single rows must go on
// from it as from its own. Rows, their places and levels, the scroll range and the painted
// branches (by Qt's drawing, which reads each row's flags) are compared.
TEST_F(TreeFixture, ShownRowsAreListedAsQtListsThem)
{
    class LayoutTree : public TreeControl
    {
    public:
        bool qtOwn = false;
        void doItemsLayout() override
        {
            if (qtOwn)
                QTreeView::doItemsLayout();
            else
                TreeControl::doItemsLayout();
        }

    protected:
        void drawBranches(QPainter* painter, const QRect& rect,
                          const QModelIndex& index) const override
        {
            QTreeView::drawBranches(painter, rect, index);
        }
    };
    auto* layoutTree = new LayoutTree;
    swapInTree(layoutTree);
    QStyle* windows = QStyleFactory::create(QStringLiteral("Windows"));
    ASSERT_NE(windows, nullptr);
    windows->setParent(tree);
    tree->setStyle(windows);
    showAndActivate();
    {
        TreeBatch batch(tree);
        add("a");
        for (int i = 0; i < 6; ++i) {
            add("a", tvwChild, QStringLiteral("a%1").arg(i));
            for (int j = 0; j < 3; ++j)
                add(QStringLiteral("a%1").arg(i), tvwChild, QStringLiteral("a%1.%2").arg(i).arg(j));
        }
        add("b");
        QString parent = "b";
        for (int i = 0; i < 150; ++i) {
            const QString key = QStringLiteral("d%1").arg(i);
            add(parent, tvwChild, key);
            if (i % 7 == 0)
                add(parent, tvwChild, QStringLiteral("s%1").arg(i));
            parent = key;
        }
        add("c");
        add("c", tvwChild, "c0");
    }
    const auto indexOf = [&](const QString& key) { return model->indexOf(nodes().Item(key)); };
    for (const char* key : {"a", "a1", "a1.2", "a4", "b", "c0"})
        tree->expand(indexOf(key)); // a1.2 and c0 have no children; c0 is under closed c
    tree->expand(indexOf("a3.0"));  // under a3, which is closed
    for (int i = 0; i < 150; ++i)
        tree->expand(indexOf(QStringLiteral("d%1").arg(i)));

    // The rows as Qt's own reads them from the list, and the pane painted at the top, the middle
    // and the bottom.
    const auto snapshot = [&] {
        QStringList rows;
        for (QModelIndex at = model->index(0, 0); at.isValid(); at = tree->indexBelow(at)) {
            const QRect place = tree->QTreeView::visualRect(at);
            rows << QStringLiteral("%1 %2,%3 %4")
                        .arg(model->nodeAt(at).Key())
                        .arg(place.x())
                        .arg(place.y())
                        .arg(tree->isExpanded(at));
        }
        QScrollBar* bar = tree->verticalScrollBar();
        rows << QStringLiteral("range %1").arg(bar->maximum());
        QList<QImage> painted;
        for (const int value : {0, bar->maximum() / 2, bar->maximum()}) {
            bar->setValue(value);
            QApplication::processEvents();
            painted << tree->viewport()->grab().toImage();
        }
        bar->setValue(0);
        return std::make_pair(rows.join('\n').toStdString(), painted);
    };
    const auto layOut = [&](bool qtOwn) {
        layoutTree->qtOwn = qtOwn;
        tree->doItemsLayout();
        layoutTree->qtOwn = false;
    };
    // A key pressed on the row of key (selected, so scrolled to), which stays the current one.
    const auto press = [&](const QString& key, Qt::Key pressed) {
        tree->setFocus();
        tree->SetSelectedItem(nodes().Item(key));
        QTest::keyClick(tree, pressed);
        EXPECT_EQ(tree->currentIndex(), indexOf(key))
            << QKeySequence(pressed).toString().toStdString();
        tree->verticalScrollBar()->setValue(0); // as the snapshots leave it
    };
    // A left click in the indentation column just before the label of key (scrolled into view).
    const auto clickMark = [&](const QString& key, bool expands) {
        tree->scrollTo(indexOf(key));
        const QRect label = tree->visualRect(indexOf(key));
        const QPoint at(label.left() - tree->indentation() / 2, label.center().y());
        ASSERT_TRUE(tree->viewport()->rect().contains(at));
        QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, at);
        EXPECT_EQ(tree->isExpanded(indexOf(key)), expands);
        tree->verticalScrollBar()->setValue(0);
    };
    // Each step is done on rows of ours; then the rows are listed anew by ours and by Qt's.
    const std::tuple<const char*, std::function<void()>, std::function<void()>> steps[] = {
        {"as laid out", [] {}, [] {}},
        {"a middle row collapsed", [&] { tree->collapse(indexOf("a1")); },
         [&] { tree->expand(indexOf("a1")); }},
        {"a closed row expanded", [&] { tree->expand(indexOf("a3")); },
         [&] { tree->collapse(indexOf("a3")); }},
        {"the chain collapsed halfway", [&] { tree->collapse(indexOf("d70")); },
         [&] { tree->expand(indexOf("d70")); }},
        {"the chain's top collapsed", [&] { tree->collapse(indexOf("b")); },
         [&] { tree->expand(indexOf("b")); }},
        {"an expanded leaf's parent expanded", [&] { tree->expand(indexOf("c")); },
         [&] { tree->collapse(indexOf("c")); }},
        // The keys lay the rows out anew (the row's children read from the model's own list).
        {"a closed row expanded by Right", [&] { press("a3", Qt::Key_Right); },
         [&] { tree->collapse(indexOf("a3")); }},
        {"an expanded row collapsed by Left", [&] { press("a1", Qt::Key_Left); },
         [&] { tree->expand(indexOf("a1")); }},
        {"the top row with rows open below collapsed by -", [&] { press("a", Qt::Key_Minus); },
         [&] { tree->expand(indexOf("a")); }},
        {"a closed row expanded by +", [&] { press("a5", Qt::Key_Plus); },
         [&] { tree->collapse(indexOf("a5")); }},
        {"the chain's middle collapsed by -", [&] { press("d70", Qt::Key_Minus); },
         [&] { tree->expand(indexOf("d70")); }},
        {"a closed row expanded by a click on its mark", [&] { clickMark("a3", true); },
         [&] { tree->collapse(indexOf("a3")); }},
        {"an expanded row collapsed by a click on its mark", [&] { clickMark("d40", false); },
         [&] { tree->expand(indexOf("d40")); }},
        {"+ on a leaf and - on a closed row",
         [&] {
             press("a1.2", Qt::Key_Plus);
             press("a2", Qt::Key_Minus);
         },
         [] {}},
    };
    for (const auto& [name, step, undo] : steps) {
        SCOPED_TRACE(name);
        layOut(false);
        step();
        QApplication::processEvents();
        const auto stepped = snapshot();
        layOut(false);
        const auto ours = snapshot();
        layOut(true);
        const auto qt = snapshot();
        undo();
        ASSERT_GT(std::count(qt.first.begin(), qt.first.end(), '\n'), 10);
        EXPECT_EQ(stepped.first, qt.first);
        EXPECT_EQ(ours.first, qt.first);
        for (int i = 0; i < qt.second.size(); ++i) {
            EXPECT_TRUE(stepped.second[i] == qt.second[i]) << "painted, place " << i;
            EXPECT_TRUE(ours.second[i] == qt.second[i]) << "painted anew, place " << i;
        }
    }
    tree->setStyle(nullptr);
}

// The label delegate measures rows alike once: every row's size must stay what Qt's own delegate
// measures, for labels long and short, with a picture or none, the selected row's other
// picture, and after the font or the picture size changed.
TEST_F(TreeFixture, RowSizesAreWhatQtMeasures)
{
    QPixmap wide(48, 20);
    wide.fill(Qt::red);
    images.Add("Wide", QIcon(wide));
    showAndActivate();
    add("r");
    const QString labels[] = {"r1", "a much longer label than the others", "",
                              "\u00e9l\u00e9ment \u2192 \u6f22"};
    int n = 0;
    for (const QString& label : labels) {
        for (const QString& picture : {kNode, QStringLiteral("Wide"), QString()}) {
            const QString key = QStringLiteral("k%1").arg(n++);
            nodes().Add("r", tvwChild, key, label, picture,
                        picture.isEmpty() ? QString() : kNodeSelected);
        }
    }
    tree->expand(model->indexOf(nodes().Item("r")));
    tree->SetSelectedItem(nodes().Item("k1")); // its picture switches to the selected one
    QApplication::processEvents();
    QStyledItemDelegate qt;
    QAbstractItemDelegate* ours = tree->itemDelegate();
    const auto agree = [&](const char* step) {
        SCOPED_TRACE(step);
        QStyleOptionViewItem option;
        option.initFrom(tree);
        option.font = tree->font();
        option.decorationSize = tree->iconSize();
        option.widget = tree;
        const QModelIndex parent = model->indexOf(nodes().Item("r"));
        for (int round = 0; round < 2; ++round) { // the second from what was measured
            for (int row = 0; row < model->rowCount(parent); ++row) {
                const QModelIndex index = model->index(row, 0, parent);
                ASSERT_EQ(ours->sizeHint(option, index), qt.sizeHint(option, index))
                    << "row " << row << ", round " << round;
            }
        }
    };
    agree("as shown");
    QFont larger = tree->font();
    larger.setPixelSize(40);
    tree->setFont(larger);
    agree("larger font");
    tree->setIconSize(QSize(12, 12));
    agree("smaller pictures");
    nodes().Item("k4").SetText(QStringLiteral("relabelled far wider than before"));
    agree("relabelled");
}

// --- Depth ----------------------------------------------------------------------------------

// "*" expands whole levels while they stay small and shallow enough to lay out; Qt's own would
// take minutes on a large document and overflow the stack on a deep one.
TEST_F(TreeFixture, AsteriskExpandsWholeLevelsWithinBounds)
{
    addSample();
    {
        // w: 20 children, 400 grandchildren, 40000 great-grandchildren.
        TreeBatch batch(tree);
        add("w");
        for (int i = 0; i < 20; ++i) {
            const QString child = QStringLiteral("w%1").arg(i);
            add("w", tvwChild, child);
            for (int j = 0; j < 20; ++j) {
                const QString grandchild = QStringLiteral("%1.%2").arg(child).arg(j);
                add(child, tvwChild, grandchild);
                for (int k = 0; k < 100; ++k)
                    add(grandchild, tvwChild, QStringLiteral("%1.%2").arg(grandchild).arg(k));
            }
        }
        constexpr int kDepth = 100'000;
        add("d0");
        for (int i = 1; i < kDepth; ++i)
            add(QStringLiteral("d%1").arg(i - 1), tvwChild, QStringLiteral("d%1").arg(i));
    }
    showAndActivate();
    const auto expanded = [&](const QString& key) {
        return tree->isExpanded(model->indexOf(nodes().Item(key)));
    };
    const auto star = [&](const QString& key) {
        tree->SetSelectedItem(nodes().Item(key));
        QTest::keyClick(tree, Qt::Key_Asterisk);
        QCoreApplication::processEvents(); // the layout the expansion posted
    };

    star("r");
    EXPECT_TRUE(expanded("r"));
    EXPECT_TRUE(expanded("b"));

    star("w");
    EXPECT_TRUE(expanded("w"));
    EXPECT_TRUE(expanded("w7"));
    EXPECT_FALSE(expanded("w7.3"));

    star("d0");
    EXPECT_TRUE(expanded("d0"));
    EXPECT_TRUE(expanded("d500"));
    EXPECT_FALSE(expanded("d50000"));
    EXPECT_TRUE(tree->visualRect(model->indexOf(nodes().Item("d0"))).isValid());
}

// The model keeps keys as bytes over a shared base, looks (label and images) as two-byte ids,
// and the last child of a parent only where it has many: a long random run of adds in every
// relationship, with keys far apart, out of order and not numeric at all, more than 65,536
// different labels, removals and relabels, must read back exactly as a plain list of nodes says.
TEST(TreeStorage, EveryKeyLabelAndPlaceReadsBackAsAdded)
{
    struct Plain
    {
        QString parent; // "" at the top level
        QString label;
        QString image;
        QStringList children;
    };
    QHash<QString, Plain> plain;
    QStringList topLevel;
    QStringList order; // every key ever added, in order (the removed ones too)
    QSet<QString> used;
    std::vector<QString> live; // the live keys, and removed ones until picked
    TreeModel model;

    std::mt19937 random(20261213);
    const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    const QString images[] = {kNode, kNodeSelected, QString()};
    const QString names[] = {QStringLiteral("record"), QStringLiteral("abc..."),
                             QStringLiteral("name")};
    std::uint32_t lastNumber = 0;
    int unique = 0;
    const auto label = [&] {
        return pick(3) == 0 ? names[pick(3)] : QStringLiteral("L%1").arg(unique++);
    };
    const auto siblings = [&](const QString& parent) -> QStringList& {
        return parent.isEmpty() ? topLevel : plain[parent].children;
    };
    const auto add = [&](const QString& key, const QString& relative, int relationship) {
        const QString text = label();
        const QString& image = images[pick(3)];
        model.add(relative.isEmpty() ? nullptr : &relative, relationship, key, text, image, image);
        QString parent;
        qsizetype at = 0;
        if (!relative.isEmpty()) {
            parent = relationship == tvwChild ? relative : plain[relative].parent;
            const QStringList& row = siblings(parent);
            switch (relationship) {
            case tvwFirst:
                at = 0;
                break;
            case tvwNext:
                at = row.indexOf(relative) + 1;
                break;
            case tvwPrevious:
                at = row.indexOf(relative);
                break;
            default:
                at = row.size();
                break;
            }
        } else {
            at = topLevel.size();
        }
        plain.insert(key, Plain{parent, text, image, {}});
        siblings(parent).insert(at, key);
        order << key;
        used.insert(key);
        live.push_back(key);
    };
    const auto pickLive = [&] {
        for (;;) {
            const auto i = static_cast<std::size_t>(pick(static_cast<int>(live.size())));
            if (plain.contains(live[i]))
                return live[i];
            live[i] = live.back();
            live.pop_back();
        }
    };
    const auto remove = [&](const QString& key) {
        model.remove(key);
        siblings(plain[key].parent).removeOne(key);
        QStringList gone{key};
        for (qsizetype i = 0; i < gone.size(); ++i)
            gone << plain.take(gone[i]).children;
    };
    const auto nextKey = [&] {
        const std::uint32_t gaps[] = {1, 1, 1, 2, 254, 255, 256, 70000};
        lastNumber += gaps[pick(8)];
        return QStringLiteral("k%1").arg(lastNumber);
    };
    // Without listing any parent's rows: the model then keeps no row lists to lean on.
    const auto sameNodes = [&] {
        ASSERT_EQ(model.count(), plain.size());
        QStringList inOrder;
        for (const QString& key : order)
            if (plain.contains(key))
                inOrder << key;
        for (int i = 1; i <= model.count(); ++i) {
            const TreeNode node = model.item(i);
            const QString key = model.key(node);
            ASSERT_EQ(key, inOrder[i - 1]);
            ASSERT_EQ(model.item(key), node);
            const Plain& p = plain[key];
            ASSERT_EQ(model.text(node), p.label) << key.toStdString();
            ASSERT_EQ(model.image(node), p.image) << key.toStdString();
            const TreeNode parent = model.parentOf(node);
            ASSERT_EQ(parent ? model.key(parent) : QString(), p.parent) << key.toStdString();
        }
    };
    const auto samePlaces = [&] {
        std::vector<std::pair<QModelIndex, QString>> parents{{QModelIndex(), QString()}};
        for (std::size_t i = 0; i < parents.size(); ++i) {
            const auto [index, key] = parents[i];
            const QStringList& expected = siblings(key);
            ASSERT_EQ(model.rowCount(index), expected.size()) << key.toStdString();
            for (int row = 0; row < expected.size(); ++row) {
                const QModelIndex child = model.index(row, 0, index);
                ASSERT_EQ(model.key(model.nodeAt(child)), expected[row]);
                parents.emplace_back(child, expected[row]);
            }
        }
    };

    for (int round = 0; round < 3; ++round) {
        const int uniqueBefore = unique;
        model.beginBatch(); // no row lists kept meanwhile, as while a file loads
        // The later rounds check that clear() leaves nothing behind: the second clears inside
        // the batch, as Refresh Tree does (the nodes' memory is filled again, fewer of them),
        // the third outside it.
        if (round == 1)
            model.clear();
        const int steps = round == 0 ? 100000 : 20000;
        for (int step = 0; step < steps; ++step) {
            const int what = pick(100);
            if (plain.isEmpty() || what < 59) {
                const QString relative = plain.isEmpty() || pick(10) == 0 ? QString() : pickLive();
                QString key = nextKey();
                if (pick(30) == 0)
                    key = QStringLiteral("t%1").arg(step); // not numeric: the side table
                else if (pick(30) == 0 && lastNumber > 3)
                    key = QStringLiteral("k%1").arg(lastNumber - 1 - pick(3)); // behind
                if (!used.contains(key))
                    add(key, relative, pick(5));
            } else if (what < 60) {
                // A parent with many children, its last one removed, appended to again.
                const QString parent = pickLive();
                for (int i = 0; i < 40; ++i)
                    add(nextKey(), parent, tvwChild);
                remove(plain[parent].children.last());
                add(nextKey(), parent, tvwChild);
            } else if (what < 75 && plain.size() > 50) {
                remove(pickLive());
            } else {
                const QString key = pickLive();
                const QString text = label();
                model.setText(model.item(key), text);
                plain[key].label = text;
            }
            if (step % 15000 == 0)
                sameNodes();
            // After every step while the tree is small, then now and then: a check reads it all.
            if (step < 3000 || step % 1000 == 0)
                model.checkInvariants();
        }
        sameNodes();
        model.endBatch();
        samePlaces();
        model.checkInvariants(); // with every parent's rows listed
        if (round == 0) {
            EXPECT_GT(unique - uniqueBefore, 70000); // more looks than two bytes can number
        }
        if (round != 0)
            model.clear();
        plain.clear();
        topLevel.clear();
        order.clear();
        used.clear();
        live.clear();
    }
}

TEST(TreeDepth, MillionDeepChainIsAddedRemovedAndDestroyed)
{
    constexpr int kDepth = 1'000'000;
    auto tree = std::make_unique<TreeControl>();
    TreeNodes& nodes = tree->Nodes();
    const auto build = [&] {
        TreeBatch batch(tree.get());
        nodes.Add("0", "0", {}, {});
        for (int i = 1; i < kDepth; ++i)
            nodes.Add(QString::number(i - 1), tvwChild, QString::number(i), {}, {}, {});
    };
    build();
    ASSERT_EQ(nodes.Count(), kDepth);
    tree->SetSelectedItem(nodes.Item(kDepth));
    EXPECT_EQ(nodes.Item(kDepth).Parent().Key(), QString::number(kDepth - 2));
    nodes.Remove("0"); // outside a batch: one signal, the whole chain goes
    EXPECT_EQ(nodes.Count(), 0);
    EXPECT_FALSE(tree->SelectedItem());
    build();
    tree.reset(); // destroyed while holding the chain
}

} // namespace

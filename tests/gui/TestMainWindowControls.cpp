// The window read back from the real widgets: controls, captions, fixed geometry, tab
// order, pictures and the menu tree.
#include "ViewerFixture.h"

#include "DropTextBox.h"
#include "ImageList.h"
#include "SplitterBar.h"
#include "TreeControl.h"

#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>

namespace {

// One expected control: the widget is found by objectName, its parent is matched by that parent's
// objectName, and its geometry must match exactly.
struct ControlCase
{
    const char* name;
    const char* container; // objectName of the parent widget
    QRect pixels;          // fixed geometry, twips / 15
};

// Captions, kinds and fixed geometry of a window that has not yet been shown (the first
// layout pass moves the tree, the bar, the frame and the text box).
const ControlCase kControls[] = {
    {"TreeView1", "client", {0, 24, 185, 521}},
    {"txtText", "client", {536, 32, 185, 569}},
    {"Splitter", "client", {200, 128, 25, 201}},
    {"fraProperties", "client", {240, 40, 177, 489}},
    {"lstName", "fraProperties", {8, 40, 161, 160}},
    {"cmdRemove", "fraProperties", {112, 456, 57, 25}},
    {"cmdAdd", "fraProperties", {8, 456, 57, 25}},
    {"txtValue", "fraProperties", {8, 232, 161, 219}},
    {"Label1_1", "fraProperties", {8, 216, 129, 17}},
    {"Label1_0", "fraProperties", {8, 24, 129, 17}},
    {"pctToolBar", "client", {8, 0, 689, 1}},
};

// Flattens a menu into one string per action, in menu order, so a whole menu compares as a single
// list. Each string is "objectName=caption", with "-" in place of a separator's caption and "
// (hidden)" appended for an invisible action, e.g. "mnuDeleteNode=&Delete Node (hidden)".
QStringList MenuItems(const QMenu* menu)
{
    QStringList items;
    for (const QAction* action : menu->actions())
        items << action->objectName() + "=" + (action->isSeparator() ? "-" : action->text())
                     + (action->isVisible() ? "" : " (hidden)");
    return items;
}

} // namespace

// Adds nothing to ViewerFixture; the tests use its window or build their own.
class MainWindowControls : public ViewerFixture
{};

TEST_F(MainWindowControls, ControlsHaveTheirContainerAndFixedGeometry)
{
    // Built here and never shown, so no layout pass has moved the tree, the bar, the frame or the
    // text box away from their fixed geometry.
    frmXMLViewer fresh;
    for (const ControlCase& c : kControls) {
        SCOPED_TRACE(c.name);
        auto* widget = fresh.findChild<QWidget*>(c.name);
        ASSERT_NE(widget, nullptr);
        // Any control whose parent is not the named container fails here, even when its geometry
        // is right.
        EXPECT_EQ(widget->parentWidget()->objectName(), c.container);
        EXPECT_EQ(widget->geometry(), c.pixels);
    }
    EXPECT_EQ(fresh.centralWidget(), fresh.client);
    EXPECT_EQ(fresh.windowTitle(), "Tarvo XML Viewer");
    EXPECT_FALSE(fresh.windowIcon().isNull());
}

TEST_F(MainWindowControls, ControlKindsCaptionsAndProperties)
{
    EXPECT_NE(qobject_cast<TreeControl*>(window->TreeView1), nullptr);
    EXPECT_EQ(window->fraProperties->title(), "Properties");
    EXPECT_EQ(window->cmdAdd->text(), "Add");
    EXPECT_EQ(window->cmdRemove->text(), "Remove");
    EXPECT_EQ(window->Label1[0]->text(), "Name");
    EXPECT_EQ(window->Label1[1]->text(), "Value");
    EXPECT_EQ(window->Splitter[0]->Index(), 0);

    // The cast gives the initializer list a single element type, so both text boxes can be checked
    // in one loop.
    for (TextBox* box : {static_cast<TextBox*>(window->txtText), window->txtValue}) {
        SCOPED_TRACE(box->objectName().toStdString());
        EXPECT_EQ(box->verticalScrollBarPolicy(), Qt::ScrollBarAsNeeded);
        EXPECT_EQ(box->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    }
    EXPECT_EQ(window->txtText->font().family(), "MS Sans Serif");
    EXPECT_EQ(window->txtText->font().pointSize(), 12);
    EXPECT_TRUE(window->txtText->acceptDrops());

    // The splitter uses a bitmap cursor, not a standard shape, so its hot spot is checked as well.
    const QCursor cursor = window->Splitter[0]->cursor();
    EXPECT_EQ(cursor.shape(), Qt::BitmapCursor);
    EXPECT_EQ(cursor.hotSpot(), QPoint(15, 12));
}

TEST_F(MainWindowControls, ClientAreaAndWindowState)
{
    // Shown here so that the client area gets its real size; ScaleWidth and ScaleHeight must agree
    // with the client widget's size.
    frmXMLViewer fresh;
    fresh.show();
    EXPECT_EQ(fresh.ScaleWidth(), 767);
    EXPECT_EQ(fresh.ScaleHeight(), 570);
    EXPECT_EQ(fresh.client->size(), QSize(767, 570));
    // The codes read back are 0 for normal, 1 for minimized and 2 for maximized.
    EXPECT_EQ(fresh.WindowState(), 0);
    fresh.setWindowState(Qt::WindowMinimized);
    EXPECT_EQ(fresh.WindowState(), 1);
    fresh.setWindowState(Qt::WindowMaximized);
    EXPECT_EQ(fresh.WindowState(), 2);
}

TEST_F(MainWindowControls, TabOrderRunsFromTreeToValueBox)
{
    QStringList chain;
    // Walks the focus chain from the tree and keeps only the widgets that take Tab focus. It stops
    // on returning to the tree or once 20 names are collected.
    QWidget* w = window->TreeView1;
    do {
        if (w->focusPolicy() & Qt::TabFocus)
            chain << w->objectName();
        w = w->nextInFocusChain();
    } while (w != window->TreeView1 && chain.size() < 20);
    EXPECT_EQ(chain,
              QStringList({"TreeView1", "txtText", "lstName", "cmdRemove", "cmdAdd", "txtValue"}));
}

TEST_F(MainWindowControls, ImageListHoldsTheFourTreePictures)
{
    ASSERT_NE(window->ImageList1, nullptr);
    // Exactly four pictures, each found by key and each giving a non-null pixmap at 32 x 32.
    EXPECT_EQ(window->ImageList1->Count(), 4);
    for (const char* key : {"Node", "NodeSelected", "Text", "TextSelected"}) {
        SCOPED_TRACE(key);
        EXPECT_TRUE(window->ImageList1->Exists(key));
        EXPECT_FALSE(window->ImageList1->Item(key).pixmap(32, 32).isNull());
    }
    EXPECT_EQ(window->ImageList1->ImageSize, QSize(32, 32));
}

TEST_F(MainWindowControls, MenuBarShowsFileEditAndHelp)
{
    QStringList bar;
    // Only visible top-level entries are collected, while the index checks below count all
    // actions. So File, Edit and Help must also be the first three entries when hidden ones are
    // included.
    for (const QAction* action : window->menuBar()->actions())
        if (action->isVisible())
            bar << action->text();
    EXPECT_EQ(bar, QStringList({"&File", "&Edit", "&Help"}));
    EXPECT_EQ(window->menuBar()->actions()[0]->menu(), window->mnufile);
    EXPECT_EQ(window->menuBar()->actions()[1]->menu(), window->mnuEdit);
    EXPECT_EQ(window->menuBar()->actions()[2]->menu(), window->mnuHelp);
    EXPECT_EQ(window->mnufile->objectName(), "mnufile");
    EXPECT_EQ(window->mnuEdit->objectName(), "mnuEdit");
    EXPECT_EQ(window->mnuHelp->objectName(), "mnuHelp");
}

TEST_F(MainWindowControls, MenuTreeCaptionsAndAccessKeys)
{
    EXPECT_EQ(MenuItems(window->mnufile),
              QStringList({"mnuNew=&New", "mnuOpen=&Open", "mnusave=&Save", "mnusaveas=Save &as...",
                           "mnusep=-", "mnuclose=&Close", "mnuexit=E&xit"}));
    EXPECT_EQ(MenuItems(window->mnuEdit),
              QStringList({"mnuUndo=&Undo", "mnuRedo=&Redo", "mnusep3=-", "mnuEditCut=Cu&t Node",
                           "mnuEditCopy=&Copy Node", "mnuEditPaste=&Paste Node", "mnusep4=-",
                           "mnuFind=&Find...", "mnuFindNext=Find &Next",
                           "mnuFindPrevious=Find Pre&vious", "mnuReplace=R&eplace..."}));
    EXPECT_EQ(MenuItems(window->mnuHelp), QStringList({"mnuAbout=&About"}));
    EXPECT_EQ(window->mnuNodeActions->objectName(), "mnuNodeActions");
    // The context menu belongs to no menu bar entry; its title is read back unchanged.
    EXPECT_EQ(window->mnuNodeActions->title(), "NodeActions");
    EXPECT_EQ(MenuItems(window->mnuNodeActions),
              QStringList({"mnuDeleteNode=&Delete Node (hidden)", "mnuRefreshTree=&Refresh Tree",
                           "mnusep2=-", "mnuCut=Cu&t Node", "mnuCopyNode=&Copy Node",
                           "mnuPasteNode=&Paste Node"}));
    // Every menu and item has an access key, none twice in one menu.
    const auto accessKeysOf = [](const QList<QAction*>& actions) {
        QStringList keys;
        for (const QAction* action : actions) {
            // Separators and hidden items are skipped, so the hidden Delete Node needs no key of
            // its own.
            if (action->isSeparator() || !action->isVisible())
                continue;
            // The mnemonic is Alt plus the character after '&', or empty when there is none; e.g.
            // "E&xit" yields Alt+X.
            const QKeySequence key = QKeySequence::mnemonic(action->text());
            EXPECT_FALSE(key.isEmpty()) << action->text().toStdString();
            EXPECT_FALSE(keys.contains(key.toString())) << action->text().toStdString();
            keys << key.toString();
        }
    };
    // Each menu is checked on its own, because a key only has to be unique within one menu.
    accessKeysOf(window->menuBar()->actions());
    accessKeysOf(window->mnufile->actions());
    accessKeysOf(window->mnuEdit->actions());
    accessKeysOf(window->mnuHelp->actions());
    accessKeysOf(window->mnuNodeActions->actions());
    // Keys only for the File commands (standard keys), the Edit menu (Undo, Redo and the node
    // commands shown beside their items, working through the window's shortcuts: see
    // TestEditMenu; the find commands: see TestFindReplace) and Refresh Tree (F5); see
    // TestKeyboard.
    QStringList withKeys;
    // findChildren searches every descendant, so actions in every menu count. The list is sorted
    // so that creation order does not matter.
    for (const QAction* action : window->findChildren<QAction*>())
        if (!action->shortcut().isEmpty())
            withKeys << action->objectName();
    withKeys.sort();
    EXPECT_EQ(withKeys, QStringList({"mnuEditCopy", "mnuEditCut", "mnuEditPaste", "mnuFind",
                                     "mnuFindNext", "mnuFindPrevious", "mnuNew", "mnuOpen",
                                     "mnuRedo", "mnuRefreshTree", "mnuReplace", "mnuUndo",
                                     "mnuclose", "mnuexit", "mnusave", "mnusaveas"}));
}

TEST_F(MainWindowControls, ContextMenuNeverShowsDeleteNode)
{
    // For each row the node is selected first, then the mouse-up handler is called directly, so
    // every call must record exactly one popup whatever the node kind.
    const std::vector<TreeRow> rows = treeRows();
    for (const TreeRow& row : rows) {
        clickNode(row.key);
        window->TreeView1_MouseUp(2, 0, 5, 5);
    }
    ASSERT_EQ(platform->popups.size(), rows.size());
    for (const ScriptedPlatform::ShownPopup& popup : platform->popups) {
        EXPECT_FALSE(popup.visibleItems.isEmpty());
        // Delete Node must be absent from every popup's visible items, and the action itself stays
        // invisible afterwards.
        EXPECT_FALSE(popup.visibleItems.contains("&Delete Node"));
    }
    EXPECT_FALSE(window->mnuDeleteNode->isVisible());
}

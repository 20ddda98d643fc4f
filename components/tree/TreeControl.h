#pragma once

// The tree control: a QTreeView over TreeModel, with the node collection (Nodes), the selected
// node, in-place label editing and the events the window handles. Keys are unique texts; nodes
// are numbered from 1 in insertion order. Holds millions of nodes: adding is O(1) amortised,
// removing the last node is O(1), row-in-parent is O(1).

#include "TreeNode.h"
#include "TreeRelationship.h"

#include <QTreeView>

#include <array>
#include <cstdint>

class ImageList;
class QMimeData;
class TreeModel;

// The node collection of one TreeControl.
class TreeNodes
{
public:
    // A top-level node (no relative).
    TreeNode Add(const QString& key, const QString& text, const QString& image,
                 const QString& selectedImage);
    // A node placed by relationship (TreeRelationship: 0 first, 1 last, 2 next, 3 previous,
    // 4 child) to the node with key relative. Raises TreeError for a duplicate key or an unknown relative.
    TreeNode Add(const QString& relative, int relationship, const QString& key, const QString& text,
                 const QString& image, const QString& selectedImage);
    // Add with the key "k" + key under "k" + relative (0: top level) and images from ImageId:
    // the same node, without making or reading key text. For filling large trees.
    void AddNumbered(std::uint32_t relative, int relationship, std::uint32_t key,
                     const QString& text, std::uint8_t image, std::uint8_t selectedImage);
    std::uint8_t ImageId(const QString& imageKey);
    // Removes the node and all its descendants. Raises TreeError when there is none.
    void Remove(const QString& key);
    // Removes every node at once.
    void Clear();
    void Remove(int index);
    int Count() const;
    // 1-based, insertion order. Raises TreeError when out of range.
    TreeNode Item(int index) const;
    // Raises TreeError when no node has the key.
    TreeNode Item(const QString& key) const;
    bool Exists(const QString& key) const;

private:
    friend class TreeControl;
    explicit TreeNodes(TreeModel* model)
        : m_model(model)
    {}
    TreeModel* m_model; // Not owned.
};

class TreeControl : public QTreeView
{
    Q_OBJECT
public:
    explicit TreeControl(QWidget* parent = nullptr);
    ~TreeControl() override;

    TreeNodes& Nodes() { return m_nodes; }
    // Not owned; the images named by nodes' Image and SelectedImage.
    void SetImageList(ImageList* images);

    // Nothing when no node is selected. Setting it does not raise Click.
    TreeNode SelectedItem() const;
    void SetSelectedItem(const TreeNode& node);

    // Many adds or removes at once (loading a file): the view is told once at the end instead
    // of once per node. Nests.
    void BeginBatch();
    void EndBatch();

    // Opens the in-place editor on the selected node's label, as a slow second click does.
    void StartLabelEdit();

    TreeModel* treeModel() const { return m_model; }

    // A node taken out with its subtree and kept (TreeModel::detach), with the nodes this view
    // shows expanded; put back in one insertion, placed as Nodes().Add places a node, and
    // expanded as it was. False: nothing fitting was kept under key (see TreeModel::reattach).
    // Raises TreeError when no node has the key.
    void DetachNode(const QString& key);
    bool ReattachNode(const QString& relative, int relationship, const QString& key);
    // The subtree kept under key goes; nothing when none is.
    void ReleaseNode(const QString& key);

    // Found from the rows remembered below in constant time where Qt's own searches the
    // shown rows one by one from the last one it found (a full pass for each jump between
    // the top and the bottom of a million rows).
    QRect visualRect(const QModelIndex& index) const override;
    // Expands closed ancestors under one layout; keeps the label's start in view sideways
    // (Qt's own puts the column's left edge in view whenever the column is wider than the
    // pane: far to the left of a deep row's label).
    void scrollTo(const QModelIndex& index, ScrollHint hint = EnsureVisible) override;
    // The shown rows listed in one pass (TreeControlRows.cpp): Qt's own takes the depth times
    // the expanded rows.
    void doItemsLayout() override;

protected:
    // Up, Down, PageUp, PageDown, Home and End from the current row's number, found as
    // visualRect finds it (Qt's own searches the shown rows for the current one first).
    QModelIndex moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) override;
    // The selected rows' cells, from visualRect (Qt's own searches the shown rows for each).
    QRegion visualRegionForSelection(const QItemSelection& selection) const override;
    // A rectangle within one row (a key press or a click selects that way) selects that row
    // without Qt's search through the shown rows for it.
    void setSelection(const QRect& rect, QItemSelectionModel::SelectionFlags command) override;
    // Only the indentation columns inside the pane: Qt's own draws every level of the row (ten
    // thousand style calls per row of a deep chain) and asks the model for each one's parent.
    void drawBranches(QPainter* painter, const QRect& rect,
                      const QModelIndex& index) const override;
    // Keeps the row and the expand mark under the mouse, as Qt's own drawing of the branches
    // reads them.
    bool viewportEvent(QEvent* event) override;

signals:
    // The user selected a node (left click, or keyboard navigation).
    void Click();
    // The selected node is another one (or none), whatever changed it: a click, a press-drag,
    // the keyboard, the program, a removal, a rebuild. Not raised inside a batch; once after
    // it when the batch changed the selection.
    void SelectionChanged();
    // button: 1 left, 2 right, 4 middle; shift: 1 Shift, 2 Ctrl, 4 Alt; x, y in pixels.
    void MouseUp(int button, int shift, int x, int y);
    // The Menu key or Shift+F10: the context menu is asked for at the selected node's row
    // (globalPos, screen pixels; the tree's top left when no row is selected or shown).
    void MenuKey(const QPoint& globalPos);
    void GotFocus();
    void LostFocus();
    // Set cancel to refuse editing the selected node's label.
    void BeforeLabelEdit(bool& cancel);
    // newText may be changed; cancel (or a throwing handler) keeps the old label.
    void AfterLabelEdit(bool& cancel, QString& newText);
    // Files were dropped onto the tree from another program. Only drags that carry at least
    // one local file (not a folder) are accepted; the data is valid during the signal.
    void OLEDragDrop(const QMimeData* data);

protected:
    void dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight,
                     const QList<int>& roles = QList<int>()) override;
    bool edit(const QModelIndex& index, EditTrigger trigger, QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    // The view's own drag and drop (moving rows) is off; these take files from outside.
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void showModelSelection(); // the model's selected node -> the view
    void takeViewSelection();  // the view's selection -> the model
    void revealAncestors(const QModelIndex& index);
    // Expands or collapses index under one layout of the rows (TreeControlRows.cpp), not Qt's
    // own insertion or removal of its rows one by one.
    void setExpandedNow(const QModelIndex& index, bool open);
    // A left press or release on a row's expand mark, done as setExpandedNow; false: not one,
    // left to Qt's own handling.
    bool clickMark(QMouseEvent* event);
    void setFocusState(bool inside);
    void noteSelection(); // raises SelectionChanged when the selected node is another one
    // The shown row of index (0 = top of the whole list) and its label's indentation, from
    // the remembered rows when one still holds it there, else from Qt's search.
    struct ShownRow
    {
        QModelIndex index;
        int row = -1;
        int indent = 0;
    };
    ShownRow shownRow(const QModelIndex& index) const;
    int rowTop(int row) const;
    // The index shown at row (0 = top of the whole list); invalid past either end.
    QModelIndex indexAtRow(int row) const;
    // The shown row of index from the model's own row numbers; -1 when it is not shown or the
    // rows do not follow from them.
    int rowFromModel(const QModelIndex& index) const;
    // The row of a child of a shown parent at or after guess, searched by halves.
    int searchRow(const QModelIndex& index, int guess) const;
    int lastRow(int from) const; // the last shown row, from a shown one
    bool learnRowHeight() const;
    void layoutRows(const QModelIndex& root);
    // Qt searches its rows from the last one it found for the row under the mouse at every
    // paint (a pass over millions after a jump): that row is made the last one found.
    void noteRowFound(int row) const;
    void noteRowUnderMouse() const;

    TreeModel* m_model; // Owned (Qt parent).
    TreeNodes m_nodes;
    bool m_syncingSelection = false;
    TreeNode m_announced; // the selected node SelectionChanged last told of
    bool m_hasFocus = false;
    mutable std::array<ShownRow, 8> m_shownRows; // recently found, any may be stale
    mutable std::size_t m_nextShownRow = 0;
    mutable int m_rowHeight = 0;         // every row's (uniform row heights)
    QPersistentModelIndex m_hover;       // the row under the mouse
    QPersistentModelIndex m_hoverBranch; // the row whose expand mark is under the mouse
    static constexpr int kFocusFrameWidth = 2;
};

// RAII form of BeginBatch / EndBatch.
class TreeBatch
{
public:
    explicit TreeBatch(TreeControl* tree)
        : m_tree(tree)
    {
        m_tree->BeginBatch();
    }
    ~TreeBatch() { m_tree->EndBatch(); }
    TreeBatch(const TreeBatch&) = delete;
    TreeBatch& operator=(const TreeBatch&) = delete;

private:
    TreeControl* m_tree;
};

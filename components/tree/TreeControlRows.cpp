// The view's list of shown rows. QTreeView lays its rows out recursively and, for every
// expanded row, adds its child count to each of its ancestors: the depth times the expanded rows,
// 50 million steps for a chain 10,000 levels deep. The same list is built here in one pass over
// the shown rows, each subtree's count handed to its parent only once it is complete.
//
// This reads and writes the view's private row list (QTreeViewPrivate), so it is tied to the
// Qt the project builds against; models, hidden or spanning rows it does not cover are left to
// Qt's own layout.

#include "TreeControl.h"

#include "TreeModel.h"

#include <QAccessible>
#include <QCursor>
#include <QHeaderView>
#include <QMouseEvent>
#include <QStyle>
#include <QtWidgets/private/qtreeview_p.h>

#include <algorithm>
#include <unordered_map>
#include <vector>

namespace {

QTreeViewPrivate* Private(QTreeView* view)
{
    return static_cast<QTreeViewPrivate*>(QObjectPrivate::get(view));
}

} // namespace

void TreeControl::doItemsLayout()
{
    QTreeViewPrivate* d = Private(this);
    if (model() != m_model || !d->hiddenIndexes.isEmpty() || !d->spanningIndexes.isEmpty()) {
        QTreeView::doItemsLayout();
        return;
    }
    if (d->hasRemovedItems) {
        d->hasRemovedItems = false;
        for (auto it = d->expandedIndexes.begin(); it != d->expandedIndexes.end();)
            it = it->isValid() ? std::next(it) : d->expandedIndexes.erase(it);
    }
    const qsizetype before = d->viewItems.size();
    d->viewItems.clear();
    const QModelIndex root = rootIndex();
    if (m_model->hasChildren(root))
        layoutRows(root);
#if QT_CONFIG(accessibility)
    if (before != d->viewItems.size() && QAccessible::isActive()) {
        QAccessibleTableModelChangeEvent event(this, QAccessibleTableModelChangeEvent::ModelReset);
        QAccessible::updateAccessibility(&event);
    }
#endif
    QAbstractItemView::doItemsLayout();
    header()->doItemsLayout();
}

void TreeControl::layoutRows(const QModelIndex& root)
{
    QTreeViewPrivate* d = Private(this);
    QList<QTreeViewItem>& items = d->viewItems;
    if (d->uniformRowHeights)
        d->defaultItemHeight = indexRowSizeHint(m_model->index(0, 0, root));
    // The row's size hint may have laid the rows out already (the header asks the view for
    // its column's width): listed again here from the start.
    items.clear();

    // Expanded nodes by slot: a node's slot names it as long as it lives (a removal makes its
    // persistent index invalid, and emptying the tree resets the view).
    std::vector<quintptr> expanded;
    expanded.reserve(static_cast<std::size_t>(d->expandedIndexes.size()));
    for (const QPersistentModelIndex& index : std::as_const(d->expandedIndexes))
        if (index.isValid() && index.model() == m_model)
            expanded.push_back(index.internalId());
    std::sort(expanded.begin(), expanded.end());
    const auto isExpandedId = [&](quintptr id) {
        return !expanded.empty() && std::binary_search(expanded.begin(), expanded.end(), id);
    };
    // The rows listed: the root's children and those of every expanded node whose ancestors
    // are all expanded. Counted first, so that the list is made once that large, not grown by
    // copies of millions of rows.
    qsizetype bound = m_model->rowCount(root);
    {
        std::unordered_map<quintptr, bool> shown; // expanded nodes: whether their rows are
        std::vector<QModelIndex> chain;
        for (const QPersistentModelIndex& index : std::as_const(d->expandedIndexes)) {
            if (!index.isValid() || index.model() != m_model)
                continue;
            chain.clear();
            bool open = false;
            for (QModelIndex at = index;;) {
                if (const auto known = shown.find(at.internalId()); known != shown.end()) {
                    open = known->second;
                    break;
                }
                chain.push_back(at);
                const QModelIndex up = at.parent();
                if (up == root) {
                    open = true;
                    break;
                }
                if (!up.isValid() || !isExpandedId(up.internalId())) {
                    open = false;
                    break;
                }
                at = up;
            }
            for (const QModelIndex& at : chain)
                shown.emplace(at.internalId(), open);
            if (open)
                bound += m_model->rowCount(index);
        }
    }

    // One entry per expanded row being listed (and the root); rows are listed in preorder, as
    // Qt lists them. The children of each level are read from the model's own row list (a
    // parent of millions of rows costs a slot read and one entry written per row, not a call
    // through index() and hasChildren()), each entry written once.
    struct Level
    {
        const std::uint32_t* ids; // the parent's children by row
        int item;                 // the parent's place in the list, -1 for the root
        int row;
        int count;
    };
    std::vector<Level> open;
    {
        const TreeModel::ChildIds top = m_model->childIds(root);
        open.push_back({top.ids, -1, 0, top.count});
    }
    items.reserve(bound);
    const quintptr lowest = expanded.empty() ? 1 : expanded.front();
    const quintptr highest = expanded.empty() ? 0 : expanded.back();
    while (!open.empty()) {
        Level& level = open.back();
        if (level.row == level.count) {
            const int item = level.item;
            open.pop_back();
            if (item >= 0) {
                QTreeViewItem& done = items[item];
                done.hasChildren = done.total > 0;
                if (done.parentItem >= 0)
                    items[done.parentItem].total += done.total;
            }
            continue;
        }
        const int parentItem = level.item;
        const uint depth = static_cast<uint>(open.size() - 1);
        // The rows up to the next expanded one.
        while (level.row < level.count) {
            const std::uint32_t id = level.ids[level.row];
            if (id >= lowest && id <= highest && isExpandedId(id))
                break;
            QTreeViewItem& item = items.emplaceBack();
            item.index = m_model->childIndex(level.row, id);
            item.parentItem = parentItem;
            item.level = depth;
            item.hasChildren = m_model->idHasChildren(id);
            item.hasMoreSiblings = ++level.row < level.count;
        }
        if (level.row == level.count)
            continue;
        // An expanded row: its count now, its expanded children's as each of them is complete.
        const std::uint32_t id = level.ids[level.row];
        const QModelIndex current = m_model->childIndex(level.row, id);
        const TreeModel::ChildIds children = m_model->childIds(current);
        QTreeViewItem& item = items.emplaceBack();
        item.index = current;
        item.parentItem = parentItem;
        item.level = depth;
        item.expanded = true;
        item.total = static_cast<uint>(children.count);
        item.hasMoreSiblings = ++level.row < level.count;
        // The row's children are listed next (level may move as open grows).
        open.push_back({children.ids, static_cast<int>(items.size() - 1), 0, children.count});
    }
}

void TreeControl::noteRowFound(int row) const
{
    QTreeViewPrivate* d = Private(const_cast<TreeControl*>(this));
    if (row >= 0 && row < d->viewItems.size())
        d->lastViewedItem = row;
}

void TreeControl::noteRowUnderMouse() const
{
    const QPoint at = viewport()->mapFromGlobal(QCursor::pos());
    noteRowFound(Private(const_cast<TreeControl*>(this))->itemAtCoordinate(at.y()));
}

// Qt's own click on a row's expand mark lays the row's rows out itself, inserting them one by
// one (a second for millions of children): the same click expands or collapses it here under
// one layout, on the press or the release as the style says, as Qt's own does.
bool TreeControl::clickMark(QMouseEvent* event)
{
    QTreeViewPrivate* d = Private(this);
    const QPoint at = event->position().toPoint();
    if (model() != m_model || event->button() != Qt::LeftButton
        || event->type()
               != style()->styleHint(QStyle::SH_ListViewExpand_SelectMouseType, nullptr, this))
        return false;
    const int item = d->itemDecorationAt(at);
    if (item < 0)
        return false;
    if (event->type() == QEvent::MouseButtonRelease
        && (state() == DragSelectingState || state() == DraggingState))
        setState(NoState);
    if ((state() != NoState && state() != EditingState) || !viewport()->rect().contains(at)
        || !itemsExpandable())
        return false;
    const QModelIndex index = d->viewItems.at(item).index;
    if (!d->hasVisibleChildren(index))
        return false;
    const bool open = !d->viewItems.at(item).expanded;
    if (event->type() == QEvent::MouseButtonPress)
        d->pressedIndex = QPersistentModelIndex();
    setExpandedNow(index, open);
    return true;
}

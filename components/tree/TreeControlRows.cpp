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
#include <QtWidgets/private/qtreeview_p.h>

#include <algorithm>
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
    // Their children bound the rows from above: the list is made once that large at most, not
    // grown by copies of millions of rows.
    std::vector<quintptr> expanded;
    expanded.reserve(static_cast<std::size_t>(d->expandedIndexes.size()));
    qsizetype bound = m_model->rowCount(root);
    for (const QPersistentModelIndex& index : std::as_const(d->expandedIndexes)) {
        if (index.isValid() && index.model() == m_model) {
            expanded.push_back(index.internalId());
            bound += m_model->rowCount(index);
        }
    }
    std::sort(expanded.begin(), expanded.end());
    const auto isExpandedId = [&](quintptr id) {
        return !expanded.empty() && std::binary_search(expanded.begin(), expanded.end(), id);
    };

    // One entry per expanded row being listed (and the root); rows are listed in preorder, as
    // Qt lists them, straight into the list made large enough.
    struct Level
    {
        QModelIndex parent;
        int item; // the parent's place in the list, -1 for the root
        int row;
        int count;
    };
    std::vector<Level> open;
    open.push_back({root, -1, 0, m_model->rowCount(root)});
    items.resize(bound);
    QTreeViewItem* out = items.data();
    qsizetype used = 0;
    while (!open.empty()) {
        Level& level = open.back();
        if (level.row == level.count) {
            const int item = level.item;
            open.pop_back();
            if (item >= 0) {
                QTreeViewItem& done = out[item];
                done.hasChildren = done.total > 0;
                if (done.parentItem >= 0)
                    out[done.parentItem].total += done.total;
            }
            continue;
        }
        if (used == items.size()) { // not reached: the bound holds every row listed
            items.resize(2 * used + 16);
            out = items.data();
        }
        const QModelIndex current = m_model->index(level.row++, 0, level.parent);
        QTreeViewItem& item = out[used];
        item.index = current;
        item.parentItem = level.item;
        item.level = static_cast<uint>(open.size() - 1);
        item.hasMoreSiblings = level.row < level.count;
        if (isExpandedId(current.internalId())) {
            // Its count now; its expanded children's counts as each of them is complete.
            const int count = m_model->rowCount(current);
            item.expanded = true;
            item.total = static_cast<uint>(count);
            open.push_back({current, static_cast<int>(used), 0, count});
        } else {
            item.hasChildren = m_model->hasChildren(current);
        }
        ++used;
    }
    items.resize(used);
    // Rows under collapsed parents were reserved for too: given back when they were many.
    if (items.capacity() > 2 * items.size() + 1024)
        items.squeeze();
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

#include "TreeControl.h"

#include "ImageList.h"
#include "MouseCodes.h"
#include "TreeModel.h"

#include <QApplication>
#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QFocusEvent>
#include <QHash>
#include <QHeaderView>
#include <QHoverEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyleOptionViewItem>
#include <QStyledItemDelegate>
#include <QUrl>
#include <QtDebug>

#include <exception>
#include <utility>
#include <vector>

namespace {

// Handlers run inside Qt's event delivery, which must never see an exception. The handlers
// report their own failures; here a failure only means "refuse".
template<typename Emit>
bool Deliver(const char* what, Emit&& emitSignal)
{
    try {
        emitSignal();
        return true;
    } catch (const std::exception& error) {
        qWarning("TreeControl: the %s handler raised: %s", what, error.what());
    } catch (...) {
        qWarning("TreeControl: the %s handler raised an unknown exception", what);
    }
    return false;
}

// In-place label editing with the control's two events around it.
class LabelDelegate : public QStyledItemDelegate
{
public:
    explicit LabelDelegate(TreeControl* tree)
        : QStyledItemDelegate(tree)
        , m_tree(tree)
    {}

    // A row's size follows from its label and picture alone (the model gives no font, alignment
    // or check state): rows alike are measured once. Qt measures up to a thousand rows for the
    // column's width at every scroll, each a text layout.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        if (index.model() != m_tree->treeModel())
            return QStyledItemDelegate::sizeHint(option, index);
        const Measure context{option.font,
                              option.decorationSize,
                              option.widget != nullptr ? option.widget->style() : nullptr,
                              option.direction,
                              option.state,
                              option.features,
                              option.displayAlignment,
                              option.decorationPosition,
                              option.rect.width()};
        if (!(context == m_context)) {
            m_context = context;
            m_sizes.clear();
        }
        const QIcon picture = qvariant_cast<QIcon>(index.data(Qt::DecorationRole));
        const SizeKey key{index.data(Qt::DisplayRole).toString(), picture.cacheKey()};
        if (const auto known = m_sizes.constFind(key); known != m_sizes.cend())
            return *known;
        const QSize size = QStyledItemDelegate::sizeHint(option, index);
        if (m_sizes.size() >= 4096)
            m_sizes.clear();
        m_sizes.insert(key, size);
        return size;
    }

    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                          const QModelIndex& index) const override
    {
        bool cancel = false;
        if (!Deliver("BeforeLabelEdit", [&] { emit m_tree->BeforeLabelEdit(cancel); }))
            cancel = true;
        // The handler may have removed the node.
        const TreeNode node = m_tree->treeModel()->nodeAt(index);
        if (cancel || !node)
            return nullptr;
        m_editing = node;
        return QStyledItemDelegate::createEditor(parent, option, index);
    }

    // The handler sees the new label before it is stored, and may change or refuse it.
    void setModelData(QWidget* editor, QAbstractItemModel*, const QModelIndex& index) const override
    {
        auto* line = qobject_cast<QLineEdit*>(editor);
        // A message box shown by the handler takes the focus from the editor, which commits
        // again: one commit per edit.
        if (line == nullptr || m_committing)
            return;
        // The label goes to the node the editor was opened for; by now the index may name
        // another one (a batch rebuilt the tree underneath the editor).
        TreeModel* model = m_tree->treeModel();
        const TreeNode node = m_editing;
        if (!model->isLive(node) || model->nodeAt(index) != node || model->inBatch())
            return;
        QString newText = line->text();
        bool cancel = false;
        m_committing = true;
        if (!Deliver("AfterLabelEdit", [&] { emit m_tree->AfterLabelEdit(cancel, newText); }))
            cancel = true;
        m_committing = false;
        if (!cancel && model->isLive(node))
            model->setText(node, newText);
    }

private:
    // What a size depends on besides the row's own label and picture.
    struct Measure
    {
        QFont font;
        QSize decorationSize;
        const QStyle* style = nullptr;
        Qt::LayoutDirection direction = Qt::LeftToRight;
        QStyle::State state;
        QStyleOptionViewItem::ViewItemFeatures features;
        Qt::Alignment displayAlignment;
        QStyleOptionViewItem::Position decorationPosition = QStyleOptionViewItem::Left;
        int width = 0;
        bool operator==(const Measure& other) const
        {
            return font == other.font && font.resolveMask() == other.font.resolveMask()
                   && decorationSize == other.decorationSize && style == other.style
                   && direction == other.direction && state == other.state
                   && features == other.features && displayAlignment == other.displayAlignment
                   && decorationPosition == other.decorationPosition && width == other.width;
        }
    };
    using SizeKey = std::pair<QString, qint64>;

    TreeControl* m_tree; // Not owned (our parent).
    mutable Measure m_context;
    mutable QHash<SizeKey, QSize> m_sizes;
    mutable TreeNode m_editing;
    mutable bool m_committing = false;
};

// Qt's own "*" expands the whole subtree and then lays the view out recursively: minutes for
// millions of nodes, and a stack overflow some ten thousand levels down. "*" here expands whole
// levels while they add at most kExpandRows rows and stay above kExpandDepth; the node itself is
// always expanded, as the right arrow would.
constexpr int kExpandRows = 10000;
constexpr int kExpandDepth = 1000;

void ExpandLevels(QTreeView* view, const QModelIndex& top)
{
    if (!top.isValid())
        return;
    const QAbstractItemModel* model = view->model();
    int depth = 0;
    for (QModelIndex up = top.parent(); up.isValid(); up = up.parent())
        ++depth;
    int levels = 0; // below top, as expandRecursively counts them
    int rows = 0;
    QModelIndexList level{top};
    for (int below = 0; !level.isEmpty() && depth + below + 1 < kExpandDepth; ++below) {
        QModelIndexList next;
        for (const QModelIndex& index : level) {
            const int count = model->rowCount(index);
            rows += count;
            if (rows > kExpandRows)
                break;
            for (int row = 0; row < count; ++row)
                next.append(model->index(row, 0, index));
        }
        if (rows > kExpandRows)
            break;
        levels = below;
        level = std::move(next);
    }
    view->expandRecursively(top, levels);
}

} // namespace

// --- TreeNodes ------------------------------------------------------------------------------

TreeNode TreeNodes::Add(const QString& key, const QString& text, const QString& image,
                        const QString& selectedImage)
{
    return m_model->add(nullptr, tvwLast, key, text, image, selectedImage);
}

TreeNode TreeNodes::Add(const QString& relative, int relationship, const QString& key,
                        const QString& text, const QString& image, const QString& selectedImage)
{
    return m_model->add(&relative, relationship, key, text, image, selectedImage);
}

void TreeNodes::AddNumbered(std::uint32_t relative, int relationship, std::uint32_t key,
                            const QString& text, std::uint8_t image, std::uint8_t selectedImage)
{
    m_model->addNumbered(relative, relationship, key, text, image, selectedImage);
}

std::uint8_t TreeNodes::ImageId(const QString& imageKey)
{
    return m_model->imageId(imageKey);
}

void TreeNodes::Clear()
{
    m_model->clear();
}

void TreeNodes::Remove(const QString& key)
{
    m_model->remove(key);
}

void TreeNodes::Remove(int index)
{
    m_model->remove(index);
}

int TreeNodes::Count() const
{
    return m_model->count();
}

TreeNode TreeNodes::Item(int index) const
{
    return m_model->item(index);
}

TreeNode TreeNodes::Item(const QString& key) const
{
    return m_model->item(key);
}

bool TreeNodes::Exists(const QString& key) const
{
    return m_model->exists(key);
}

// --- TreeControl ----------------------------------------------------------------------------

TreeControl::TreeControl(QWidget* parent)
    : QTreeView(parent)
    , m_model(new TreeModel(this))
    , m_nodes(m_model)
{
    setHeaderHidden(true);
    setUniformRowHeights(true); // lets the view lay out millions of rows
    setVerticalScrollMode(ScrollPerItem);
    setSelectionMode(SingleSelection);
    setSelectionBehavior(SelectRows);
    setEditTriggers(SelectedClicked | EditKeyPressed);
    setIconSize(QSize(32, 32));
    setItemDelegate(new LabelDelegate(this));
    setModel(m_model);
    // As wide as its widest shown label, so long names and deep levels scroll sideways
    // instead of being cut off at the pane's edge.
    header()->setStretchLastSection(false);
    header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // Files dragged from a file manager (OLEDragDrop).
    setAcceptDrops(true);
    viewport()->setAcceptDrops(true);

    connect(selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { takeViewSelection(); });
    connect(m_model, &TreeModel::selectionSet, this, [this] {
        showModelSelection();
        noteSelection();
    });
    connect(m_model, &QAbstractItemModel::modelReset, this, [this] {
        showModelSelection();
        noteSelection();
    });
    // A slot number may name another node after these; the remembered rows go.
    const auto forgetRows = [this] { m_shownRows.fill({}); };
    connect(m_model, &QAbstractItemModel::modelAboutToBeReset, this, forgetRows);
    connect(m_model, &QAbstractItemModel::rowsAboutToBeRemoved, this, forgetRows);
    connect(m_model, &QAbstractItemModel::layoutAboutToBeChanged, this, forgetRows);
    // The label editor is our child: focus moving from it to another widget is the tree's loss.
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget* old, QWidget* now) {
        const bool fromEditor = old != nullptr && old != this && isAncestorOf(old);
        const bool toUs = now != nullptr && (now == this || isAncestorOf(now));
        if (fromEditor && now != nullptr && !toUs)
            setFocusState(false);
    });
}

TreeControl::~TreeControl() = default;

void TreeControl::SetImageList(ImageList* images)
{
    m_model->setImageList(images);
    if (images != nullptr)
        setIconSize(images->ImageSize);
    viewport()->update();
}

TreeNode TreeControl::SelectedItem() const
{
    return m_model->selectedNode();
}

void TreeControl::SetSelectedItem(const TreeNode& node)
{
    m_model->setSelectedNode(node);
}

void TreeControl::BeginBatch()
{
    m_model->beginBatch();
}

void TreeControl::EndBatch()
{
    m_model->endBatch();
}

void TreeControl::StartLabelEdit()
{
    const QModelIndex index = m_model->indexOf(SelectedItem());
    if (!index.isValid() || m_model->inBatch())
        return;
    scrollTo(index);
    QAbstractItemView::edit(index);
}

void TreeControl::showModelSelection()
{
    if (m_syncingSelection || m_model->inBatch())
        return;
    m_syncingSelection = true;
    const QModelIndex index = m_model->indexOf(m_model->selectedNode());
    if (index.isValid()) {
        revealAncestors(index);
        selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
    } else
        selectionModel()->clear();
    m_syncingSelection = false;
}

// Expanding the ancestors one by one lays the view out again after each of them, which costs
// the depth times the rows shown. With a layout pending, an expand only records the state:
// all of them are recorded first and the view is laid out once.
void TreeControl::revealAncestors(const QModelIndex& index)
{
    // A hidden view lays nothing out; and Qt lays out expanded levels recursively, so a chain
    // deeper than kExpandDepth is left to the view's own step-by-step expansion.
    if (!isVisible())
        return;
    std::vector<QModelIndex> closed;
    int depth = 0;
    for (QModelIndex up = index.parent(); up.isValid(); up = up.parent()) {
        if (++depth > kExpandDepth * 20)
            return;
        if (!isExpanded(up))
            closed.push_back(up);
    }
    if (closed.empty())
        return;
    scheduleDelayedItemsLayout();
    for (auto it = closed.rbegin(); it != closed.rend(); ++it)
        expand(*it);
    executeDelayedItemsLayout();
}

int TreeControl::rowTop(int row) const
{
    const int height = m_rowHeight;
    return verticalScrollMode() == ScrollPerItem ? (row - verticalScrollBar()->value()) * height
                                                 : row * height - verticalScrollBar()->value();
}

TreeControl::ShownRow TreeControl::shownRow(const QModelIndex& index) const
{
    if (!index.isValid() || index.model() != m_model)
        return {};
    const int left = columnViewportPosition(0);
    // Whether the row starts at its place and is as high as the rows were: indexAt maps a
    // height to a row in constant time (uniform row heights).
    const auto holds = [&](int row) {
        const int top = rowTop(row);
        return indexAt(QPoint(left, top)) == index
               && indexAt(QPoint(left, top + m_rowHeight - 1)) == index
               && indexAt(QPoint(left, top + m_rowHeight)) != index;
    };
    if (m_rowHeight > 0) {
        for (const ShownRow& shown : m_shownRows) {
            if (shown.index == index && shown.row >= 0 && holds(shown.row))
                return shown;
        }
    }
    if (verticalScrollMode() == ScrollPerItem && !isRightToLeft() && learnRowHeight()) {
        const int row = rowFromModel(index);
        if (row >= 0 && holds(row)) {
            int depth = 0;
            for (QModelIndex up = index.parent(); up.isValid(); up = up.parent())
                ++depth;
            const ShownRow found{index, row, (depth + (rootIsDecorated() ? 1 : 0)) * indentation()};
            m_shownRows[m_nextShownRow++ % m_shownRows.size()] = found;
            noteRowFound(row);
            return found;
        }
        if (row >= 0)
            m_rowHeight = 0; // rows of another height now: learnt again from Qt's below
    }
    const QRect rect = QTreeView::visualRect(index);
    if (!rect.isValid() || rect.height() <= 0)
        return {};
    m_rowHeight = rect.height();
    const int value = verticalScrollBar()->value();
    ShownRow found;
    found.index = index;
    found.row = verticalScrollMode() == ScrollPerItem ? value + rect.y() / m_rowHeight
                                                      : (rect.y() + value) / m_rowHeight;
    found.indent = rect.x() - left;
    if (!holds(found.row))
        return {}; // rows of differing heights: no shortcut
    m_shownRows[m_nextShownRow++ % m_shownRows.size()] = found;
    return found;
}

QModelIndex TreeControl::indexAtRow(int row) const
{
    if (row < 0)
        return {};
    return indexAt(QPoint(columnViewportPosition(0), rowTop(row)));
}

// Rows are as high as one another: the first boundary below the top row is the height. The
// one learnt before is checked there first (a font or icon size may have changed it).
bool TreeControl::learnRowHeight() const
{
    const int left = columnViewportPosition(0);
    const QModelIndex top = indexAt(QPoint(left, 0));
    if (!top.isValid())
        return false;
    if (m_rowHeight > 0 && indexAt(QPoint(left, m_rowHeight - 1)) == top
        && indexAt(QPoint(left, m_rowHeight)) != top)
        return true;
    int inside = 0;
    int below = 1;
    while (indexAt(QPoint(left, below)) == top) {
        inside = below;
        below *= 2;
        if (below > (1 << 16))
            return false;
    }
    while (below - inside > 1) {
        const int middle = inside + (below - inside) / 2;
        (indexAt(QPoint(left, middle)) == top ? inside : below) = middle;
    }
    m_rowHeight = below;
    return true;
}

// A child's row is its parent's, plus one, plus its row among its siblings, plus the rows shown
// under the siblings before it that are expanded: the guess without those is checked at once
// (indexAt takes constant time with uniform rows), and only when it misses are the rows under
// the parent searched.
int TreeControl::rowFromModel(const QModelIndex& index) const
{
    std::vector<QModelIndex> chain;
    for (QModelIndex up = index; up.isValid(); up = up.parent())
        chain.push_back(up);
    int row = -1; // the invisible root's
    for (auto at = chain.rbegin(); at != chain.rend(); ++at) {
        if (at != chain.rbegin() && !isExpanded(*(at - 1)))
            return -1;
        const int guess = row + 1 + at->row();
        row = indexAtRow(guess) == *at ? guess : searchRow(*at, guess);
        if (row < 0)
            return -1;
    }
    return row;
}

int TreeControl::searchRow(const QModelIndex& index, int guess) const
{
    const QModelIndex parent = index.parent();
    // Where the row shown at p lies against index: -1 before it, 0 it, 1 after it.
    const auto order = [&](int p) {
        QModelIndex at = indexAtRow(p);
        if (at == index)
            return 0;
        bool descendant = false;
        while (at.isValid() && at.parent() != parent) {
            at = at.parent();
            descendant = true;
        }
        if (!at.isValid() || at.row() > index.row() || (at.row() == index.row() && descendant))
            return 1; // past the parent's rows, a later sibling, or under index itself
        return -1;
    };
    // Rows before guess all come before index; the rows from guess on rise with the siblings.
    int before = guess;
    int step = 1;
    int after = guess + step;
    for (int o = order(after); o != 0; o = order(after)) {
        if (o > 0)
            break;
        before = after;
        if (step > (1 << 29))
            return -1;
        step *= 2;
        after = guess + step;
    }
    if (order(after) == 0)
        return after;
    while (after - before > 1) {
        const int middle = before + (after - before) / 2;
        const int o = order(middle);
        if (o == 0)
            return middle;
        (o < 0 ? before : after) = middle;
    }
    return -1;
}

int TreeControl::lastRow(int from) const
{
    int shown = from;
    int step = 1;
    while (indexAtRow(shown + step).isValid()) {
        shown += step;
        if (step < (1 << 29))
            step *= 2;
    }
    for (int gap = step / 2; gap > 0; gap /= 2) {
        if (indexAtRow(shown + gap).isValid())
            shown += gap;
    }
    return shown;
}

void TreeControl::setExpandedNow(const QModelIndex& index, bool open)
{
    scheduleDelayedItemsLayout();
    if (open)
        expand(index);
    else
        collapse(index);
    executeDelayedItemsLayout();
    updateGeometries();
    viewport()->update();
}

QModelIndex TreeControl::moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers)
{
    const bool vertical = action == MoveUp || action == MoveDown || action == MovePageUp
                          || action == MovePageDown || action == MoveHome || action == MoveEnd
                          || action == MoveNext || action == MovePrevious;
    const QModelIndex current = currentIndex();
    if (!current.isValid() || current.model() != m_model || current.column() != 0)
        return QTreeView::moveCursor(action, modifiers);
    // Left on an expanded row collapses it, Right on a closed parent expands it, as Qt's own
    // does; but with a layout pending, as revealAncestors does, so that the state is only
    // recorded and the view laid out once, without Qt's search for the row first.
    const bool closing = action == MoveLeft && isExpanded(current)
                         && horizontalScrollBar()->value() == horizontalScrollBar()->minimum();
    const bool opening = action == MoveRight && !isExpanded(current)
                         && m_model->hasChildren(current);
    if ((closing || opening) && itemsExpandable()) {
        setExpandedNow(current, opening);
        return current;
    }
    if (!vertical)
        return QTreeView::moveCursor(action, modifiers);
    executeDelayedItemsLayout();
    const ShownRow shown = shownRow(current);
    if (shown.row < 0 || m_rowHeight <= 0)
        return QTreeView::moveCursor(action, modifiers);
    // As Qt's: the row a viewport's height further, where a row's place is counted from the
    // top row shown (a page up from near the top rounds towards it).
    const int top = verticalScrollBar()->value();
    const auto rowAt = [&](int y) {
        return top + (y >= 0 ? y / m_rowHeight : -((-y + m_rowHeight - 1) / m_rowHeight));
    };
    const int down = rowAt((shown.row - top) * m_rowHeight + viewport()->height());
    const int up = rowAt((shown.row - top) * m_rowHeight - viewport()->height());
    int target = shown.row;
    switch (action) {
    case MoveUp:
    case MovePrevious:
        target = std::max(0, shown.row - 1);
        break;
    case MoveDown:
    case MoveNext:
        target = indexAtRow(shown.row + 1).isValid() ? shown.row + 1 : shown.row;
        break;
    case MovePageUp:
        target = std::max(0, up);
        break;
    case MovePageDown:
        target = indexAtRow(down).isValid() ? down : lastRow(shown.row);
        break;
    case MoveHome:
        target = 0;
        break;
    case MoveEnd:
        target = lastRow(shown.row);
        break;
    default:
        break;
    }
    const QModelIndex found = indexAtRow(target);
    return found.isValid() ? found : QTreeView::moveCursor(action, modifiers);
}

void TreeControl::setSelection(const QRect& rect, QItemSelectionModel::SelectionFlags command)
{
    if (selectionModel() != nullptr && !rect.isNull()) {
        executeDelayedItemsLayout();
        const QModelIndex first = indexAt(rect.normalized().topLeft());
        if (first.isValid() && first == indexAt(rect.normalized().bottomRight())) {
            selectionModel()->select(QItemSelection(first, first), command);
            return;
        }
    }
    QTreeView::setSelection(rect, command);
}

QRegion TreeControl::visualRegionForSelection(const QItemSelection& selection) const
{
    QRegion region;
    for (const QItemSelectionRange& range : selection) {
        if (!range.isValid())
            continue;
        if (range.height() > 64 || range.model() != m_model)
            return QTreeView::visualRegionForSelection(selection);
        for (int row = range.top(); row <= range.bottom(); ++row) {
            const QModelIndex index = m_model->index(row, 0, range.parent());
            const QRect rect = visualRect(index);
            if (rect.isValid())
                region += QRect(columnViewportPosition(0), rect.top(), columnWidth(0),
                                rect.height());
        }
    }
    return region;
}

QRect TreeControl::visualRect(const QModelIndex& index) const
{
    if (!index.isValid() || index.model() != m_model || index.column() != 0 || isIndexHidden(index))
        return QTreeView::visualRect(index);
    const ShownRow shown = shownRow(index);
    if (shown.row < 0)
        return QTreeView::visualRect(index);
    return QRect(columnViewportPosition(0) + shown.indent, rowTop(shown.row),
                 columnWidth(0) - shown.indent, m_rowHeight);
}

void TreeControl::scrollTo(const QModelIndex& index, ScrollHint hint)
{
    if (!index.isValid() || index.model() != m_model || index.column() != 0
        || verticalScrollMode() != ScrollPerItem) {
        QTreeView::scrollTo(index, hint);
        return;
    }
    revealAncestors(index);
    executeDelayedItemsLayout();
    updateGeometries(); // scroll bar ranges as the rows now are
    const ShownRow shown = shownRow(index);
    if (shown.row < 0) {
        QTreeView::scrollTo(index, hint);
        return;
    }
    QScrollBar* bar = verticalScrollBar();
    const int top = bar->value();
    const int page = std::max(1, bar->pageStep());
    switch (hint) {
    case EnsureVisible:
        if (shown.row < top)
            bar->setValue(shown.row);
        else if (shown.row >= top + page)
            bar->setValue(shown.row - page + 1);
        break;
    case PositionAtTop:
        bar->setValue(shown.row);
        break;
    case PositionAtBottom:
        bar->setValue(shown.row - page + 1);
        break;
    case PositionAtCenter:
        bar->setValue(shown.row - page / 2);
        break;
    }
    // Sideways: the label from one indentation before it, unless it is in view already.
    QScrollBar* sideways = horizontalScrollBar();
    const int start = columnViewportPosition(0) + shown.indent;
    const int width = viewport()->width();
    if (start - indentation() < 0 || start + std::min(width / 2, 8 * indentation()) > width)
        sideways->setValue(sideways->value() + start - indentation());
}

// As Qt's own, column by column from the row's own mark outwards, but only the columns that
// meet the pane: the walk up the ancestors stops at the pane's left edge.
void TreeControl::drawBranches(QPainter* painter, const QRect& rect, const QModelIndex& index) const
{
    if (alternatingRowColors() || index.model() != m_model) {
        QTreeView::drawBranches(painter, rect, index);
        return;
    }
    const bool reverse = isRightToLeft();
    const int indent = indentation();
    const QModelIndex root = rootIndex();
    QRect visible = viewport()->rect();
    if (painter->hasClipping())
        visible &= painter->clipBoundingRect().toAlignedRect();
    const auto inView = [&](const QRect& column) {
        return column.right() >= visible.left() && column.left() <= visible.right();
    };
    // Past the pane on the side the walk goes to: no further column can meet it.
    const auto beyond = [&](const QRect& column) {
        return reverse ? column.left() > visible.right() : column.right() < visible.left();
    };

    QStyleOptionViewItem opt;
    initViewItemOption(&opt);
    QStyle::State extraFlags = QStyle::State_None;
    if (isEnabled())
        extraFlags |= QStyle::State_Enabled;
    if (hasFocus())
        extraFlags |= QStyle::State_Active;
    const QPoint oldOrigin = painter->brushOrigin();
    if (verticalScrollMode() == ScrollPerPixel)
        painter->setBrushOrigin(QPoint(0, verticalOffset()));
    const QModelIndex parent = index.parent();
    const bool hoverRow = selectionBehavior() == SelectRows && opt.showDecorationSelected
                          && m_hover.isValid() && parent == m_hover.parent()
                          && index.row() == m_hover.row();
    const bool hoverBranch = m_hoverBranch.isValid() && m_hoverBranch == index;
    if (selectionModel()->isSelected(index))
        extraFlags |= QStyle::State_Selected;

    QRect primitive(reverse ? rect.left() : rect.right() + 1 - indent, rect.top(), indent,
                    rect.height());
    const auto step = [&] { primitive.translate(reverse ? indent : -indent, 0); };
    // The row's own mark, unless a top-level row goes undecorated.
    if (rootIsDecorated() || parent != root) {
        opt.rect = primitive;
        const bool children = m_model->hasChildren(index);
        opt.state = QStyle::State_Item | extraFlags
                    | (index.row() + 1 < m_model->rowCount(parent) ? QStyle::State_Sibling
                                                                   : QStyle::State_None)
                    | (children ? QStyle::State_Children : QStyle::State_None)
                    | (isExpanded(index) ? QStyle::State_Open : QStyle::State_None);
        opt.state.setFlag(QStyle::State_MouseOver, hoverRow || hoverBranch);
        if (inView(primitive))
            style()->drawPrimitive(QStyle::PE_IndicatorBranch, &opt, painter, this);
    }
    // Then one column per ancestor: its line goes on when it has later siblings.
    QModelIndex current = parent;
    while (current.isValid() && current != root) {
        const QModelIndex ancestor = current.parent();
        if (!rootIsDecorated() && ancestor == root)
            break;
        step();
        if (beyond(primitive))
            break;
        if (inView(primitive)) {
            opt.rect = primitive;
            opt.state = extraFlags;
            if (current.row() + 1 < m_model->rowCount(ancestor))
                opt.state |= QStyle::State_Sibling;
            opt.state.setFlag(QStyle::State_MouseOver, hoverRow || hoverBranch);
            style()->drawPrimitive(QStyle::PE_IndicatorBranch, &opt, painter, this);
        }
        current = ancestor;
    }
    painter->setBrushOrigin(oldOrigin);
}

bool TreeControl::viewportEvent(QEvent* event)
{
    switch (event->type()) {
    case QEvent::HoverEnter:
    case QEvent::HoverMove: {
        const QPoint at = static_cast<QHoverEvent*>(event)->position().toPoint();
        const QModelIndex hit = indexAt(at);
        m_hover = hit;
        m_hoverBranch = QPersistentModelIndex();
        if (!hit.isValid() || !m_model->hasChildren(hit)
            || (!rootIsDecorated() && hit.parent() == rootIndex()))
            break;
        int levels = rootIsDecorated() ? 1 : 0;
        for (QModelIndex up = hit.parent(); up.isValid() && up != rootIndex(); up = up.parent())
            ++levels;
        const int left = columnViewportPosition(0);
        const int x = isRightToLeft() ? left + columnWidth(0) - levels * indentation()
                                      : left + (levels - 1) * indentation();
        const QRect row = visualRect(hit);
        QStyleOption option;
        option.initFrom(this);
        option.rect = QRect(x, row.top(), indentation(), row.height());
        if (style()->subElementRect(QStyle::SE_TreeViewDisclosureItem, &option, this).contains(at))
            m_hoverBranch = hit;
        break;
    }
    case QEvent::HoverLeave:
        m_hover = QPersistentModelIndex();
        m_hoverBranch = QPersistentModelIndex();
        break;
    default:
        break;
    }
    return QTreeView::viewportEvent(event);
}

// A node's picture (it switches as the selection moves): its row is repainted. Qt's own first
// searches the shown rows for the node, to refresh a height that uniform rows do not have.
void TreeControl::dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight,
                              const QList<int>& roles)
{
    if (topLeft == bottomRight && roles.size() == 1 && roles.first() == Qt::DecorationRole) {
        if (isVisible())
            update(topLeft);
        return;
    }
    QTreeView::dataChanged(topLeft, bottomRight, roles);
}

void TreeControl::takeViewSelection()
{
    if (m_syncingSelection || m_model->inBatch())
        return;
    const QModelIndexList selected = selectionModel()->selectedIndexes();
    m_syncingSelection = true;
    m_model->setSelectedNode(selected.isEmpty() ? TreeNode() : m_model->nodeAt(selected.first()));
    m_syncingSelection = false;
    noteSelection();
}

void TreeControl::noteSelection()
{
    if (m_model->inBatch())
        return;
    const TreeNode now = SelectedItem();
    if (now == m_announced)
        return;
    m_announced = now;
    Deliver("SelectionChanged", [this] { emit SelectionChanged(); });
}

bool TreeControl::edit(const QModelIndex& index, EditTrigger trigger, QEvent* event)
{
    if (m_model->inBatch())
        return false;
    return QTreeView::edit(index, trigger, event);
}

// Only the left button selects: the context menu of a right click concerns the node that is
// already selected.
void TreeControl::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        event->accept();
        return;
    }
    if (clickMark(event))
        return;
    const QModelIndex hit = indexAt(event->position().toPoint());
    const TreeNode before = SelectedItem();
    QTreeView::mousePressEvent(event);
    const TreeNode after = SelectedItem();
    const QModelIndex selected = m_model->indexOf(after);
    // A click that took the selection away (Ctrl+click) is a selection too: of nothing.
    if ((hit.isValid() && selected == hit) || (before && !after))
        Deliver("Click", [this] { emit Click(); });
}

void TreeControl::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        event->accept();
        return;
    }
    QTreeView::mouseDoubleClickEvent(event);
}

void TreeControl::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) {
        if (!clickMark(event))
            QTreeView::mouseReleaseEvent(event);
    } else
        event->accept();
    const int button = MouseButtonCode(event->button());
    if (button == 0)
        return;
    const QPoint at = event->position().toPoint();
    const int shift = ShiftKeyCodes(event->modifiers());
    Deliver("MouseUp", [&] { emit MouseUp(button, shift, at.x(), at.y()); });
}

void TreeControl::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Asterisk) {
        ExpandLevels(this, currentIndex());
        event->accept();
        return;
    }
    // Qt's own expands or collapses the row alone, laying out its rows one by one, and then
    // searches every shown row for a label starting with the sign.
    if (event->key() == Qt::Key_Plus || event->key() == Qt::Key_Minus) {
        event->accept();
        const QModelIndex current = currentIndex();
        const bool open = event->key() == Qt::Key_Plus;
        if (current.isValid() && itemsExpandable() && isExpanded(current) != open
            && (!open || m_model->hasChildren(current)))
            setExpandedNow(current, open);
        return;
    }
    if (event->key() == Qt::Key_Menu
        || (event->key() == Qt::Key_F10 && event->modifiers() == Qt::ShiftModifier)) {
        event->accept();
        const QModelIndex index = m_model->indexOf(SelectedItem());
        if (index.isValid())
            scrollTo(index);
        const QRect row = index.isValid() ? visualRect(index) : QRect();
        // Below the label's start, as a right click on it would place it.
        const QPoint at = row.isValid() && viewport()->rect().intersects(row)
                              ? QPoint(row.left() + iconSize().width(), row.bottom())
                              : QPoint(0, 0);
        const QPoint global = viewport()->mapToGlobal(at);
        Deliver("MenuKey", [&] { emit MenuKey(global); });
        return;
    }
    const TreeNode before = SelectedItem();
    QTreeView::keyPressEvent(event);
    const TreeNode after = SelectedItem();
    if (after != before)
        Deliver("Click", [this] { emit Click(); });
}

void TreeControl::focusInEvent(QFocusEvent* event)
{
    QTreeView::focusInEvent(event);
    viewport()->update();
    setFocusState(true);
}

// A frame in the highlight colour while the tree has the keyboard focus: the styles draw none
// around an item view, and the current row's dotted rectangle is easy to miss.
void TreeControl::paintEvent(QPaintEvent* event)
{
    noteRowUnderMouse();
    QTreeView::paintEvent(event);
    if (!hasFocus())
        return;
    QPainter painter(viewport());
    const QColor colour = palette().color(QPalette::Active, QPalette::Highlight);
    const QRect r = viewport()->rect();
    const int w = kFocusFrameWidth;
    painter.fillRect(QRect(r.left(), r.top(), r.width(), w), colour);
    painter.fillRect(QRect(r.left(), r.bottom() - w + 1, r.width(), w), colour);
    painter.fillRect(QRect(r.left(), r.top(), w, r.height()), colour);
    painter.fillRect(QRect(r.right() - w + 1, r.top(), w, r.height()), colour);
}

// Scrolling moves the painted pixels, the frame's with them: paint it afresh where it belongs.
void TreeControl::scrollContentsBy(int dx, int dy)
{
    QTreeView::scrollContentsBy(dx, dy);
    if (hasFocus())
        viewport()->update();
}

// Switching to another application or opening a pop-up menu is not a loss of focus within
// the window, and neither is focus going to our own label editor.
void TreeControl::focusOutEvent(QFocusEvent* event)
{
    QTreeView::focusOutEvent(event);
    viewport()->update();
    if (event->reason() == Qt::ActiveWindowFocusReason || event->reason() == Qt::PopupFocusReason)
        return;
    QWidget* now = QApplication::focusWidget();
    if (now != nullptr && isAncestorOf(now))
        return;
    setFocusState(false);
}

void TreeControl::setFocusState(bool inside)
{
    if (inside == m_hasFocus)
        return;
    m_hasFocus = inside;
    if (inside)
        Deliver("GotFocus", [this] { emit GotFocus(); });
    else
        Deliver("LostFocus", [this] { emit LostFocus(); });
}

namespace {

// Whether the drag carries something OLEDragDrop's handler can open: a local file, not a folder.
bool CarriesAFile(const QMimeData* data)
{
    if (data == nullptr || !data->hasUrls())
        return false;
    for (const QUrl& url : data->urls())
        if (url.isLocalFile() && !QFileInfo(url.toLocalFile()).isDir())
            return true;
    return false;
}

} // namespace

void TreeControl::dragEnterEvent(QDragEnterEvent* event)
{
    if (CarriesAFile(event->mimeData()))
        event->acceptProposedAction();
    else
        event->ignore();
}

void TreeControl::dragMoveEvent(QDragMoveEvent* event)
{
    if (CarriesAFile(event->mimeData()))
        event->acceptProposedAction();
    else
        event->ignore();
}

void TreeControl::dropEvent(QDropEvent* event)
{
    if (!CarriesAFile(event->mimeData())) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    emit OLEDragDrop(event->mimeData());
}

void TreeControl::DetachNode(const QString& key)
{
    const TreeNode node = m_nodes.Item(key);
    std::vector<TreeNode> expanded;
    for (const TreeNode& listed : m_model->listedIn(node))
        if (isExpanded(m_model->indexOf(listed)))
            expanded.push_back(listed);
    m_model->detach(node, expanded);
}

bool TreeControl::ReattachNode(const QString& relative, int relationship, const QString& key)
{
    std::vector<TreeNode> expanded;
    if (!m_model->reattach(relative, relationship, key, expanded))
        return false;
    if (!expanded.empty()) {
        // With a layout pending, an expand only records the state: one layout for them all.
        scheduleDelayedItemsLayout();
        for (const TreeNode& node : expanded)
            expand(m_model->indexOf(node));
    }
    return true;
}

void TreeControl::ReleaseNode(const QString& key)
{
    m_model->release(key);
}

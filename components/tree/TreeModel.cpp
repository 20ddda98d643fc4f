#include "TreeModel.h"

#include "ImageList.h"
#include "KeyNumber.h"
#include "SystemColors.h"
#include "TreeRelationship.h"

#include <QBrush>
#include <QIcon>

#include <algorithm>
#include <limits>
#include <optional>
#include <string_view>

namespace {

[[noreturn]] void Fail(const QString& description)
{
    throw TreeError(description.toStdString());
}

// The number of a key "k" + decimal in its canonical spelling (no sign, no leading zero), or -1.
std::int64_t KeyNumber(const QString& key)
{
    if (!key.startsWith(QLatin1Char('k')))
        return -1;
    const std::optional<std::uint32_t> number = keys::parseKeyNumber(
        std::u16string_view(QStringView(key).utf16() + 1, static_cast<std::size_t>(key.size() - 1)),
        0xFFFFFFFEu);
    return number ? std::int64_t{*number} : -1;
}

// A slot of the recent labels for a label's data: one comparison finds a label handed over
// before, whichever of a document's element names it is.
std::size_t RecentSlot(const QChar* data)
{
    const auto bits = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(data));
    return static_cast<std::size_t>(((bits >> 3) * 0x9E3779B97F4A7C15ull) >> 58); // 64 slots
}

QString KeyText(std::uint32_t number)
{
    return QLatin1Char('k') + QString::number(number);
}

} // namespace

TreeModel::TreeModel(QObject* parent)
    : QAbstractItemModel(parent)
{
    clear();
}

TreeModel::~TreeModel() = default;

// --- QAbstractItemModel ---------------------------------------------------------------------

QModelIndex TreeModel::index(int row, int column, const QModelIndex& parent) const
{
    if (row < 0 || column != 0 || parent.column() > 0)
        return {};
    const std::uint32_t p = parent.isValid() ? static_cast<std::uint32_t>(parent.internalId())
                                             : kRoot;
    if (p != kRoot && !live(p))
        return {};
    const Rows& rows = rowsOf(p);
    if (static_cast<std::size_t>(row) >= rows.ids.size())
        return {};
    return createIndex(row, 0, static_cast<quintptr>(rows.ids[static_cast<std::size_t>(row)]));
}

TreeModel::ChildIds TreeModel::childIds(const QModelIndex& parent) const
{
    if (parent.column() > 0)
        return {};
    const std::uint32_t p = parent.isValid() ? static_cast<std::uint32_t>(parent.internalId())
                                             : kRoot;
    if ((p != kRoot && !live(p)) || !idHasChildren(p))
        return {};
    const Rows& rows = rowsOf(p);
    return {rows.ids.data(), static_cast<int>(rows.ids.size())};
}

QModelIndex TreeModel::parent(const QModelIndex& child) const
{
    if (!child.isValid())
        return {};
    const auto id = static_cast<std::uint32_t>(child.internalId());
    if (!live(id))
        return {};
    return indexOfId(m_nodes[id].parent);
}

int TreeModel::rowCount(const QModelIndex& parent) const
{
    if (parent.column() > 0)
        return 0;
    const std::uint32_t p = parent.isValid() ? static_cast<std::uint32_t>(parent.internalId())
                                             : kRoot;
    if (p != kRoot && !live(p))
        return 0;
    return static_cast<int>(childCountOf(p));
}

int TreeModel::columnCount(const QModelIndex& parent) const
{
    return parent.column() > 0 ? 0 : 1;
}

// Views ask this of every row they show: answered without listing the children.
bool TreeModel::hasChildren(const QModelIndex& parent) const
{
    if (parent.column() > 0)
        return false;
    const std::uint32_t p = parent.isValid() ? static_cast<std::uint32_t>(parent.internalId())
                                             : kRoot;
    // From a bit per node: Qt asks this of every row it lays out, and reading the nodes
    // themselves costs a cache miss each under a parent of a million rows.
    const std::size_t word = p / 64;
    return word < m_parentBits.size() && (m_parentBits[word] >> (p % 64) & 1u) != 0;
}

QVariant TreeModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid())
        return {};
    const auto id = static_cast<std::uint32_t>(index.internalId());
    if (!live(id))
        return {};
    const Look& look = lookOf(id);
    switch (role) {
    case Qt::DisplayRole:
    case Qt::EditRole:
        return m_labels[look.label];
    case Qt::DecorationRole: {
        if (m_images == nullptr)
            return {};
        const QString& name = m_imageNames[id == m_selected ? look.selectedImage : look.image];
        if (name.isEmpty() || !m_images->Exists(name))
            return {};
        return m_images->Item(name);
    }
    case Qt::BackgroundRole:
        return QBrush(ColorFromOle(m_backColors.value(id, vbWindowBackground)));
    default:
        return {};
    }
}

bool TreeModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    if (!index.isValid() || (role != Qt::EditRole && role != Qt::DisplayRole))
        return false;
    const auto id = static_cast<std::uint32_t>(index.internalId());
    if (!live(id))
        return false;
    setLabel(id, value.toString());
    notifyChanged(id, Qt::DisplayRole);
    return true;
}

Qt::ItemFlags TreeModel::flags(const QModelIndex& index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsEditable;
}

// --- The node collection --------------------------------------------------------------------

TreeNode TreeModel::add(const QString* relative, int relationship, const QString& key,
                        const QString& text, const QString& image, const QString& selectedImage)
{
    std::uint32_t relativeId = kRoot;
    if (relative != nullptr) {
        if (relationship < tvwFirst || relationship > tvwChild)
            Fail(QStringLiteral("Invalid relationship %1 (0 first, 1 last, 2 next, 3 previous, "
                                "4 child)")
                     .arg(relationship));
        relativeId = findKey(*relative);
    }
    if (keyFind(key) != kNone)
        Fail(QStringLiteral("The key \"%1\" is already used by another node of the tree").arg(key));
    const Look look{internLabel(text), imageId(image), imageId(selectedImage)};
    const std::int64_t number = KeyNumber(key);
    const Place place = placeNew(relativeId, relationship);
    // A key out of the numeric order (or of another form) goes to the side table.
    if (number > m_lastNumber)
        return handle(insertNode(place, number, look));
    if (number >= 0) {
        if (const std::uint32_t slot = revivable(place, static_cast<std::uint32_t>(number));
            slot != kNone)
            return handle(insertNode(place, number, look, slot));
    }
    const auto next = static_cast<std::uint32_t>(m_nodes.size());
    if (!key.isEmpty()) {
        m_textKeys.insert(key, next);
        m_keyTexts.insert(next, key);
    }
    try {
        return handle(insertNode(place, -1, look));
    } catch (...) {
        m_textKeys.remove(key);
        m_keyTexts.remove(next);
        throw;
    }
}

void TreeModel::addNumbered(std::uint32_t relative, int relationship, std::uint32_t key,
                            const QString& text, std::uint8_t image, std::uint8_t selectedImage)
{
    if (relative == 0 || key <= m_lastNumber) {
        const QString relativeKey = KeyText(relative);
        add(relative == 0 ? nullptr : &relativeKey, relationship, KeyText(key), text,
            m_imageNames.value(image), m_imageNames.value(selectedImage));
        return;
    }
    if (relationship < tvwFirst || relationship > tvwChild)
        Fail(QStringLiteral("Invalid relationship %1").arg(relationship));
    std::uint32_t relativeId = numberFind(relative);
    if (relativeId == kNone && !m_textKeys.isEmpty())
        relativeId = keyFind(KeyText(relative));
    if (relativeId == kNone)
        Fail(QStringLiteral("No node of the tree has the key \"%1\"").arg(KeyText(relative)));
    if (image >= m_imageNames.size() || selectedImage >= m_imageNames.size())
        Fail(QStringLiteral("Unknown image"));
    insertNode(placeNew(relativeId, relationship), key,
               Look{internLabel(text), image, selectedImage});
}

std::uint8_t TreeModel::imageId(const QString& name)
{
    for (qsizetype i = 0; i < m_imageNames.size(); ++i)
        if (m_imageNames[i] == name)
            return static_cast<std::uint8_t>(i);
    if (m_imageNames.size() > std::numeric_limits<std::uint8_t>::max())
        Fail(QStringLiteral("Too many different image keys in the tree"));
    m_imageNames.append(name);
    return static_cast<std::uint8_t>(m_imageNames.size() - 1);
}

TreeModel::Place TreeModel::placeNew(std::uint32_t relativeId, int relationship) const
{
    if (relativeId == kRoot)
        return {};
    const Node& r = m_nodes[relativeId];
    switch (relationship) {
    case tvwFirst:
        return {r.parent, firstChildOf(r.parent)};
    case tvwLast:
        return {r.parent, kNone};
    case tvwNext:
        return {r.parent, r.next};
    case tvwPrevious:
        return {r.parent, relativeId};
    default:
        return {relativeId, kNone};
    }
}

// Everything that can fail happens before the first change. revived: a removed slot that
// takes the node instead of a new one (see revivable).
std::uint32_t TreeModel::insertNode(Place place, std::int64_t number, Look look,
                                    std::uint32_t revived)
{
    const bool fresh = revived == kNone;
    auto id = revived;
    std::uint8_t keyStep = 0;
    if (fresh) {
        if (m_nodes.size() == std::numeric_limits<std::uint32_t>::max() - 1)
            Fail(QStringLiteral("The tree cannot hold more nodes"));
        m_nodes.reserveOne();
        id = static_cast<std::uint32_t>(m_nodes.size());
        if (id / 64 >= m_parentBits.size())
            m_parentBits.push_back(0);
        const std::uint32_t key = number >= 0 ? static_cast<std::uint32_t>(number)
                                              : static_cast<std::uint32_t>(
                                                  std::max<std::int64_t>(m_lastNumber, 0));
        m_keys.add(id, key);
        keyStep = m_keys.set(id, key, 0);
    }
    const std::uint32_t lookId = internLook(look);
    if (lookId >= kBigLook)
        m_bigLooks[id] = lookId;
    const bool signal = !inBatch();
    const bool append = place.before == kNone;
    // Out of order once, a parent's rows keep a map (emptied or not) from then on.
    const bool mapped = !(m_nodes[place.parent].flags & fChildrenInOrder);
    std::uint32_t row = 0;
    Rows* rows = rowsToInsertInto(place, signal, row);
    // A revived slot keeps the parent's order: no map of rows to grow.
    if (rows != nullptr && ((!append && fresh) || mapped || !rows->rowOf.empty()))
        rows->rowOf.reserve(rows->ids.size() + 1);
    const std::uint32_t previous = append ? lastChildOf(place.parent)
                                          : previousSibling(place.before);
    if (previous == kNone)
        holdFirstChild(place.parent, id);

    if (signal)
        beginInsertRows(indexOfId(place.parent), static_cast<int>(row), static_cast<int>(row));

    Node& node = fresh ? m_nodes.pushBack(Node{}) : m_nodes[id];
    node.look = static_cast<std::uint16_t>(std::min<std::uint32_t>(lookId, kBigLook));
    if (fresh)
        node.keyDelta = keyStep;
    node.flags = fAlive | fChildrenInOrder | (number >= 0 ? 0 : fTextKey);
    if (fresh && number >= 0)
        m_lastNumber = number;
    linkRow(place, id, previous, rows, row);
    ++m_liveCount;
    if (!fresh)
        --m_deadCount;
    m_lastAdded = id;
    if (fresh || m_tailLive == kNone || m_tailLive < id)
        m_tailLive = id;
    m_liveOrderValid = false;

    if (signal)
        endInsertRows();
    return id;
}

// A node removed and added again under its key (a removal taken back) gets its old slot back
// when there it keeps its parent's children in slot order: a new slot (the last) inserted
// among them would make the parent keep a map of row numbers, built over all its children
// (a million under a wide parent). kNone when it does not fit, or the slot is kept by detach.
std::uint32_t TreeModel::revivable(Place place, std::uint32_t number) const
{
    const std::uint32_t slot = numberSlot(number);
    if (slot == kNone || (m_nodes[slot].flags & (fAlive | fKept))
        || !keepsOrder(place, kNone, slot))
        return kNone;
    const std::uint32_t previous = place.before == kNone ? lastChildOf(place.parent)
                                                         : previousSibling(place.before);
    return keepsOrder(place, previous, slot) ? slot : kNone;
}

std::uint32_t TreeModel::numberSlot(std::uint32_t number) const
{
    std::uint32_t slot = m_keys.lowerBound(1, m_nodes.size(), number,
                                           [this](std::uint32_t s) { return m_nodes[s].keyDelta; });
    for (; slot < m_nodes.size() && keyOf(slot) == number; ++slot)
        if (!(m_nodes[slot].flags & fTextKey))
            return slot;
    return kNone;
}

// The listed rows of place's parent, listed now when a view is told of the insertion, with
// room for one more; row: where the node goes. nullptr when neither needs them.
TreeModel::Rows* TreeModel::rowsToInsertInto(Place place, bool signal, std::uint32_t& row)
{
    const auto cached = m_rows.empty() ? m_rows.end() : m_rows.find(place.parent);
    if (!signal && cached == m_rows.end())
        return nullptr;
    auto* rows = const_cast<Rows*>(&rowsOf(place.parent));
    row = place.before == kNone ? static_cast<std::uint32_t>(rows->ids.size())
                                : rowOf(place.before);
    // Grown by half again: one more each time would copy the whole list on every add under a
    // shown parent.
    if (rows->ids.size() == rows->ids.capacity())
        rows->ids.reserve(rows->ids.size() + rows->ids.size() / 2 + 16);
    return rows;
}

bool TreeModel::keepsOrder(Place place, std::uint32_t previous, std::uint32_t id) const
{
    return (m_nodes[place.parent].flags & fChildrenInOrder) && (previous == kNone || previous < id)
           && (place.before == kNone || id < place.before);
}

// Links id into its place after previous (kNone: first) and, when listed, into the rows at row:
// what unlinkRow undoes.
void TreeModel::linkRow(Place place, std::uint32_t id, std::uint32_t previous, Rows* rows,
                        std::uint32_t row)
{
    const bool inOrder = keepsOrder(place, previous, id);
    Node& node = m_nodes[id];
    node.parent = place.parent;
    node.next = place.before;
    m_parentBits[place.parent / 64] |= std::uint64_t(1) << (place.parent % 64);
    if (previous == kNone)
        setFirstChild(place.parent, id);
    else
        m_nodes[previous].next = id;
    if (place.before == kNone) {
        if (!m_lastChildren.empty())
            if (const auto known = m_lastChildren.find(place.parent); known != m_lastChildren.end())
                known->second = id;
        m_appendParent = place.parent;
        m_appendLast = id;
    }
    if (!inOrder)
        m_nodes[place.parent].flags &= ~fChildrenInOrder;
    if (rows != nullptr)
        insertRow(*rows, row, id, inOrder);
}

std::uint32_t TreeModel::previousSibling(std::uint32_t id) const
{
    const std::uint32_t parent = m_nodes[id].parent;
    const auto cached = m_rows.find(parent);
    if (cached != m_rows.end()) {
        const std::uint32_t row = rowOf(id);
        return row == 0 ? kNone : cached->second->ids[row - 1];
    }
    std::uint32_t previous = kNone;
    for (std::uint32_t c = firstChildOf(parent); c != id; c = m_nodes[c].next)
        previous = c;
    return previous;
}

std::uint32_t TreeModel::firstChildOf(std::uint32_t id) const
{
    if (!hasChild(id))
        return kNone;
    return (m_nodes[id].flags & fFirstChildNext) ? id + 1 : m_firstChildren.at(id);
}

void TreeModel::holdFirstChild(std::uint32_t id, std::uint32_t child)
{
    if (child != kNone && child != id + 1)
        m_firstChildren.try_emplace(id, kNone);
}

void TreeModel::setFirstChild(std::uint32_t id, std::uint32_t child)
{
    Node& node = m_nodes[id];
    if (child != kNone && child == id + 1) {
        node.flags |= fFirstChildNext;
        m_firstChildren.erase(id);
    } else if (child == kNone) {
        node.flags &= ~fFirstChildNext;
        m_firstChildren.erase(id);
    } else {
        node.flags &= ~fFirstChildNext;
        m_firstChildren.at(id) = child;
    }
}

std::uint32_t TreeModel::lastChildOf(std::uint32_t parent) const
{
    if (!hasChild(parent))
        return kNone;
    // A live child of parent without a next sibling is its last: the child appended last,
    // mostly (a load appends under the same parent again and again).
    if (parent == m_appendParent && live(m_appendLast)) {
        const Node& node = m_nodes[m_appendLast];
        if (node.parent == parent && node.next == kNone)
            return m_appendLast;
    }
    // Else one found from the node added last. The ancestors of a live node are live, and the
    // walk ends at the invisible root, whose parent is kNone.
    if (live(m_lastAdded)) {
        std::uint32_t id = m_lastAdded;
        for (int steps = 0; steps < 8 && id != kNone; ++steps) {
            const Node& node = m_nodes[id];
            if (node.parent == parent) {
                if (node.next == kNone)
                    return id;
                break;
            }
            id = node.parent;
        }
    }
    if (const auto known = m_lastChildren.find(parent); known != m_lastChildren.end())
        return known->second;
    std::uint32_t last = firstChildOf(parent);
    std::uint32_t steps = 0;
    for (; m_nodes[last].next != kNone; last = m_nodes[last].next)
        ++steps;
    if (steps >= 16)
        m_lastChildren.emplace(parent, last);
    return last;
}

void TreeModel::remove(const QString& key)
{
    removeId(findKey(key));
}

void TreeModel::remove(int index)
{
    removeId(idOf(item(index)));
}

int TreeModel::count() const
{
    return static_cast<int>(m_liveCount);
}

TreeNode TreeModel::item(int index) const
{
    if (index < 1 || static_cast<std::uint32_t>(index) > m_liveCount)
        Fail(QStringLiteral("Node index %1 is out of range (the tree has %2 nodes)")
                 .arg(index)
                 .arg(m_liveCount));
    return handle(liveAt(static_cast<std::uint32_t>(index - 1)));
}

TreeNode TreeModel::item(const QString& key) const
{
    return handle(findKey(key));
}

bool TreeModel::exists(const QString& key) const
{
    return keyFind(key) != kNone;
}

std::uint32_t TreeModel::findKey(const QString& key) const
{
    const std::uint32_t id = keyFind(key);
    if (id == kNone)
        Fail(QStringLiteral("No node of the tree has the key \"%1\"").arg(key));
    return id;
}

std::uint32_t TreeModel::keyFind(const QString& key) const
{
    if (key.isEmpty())
        return kNone;
    if (!m_textKeys.isEmpty()) {
        const auto it = m_textKeys.constFind(key);
        if (it != m_textKeys.cend())
            return it.value();
    }
    const std::int64_t number = KeyNumber(key);
    return number < 0 ? kNone : numberFind(static_cast<std::uint32_t>(number));
}

// Adds name their parent, which is nearly always the last node added or one of its nearest
// ancestors; anything else is a binary search, numeric keys growing along the array.
std::uint32_t TreeModel::numberFind(std::uint32_t number) const
{
    // The node added last, or the parent appended under last.
    for (const std::uint32_t id : {m_lastAdded, m_appendParent}) {
        if (live(id) && (m_nodes[id].flags & fTextKey) == 0 && keyOf(id) == number)
            return id;
    }
    // Where every key is a node's (a document's load), keys and slots advance together.
    if (number <= m_lastNumber && m_lastNumber - number < m_nodes.size()) {
        const auto guess = static_cast<std::uint32_t>(m_nodes.size() - 1 - (m_lastNumber - number));
        if (guess != kRoot && keyOf(guess) == number
            && (m_nodes[guess].flags & (fAlive | fTextKey)) == fAlive)
            return guess;
    }
    std::uint32_t id = m_lastAdded;
    for (int steps = 0; steps < 8 && live(id); ++steps, id = m_nodes[id].parent) {
        if (keyOf(id) == number && !(m_nodes[id].flags & fTextKey))
            return id;
    }
    std::uint32_t lo = m_keys.lowerBound(
        1, m_nodes.size(), number, [this](std::uint32_t slot) { return m_nodes[slot].keyDelta; });
    for (; lo < m_nodes.size() && keyOf(lo) == number; ++lo) {
        const Node& node = m_nodes[lo];
        if (!(node.flags & fTextKey))
            return (node.flags & fAlive) ? lo : kNone;
    }
    return kNone;
}

std::uint32_t TreeModel::liveAt(std::uint32_t zeroBased) const
{
    if (m_deadCount == 0)
        return zeroBased + 1;
    if (zeroBased + 1 == m_liveCount) {
        // Emptying the tree from the last index down asks for this again and again.
        while (!live(m_tailLive))
            --m_tailLive;
        return m_tailLive;
    }
    if (!m_liveOrderValid) {
        m_liveOrder.clear();
        m_liveOrder.reserve(m_liveCount);
        for (std::uint32_t i = 1; i < m_nodes.size(); ++i)
            if (m_nodes[i].flags & fAlive)
                m_liveOrder.push_back(i);
        m_liveOrderValid = true;
    }
    return m_liveOrder[zeroBased];
}

void TreeModel::clear()
{
    const bool signal = !inBatch();
    if (signal)
        beginResetModel();
    // Inside a batch the tree is mostly filled again at once (a rebuild): the node chunks stay
    // until the batch ends.
    m_nodes.clear(!signal);
    m_nodes.reserveOne();
    if (signal)
        m_parentBits = std::vector<std::uint64_t>(1, 0); // gives the old bits back
    else
        m_parentBits.assign(1, 0);
    Node& root = m_nodes.pushBack(Node{});
    root.parent = kNone;
    root.next = kNone;
    root.look = 0;
    root.keyDelta = 0;
    root.flags = fChildrenInOrder;
    m_keys.clear();
    m_keys.add(0, 0);
    m_looks = {Look{0, 0, 0}};
    m_lookIds = {{0u, 0u}};
    m_recentLooks.fill(0);
    m_lastLooks = {0, 0};
    m_bigLooks = {};
    m_firstChildren = {};
    m_lastChildren = {};
    m_liveCount = 0;
    m_deadCount = 0;
    m_lastNumber = -1;
    ++m_epoch;
    m_lastAdded = kNone;
    m_appendParent = kNone;
    m_appendLast = kNone;
    m_tailLive = kNone;
    m_textKeys = {};
    m_keyTexts = {};
    m_labels = {QString()};
    m_labelIds = {{QString(), 0u}};
    m_labelByData = {};
    m_recentLabels.fill(0);
    m_backColors = {};
    m_detached = {};
    m_rows.clear();
    m_lastRows = nullptr;
    m_liveOrder = {};
    m_liveOrderValid = false;
    m_selected = kNone;
    if (m_imageNames.isEmpty())
        m_imageNames.append(QString()); // image id 0: none
    if (signal)
        endResetModel();
}

// Takes id's row out of its parent (links, last child, child bit, listed rows), announcing the
// removal unless in a batch: the caller ends it (endRemoveRows) when this returns true.
bool TreeModel::unlinkRow(std::uint32_t id)
{
    const std::uint32_t parentId = m_nodes[id].parent;
    const bool signal = !inBatch();
    const bool cached = m_rows.count(parentId) != 0;
    const std::uint32_t row = signal || cached ? rowOf(id) : 0;
    const std::uint32_t previous = previousSibling(id);
    const std::uint32_t next = m_nodes[id].next;
    if (previous == kNone)
        holdFirstChild(parentId, next);
    if (signal)
        beginRemoveRows(indexOfId(parentId), static_cast<int>(row), static_cast<int>(row));

    if (previous == kNone)
        setFirstChild(parentId, next);
    else
        m_nodes[previous].next = next;
    if (next == kNone) {
        if (const auto known = m_lastChildren.find(parentId); known != m_lastChildren.end()) {
            if (previous == kNone)
                m_lastChildren.erase(known);
            else
                known->second = previous;
        }
    }
    if (previous == kNone && next == kNone)
        m_parentBits[parentId / 64] &= ~(std::uint64_t(1) << (parentId % 64));
    if (cached) {
        Rows& rows = *m_rows.at(parentId);
        rows.ids.erase(rows.ids.begin() + row);
        if (!rows.rowOf.empty()) {
            rows.rowOf.erase(id);
            for (std::uint32_t i = row; i < rows.ids.size(); ++i)
                rows.rowOf[rows.ids[i]] = i;
        }
    }
    return signal;
}

// Removes the node with its whole subtree, walking it with an explicit list so that any depth
// is fine.
void TreeModel::removeId(std::uint32_t id)
{
    std::vector<std::uint32_t> subtree{id};
    bool selectedInside = false;
    for (std::size_t i = 0; i < subtree.size(); ++i) {
        const std::uint32_t n = subtree[i];
        selectedInside = selectedInside || n == m_selected;
        for (std::uint32_t c = firstChildOf(n); c != kNone; c = m_nodes[c].next)
            subtree.push_back(c);
    }
    // Let the view drop its selection first, so that it does not move it to a neighbour.
    if (selectedInside)
        selectId(kNone);

    const bool signal = unlinkRow(id);
    for (const std::uint32_t n : subtree) {
        Node& node = m_nodes[n];
        node.flags &= ~fAlive;
        m_parentBits[n / 64] &= ~(std::uint64_t(1) << (n % 64));
        if (node.flags & fTextKey) {
            const QString key = m_keyTexts.take(n);
            if (!key.isEmpty())
                m_textKeys.remove(key);
        }
        m_backColors.remove(n);
        m_rows.erase(n);
        if (m_lastRowsOf == n)
            m_lastRows = nullptr;
        m_bigLooks.erase(n); // its key stays: the binary search reads removed slots too
        m_firstChildren.erase(n);
        m_lastChildren.erase(n);
    }
    m_liveCount -= static_cast<std::uint32_t>(subtree.size());
    m_deadCount += static_cast<std::uint32_t>(subtree.size());
    m_liveOrderValid = false;
    if (m_liveCount == 0) {
        // Start afresh, so an emptied tree gives its memory back.
        const int depth = m_batchDepth;
        m_batchDepth = 1; // the removal's own signals bracket this
        clear();
        m_batchDepth = depth;
    }

    if (signal)
        endRemoveRows();
}

// --- Subtrees taken out and put back whole ---------------------------------------------------
//
// A detached subtree stays as it was inside: its nodes keep their links, child bits, first
// children, listed rows and looks; only its root is unlinked from its parent and every node
// marked not alive, so that nothing finds it. Putting it back is the reverse: one link, one
// pass over the nodes, one inserted row, whatever the subtree's size.

std::vector<std::uint32_t> TreeModel::subtreeOf(std::uint32_t id) const
{
    std::vector<std::uint32_t> subtree{id};
    for (std::size_t i = 0; i < subtree.size(); ++i)
        for (std::uint32_t c = firstChildOf(subtree[i]); c != kNone; c = m_nodes[c].next)
            subtree.push_back(c);
    return subtree;
}

std::vector<TreeNode> TreeModel::listedIn(const TreeNode& node) const
{
    std::vector<TreeNode> listed;
    std::vector<std::uint32_t> stack{idOf(node)};
    while (!stack.empty()) {
        const std::uint32_t n = stack.back();
        stack.pop_back();
        const auto found = m_rows.find(n);
        if (found == m_rows.end())
            continue;
        listed.push_back(handle(n));
        // Only a parent whose rows were listed can have a child listed (shown) too.
        for (const std::uint32_t c : found->second->ids)
            if (hasChild(c) && m_rows.count(c) != 0)
                stack.push_back(c);
    }
    return listed;
}

void TreeModel::detach(const TreeNode& node, const std::vector<TreeNode>& kept)
{
    const std::uint32_t id = idOf(node);
    const QString key = this->key(node);
    Detached record;
    record.id = id;
    for (const TreeNode& k : kept)
        if (isLive(k))
            record.kept.push_back(k.m_id);
    const std::vector<std::uint32_t> subtree = subtreeOf(id);
    record.count = static_cast<std::uint32_t>(subtree.size());
    bool selectedInside = false;
    for (const std::uint32_t n : subtree) {
        selectedInside = selectedInside || n == m_selected;
        if (m_nodes[n].flags & fTextKey)
            record.textKeyed.push_back(n);
    }
    release(key); // an older subtree under the same key can never come back now
    m_detached.insert(key, std::move(record));
    // Let the view drop its selection first, so that it does not move it to a neighbour.
    if (selectedInside)
        selectId(kNone);

    const bool signal = unlinkRow(id);
    m_nodes[id].next = kNone;
    for (const std::uint32_t n : subtree) {
        m_nodes[n].flags = (m_nodes[n].flags & ~fAlive) | fKept;
        if (!m_backColors.isEmpty())
            m_backColors.remove(n);
    }
    for (const std::uint32_t n : m_detached.value(key).textKeyed)
        m_textKeys.remove(m_keyTexts.value(n));
    m_liveCount -= static_cast<std::uint32_t>(subtree.size());
    m_deadCount += static_cast<std::uint32_t>(subtree.size());
    m_liveOrderValid = false;

    if (signal)
        endRemoveRows();
}

bool TreeModel::reattach(const QString& relative, int relationship, const QString& key,
                         std::vector<TreeNode>& kept)
{
    const auto found = m_detached.constFind(key);
    if (found == m_detached.cend())
        return false;
    const Detached record = found.value();
    const std::uint32_t id = record.id;
    const auto fits = [&] {
        if (relationship < tvwFirst || relationship > tvwChild || keyFind(key) != kNone)
            return false;
        for (const std::uint32_t n : record.textKeyed)
            if (m_textKeys.contains(m_keyTexts.value(n)))
                return false;
        // A number key of the subtree given to another node meanwhile (in the side table).
        for (auto t = m_textKeys.cbegin(); t != m_textKeys.cend(); ++t) {
            const std::int64_t number = KeyNumber(t.key());
            std::uint32_t n = number < 0 ? kNone : numberSlot(static_cast<std::uint32_t>(number));
            while (n != kNone && n != id && (m_nodes[n].flags & fKept))
                n = m_nodes[n].parent;
            if (n == id)
                return false;
        }
        return keyFind(relative) != kNone;
    };
    if (!fits()) {
        release(key);
        return false;
    }
    const Place place = placeNew(keyFind(relative), relationship);
    // Everything that can fail happens before the first change.
    const std::vector<std::uint32_t> subtree = subtreeOf(id);
    kept.reserve(kept.size() + record.kept.size());
    m_textKeys.reserve(m_textKeys.size() + static_cast<qsizetype>(record.textKeyed.size()));
    const bool signal = !inBatch();
    const bool append = place.before == kNone;
    std::uint32_t row = 0;
    Rows* rows = rowsToInsertInto(place, signal, row);
    const std::uint32_t previous = append ? lastChildOf(place.parent)
                                          : previousSibling(place.before);
    if (previous == kNone)
        holdFirstChild(place.parent, id);
    if (rows != nullptr && !keepsOrder(place, previous, id))
        rows->rowOf.reserve(rows->ids.size() + 1);
    m_detached.remove(key);

    if (signal)
        beginInsertRows(indexOfId(place.parent), static_cast<int>(row), static_cast<int>(row));

    linkRow(place, id, previous, rows, row);
    for (const std::uint32_t n : subtree)
        m_nodes[n].flags = (m_nodes[n].flags & ~fKept) | fAlive;
    for (const std::uint32_t n : record.textKeyed)
        m_textKeys.insert(m_keyTexts.value(n), n);
    m_liveCount += record.count;
    m_deadCount -= record.count;
    m_liveOrderValid = false;
    m_tailLive = static_cast<std::uint32_t>(m_nodes.size() - 1);
    for (const std::uint32_t n : record.kept)
        if (live(n))
            kept.push_back(handle(n));

    if (signal)
        endInsertRows();
    return true;
}

void TreeModel::release(const QString& key)
{
    const auto found = m_detached.find(key);
    if (found == m_detached.end())
        return;
    const std::uint32_t id = found.value().id;
    const std::vector<std::uint32_t> textKeyed = std::move(found.value().textKeyed);
    m_detached.erase(found);
    releaseId(id);
    for (const std::uint32_t n : textKeyed)
        m_keyTexts.remove(n);
}

// What remove lets go of a node, for a subtree that was kept.
void TreeModel::releaseId(std::uint32_t id)
{
    const std::vector<std::uint32_t> subtree = subtreeOf(id);
    for (const std::uint32_t n : subtree) {
        m_nodes[n].flags &= ~fKept;
        m_parentBits[n / 64] &= ~(std::uint64_t(1) << (n % 64));
        m_rows.erase(n);
        if (m_lastRowsOf == n)
            m_lastRows = nullptr;
        m_bigLooks.erase(n);
        m_firstChildren.erase(n);
        m_lastChildren.erase(n);
    }
}

// --- One node -------------------------------------------------------------------------------

std::uint32_t TreeModel::idOf(const TreeNode& node) const
{
    if (node.m_model != this)
        Fail(QStringLiteral("The node belongs to another tree"));
    if (node.m_serial != m_epoch || !live(node.m_id))
        Fail(QStringLiteral("The node has been removed from the tree"));
    return node.m_id;
}

TreeNode TreeModel::handle(std::uint32_t id) const
{
    return TreeNode(const_cast<TreeModel*>(this), id, m_epoch);
}

QString TreeModel::key(const TreeNode& node) const
{
    const std::uint32_t id = idOf(node);
    const Node& n = m_nodes[id];
    return (n.flags & fTextKey) ? m_keyTexts.value(id) : KeyText(keyOf(id));
}

QString TreeModel::text(const TreeNode& node) const
{
    return m_labels[lookOf(idOf(node)).label];
}

void TreeModel::setText(const TreeNode& node, const QString& text)
{
    const std::uint32_t id = idOf(node);
    setLabel(id, text);
    notifyChanged(id, Qt::DisplayRole);
}

QString TreeModel::image(const TreeNode& node) const
{
    return m_imageNames[lookOf(idOf(node)).image];
}

QString TreeModel::selectedImage(const TreeNode& node) const
{
    return m_imageNames[lookOf(idOf(node)).selectedImage];
}

TreeNode TreeModel::parentOf(const TreeNode& node) const
{
    const std::uint32_t p = m_nodes[idOf(node)].parent;
    return p == kRoot ? TreeNode() : handle(p);
}

std::uint32_t TreeModel::backColor(const TreeNode& node) const
{
    return m_backColors.value(idOf(node), vbWindowBackground);
}

void TreeModel::setBackColor(const TreeNode& node, std::uint32_t color)
{
    const std::uint32_t id = idOf(node);
    if (color == vbWindowBackground)
        m_backColors.remove(id);
    else
        m_backColors.insert(id, color);
    notifyChanged(id, Qt::BackgroundRole);
}

bool TreeModel::isSelected(const TreeNode& node) const
{
    return idOf(node) == m_selected;
}

void TreeModel::setNodeSelected(const TreeNode& node, bool selected)
{
    const std::uint32_t id = idOf(node);
    if (selected)
        selectId(id);
    else if (id == m_selected)
        selectId(kNone);
}

int TreeModel::childCount(const TreeNode& node) const
{
    return static_cast<int>(childCountOf(idOf(node)));
}

bool TreeModel::isLive(const TreeNode& node) const
{
    return node.m_model == this && node.m_serial == m_epoch && live(node.m_id);
}

std::uint32_t TreeModel::internLabel(const QString& text)
{
    // Callers hand the same few label strings over again and again (element names, the text
    // label): a stored label is recognised by its data, without hashing the text. The data
    // cannot be freed and reused while m_labels holds it.
    std::uint32_t& cached = m_recentLabels[RecentSlot(text.constData())];
    {
        const QString& recent = m_labels[cached];
        if (recent.constData() == text.constData() && recent.size() == text.size())
            return cached;
    }
    std::uint32_t id = 0;
    const auto byData = m_labelByData.constFind(text.constData());
    if (byData != m_labelByData.cend() && m_labels[byData.value()].size() == text.size()) {
        id = byData.value();
    } else if (const auto byText = m_labelIds.constFind(text); byText != m_labelIds.cend()) {
        id = byText.value();
    } else {
        id = static_cast<std::uint32_t>(m_labels.size());
        m_labels.append(text);
        try {
            m_labelIds.insert(text, id);
            m_labelByData.insert(m_labels.back().constData(), id);
        } catch (...) {
            m_labelIds.remove(text);
            m_labels.removeLast();
            throw;
        }
    }
    cached = id;
    return id;
}

std::uint32_t TreeModel::internLook(Look look)
{
    // A load alternates between a few looks (an element's, the text's).
    if (m_looks[m_lastLooks[0]] == look)
        return m_lastLooks[0];
    if (m_looks[m_lastLooks[1]] == look) {
        std::swap(m_lastLooks[0], m_lastLooks[1]);
        return m_lastLooks[0];
    }
    const std::uint64_t packed = std::uint64_t(look.label) | std::uint64_t(look.image) << 32
                                 | std::uint64_t(look.selectedImage) << 40;
    std::uint32_t& cached = m_recentLooks[(packed * 0x9E3779B97F4A7C15ull) >> 58];
    if (m_looks[cached] == look)
        return cached;
    std::uint32_t id = m_lookIds.value(packed, kNone);
    if (id == kNone) {
        id = static_cast<std::uint32_t>(m_looks.size());
        m_looks.push_back(look);
        try {
            m_lookIds.insert(packed, id);
        } catch (...) {
            m_looks.pop_back();
            throw;
        }
    }
    cached = id;
    m_lastLooks = {id, m_lastLooks[0]};
    return id;
}

const TreeModel::Look& TreeModel::lookOf(std::uint32_t id) const
{
    const std::uint16_t look = m_nodes[id].look;
    return m_looks[look == kBigLook ? m_bigLooks.at(id) : look];
}

void TreeModel::setLabel(std::uint32_t id, const QString& text)
{
    Look look = lookOf(id);
    look.label = internLabel(text);
    const std::uint32_t lookId = internLook(look);
    if (lookId >= kBigLook)
        m_bigLooks[id] = lookId;
    else
        m_bigLooks.erase(id);
    m_nodes[id].look = static_cast<std::uint16_t>(std::min<std::uint32_t>(lookId, kBigLook));
}

std::uint32_t TreeModel::keyOf(std::uint32_t id) const
{
    return m_keys.get(id, m_nodes[id].keyDelta);
}

// --- Rows -----------------------------------------------------------------------------------

const TreeModel::Rows& TreeModel::rowsOf(std::uint32_t parent) const
{
    // A view asks for the rows of one parent many times in a row (a layout, a search).
    if (m_lastRows != nullptr && m_lastRowsOf == parent)
        return *m_lastRows;
    const auto found = m_rows.find(parent);
    if (found != m_rows.end()) {
        m_lastRowsOf = parent;
        m_lastRows = found->second.get();
        return *m_lastRows;
    }
    auto rows = std::make_unique<Rows>();
    for (std::uint32_t c = firstChildOf(parent); c != kNone; c = m_nodes[c].next)
        rows->ids.push_back(c);
    if (!(m_nodes[parent].flags & fChildrenInOrder))
        for (std::uint32_t i = 0; i < rows->ids.size(); ++i)
            rows->rowOf.emplace(rows->ids[i], i);
    return *m_rows.emplace(parent, std::move(rows)).first->second;
}

// Only the rows from row on move: rebuilding the whole map of a parent with a million children
// on every insertion made taking back a Cut far slower than the Cut.
void TreeModel::insertRow(Rows& rows, std::uint32_t row, std::uint32_t id, bool inOrder)
{
    rows.ids.insert(rows.ids.begin() + row, id);
    if (inOrder)
        return;
    if (rows.rowOf.empty())
        row = 0; // the first insertion out of order: every row gets its entry
    for (std::uint32_t i = row; i < rows.ids.size(); ++i)
        rows.rowOf[rows.ids[i]] = i;
}

std::uint32_t TreeModel::rowOf(std::uint32_t id) const
{
    const std::uint32_t parent = m_nodes[id].parent;
    const Rows& rows = rowsOf(parent);
    if (m_nodes[parent].flags & fChildrenInOrder)
        return static_cast<std::uint32_t>(std::lower_bound(rows.ids.begin(), rows.ids.end(), id)
                                          - rows.ids.begin());
    return rows.rowOf.at(id);
}

std::uint32_t TreeModel::childCountOf(std::uint32_t id) const
{
    if (!hasChild(id))
        return 0;
    return static_cast<std::uint32_t>(rowsOf(id).ids.size());
}

// --- Selection ------------------------------------------------------------------------------

TreeNode TreeModel::selectedNode() const
{
    return live(m_selected) ? handle(m_selected) : TreeNode();
}

void TreeModel::setSelectedNode(const TreeNode& node)
{
    selectId(node ? idOf(node) : kNone);
}

void TreeModel::selectId(std::uint32_t id)
{
    if (id == m_selected)
        return;
    const std::uint32_t old = m_selected;
    m_selected = id;
    if (inBatch())
        return;
    // The picture switches between Image and SelectedImage.
    if (live(old))
        notifyChanged(old, Qt::DecorationRole);
    if (live(id))
        notifyChanged(id, Qt::DecorationRole);
    emit selectionSet();
}

void TreeModel::notifyChanged(std::uint32_t id, int role)
{
    if (inBatch())
        return;
    const QModelIndex index = indexOfId(id);
    emit dataChanged(index, index, {role});
}

// --- Indexes and handles --------------------------------------------------------------------

QModelIndex TreeModel::indexOfId(std::uint32_t id) const
{
    if (!live(id))
        return {};
    return createIndex(static_cast<int>(rowOf(id)), 0, static_cast<quintptr>(id));
}

QModelIndex TreeModel::indexOf(const TreeNode& node) const
{
    return isLive(node) ? indexOfId(node.m_id) : QModelIndex();
}

TreeNode TreeModel::nodeAt(const QModelIndex& index) const
{
    if (!index.isValid() || index.model() != this)
        return {};
    const auto id = static_cast<std::uint32_t>(index.internalId());
    return live(id) ? handle(id) : TreeNode();
}

// --- Batches --------------------------------------------------------------------------------

void TreeModel::beginBatch()
{
    if (m_batchDepth++ == 0)
        beginResetModel();
}

void TreeModel::endBatch()
{
    if (m_batchDepth == 0)
        return;
    if (--m_batchDepth == 0) {
        m_nodes.trim();
        endResetModel();
    }
}

void TreeModel::setImageList(ImageList* images)
{
    m_images = images;
}

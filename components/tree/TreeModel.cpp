#include "TreeModel.h"

#include "ImageList.h"
#include "SystemColors.h"

#include <QBrush>
#include <QIcon>

#include <functional>
#include <limits>
#include <string_view>

namespace {

[[noreturn]] void Fail(const QString& description)
{
    throw TreeError(description.toStdString());
}

std::uint32_t LowBit(std::uint32_t i)
{
    return i & (~i + 1);
}

} // namespace

TreeModel::TreeModel(QObject* parent)
    : QAbstractItemModel(parent)
{
    m_nodes.emplace_back(); // the invisible root
    m_imageNames.append(QString()); // image id 0: none
    m_imageIds.insert(QString(), 0);
}

TreeModel::~TreeModel() = default;

// --- QAbstractItemModel ---------------------------------------------------------------------

QModelIndex TreeModel::index(int row, int column, const QModelIndex& parent) const
{
    if (row < 0 || column != 0 || parent.column() > 0)
        return {};
    const std::uint32_t p = parent.isValid() ? static_cast<std::uint32_t>(parent.internalId()) : kRoot;
    if (p != kRoot && !live(p))
        return {};
    const std::vector<std::uint32_t>& children = m_nodes[p].children;
    if (static_cast<std::size_t>(row) >= children.size())
        return {};
    return createIndex(row, 0, static_cast<quintptr>(children[static_cast<std::size_t>(row)]));
}

// On the hot path of every view: O(1), the parent knows its own row.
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
    if (!parent.isValid())
        return static_cast<int>(m_nodes[kRoot].children.size());
    if (parent.column() > 0)
        return 0;
    const auto id = static_cast<std::uint32_t>(parent.internalId());
    return live(id) ? static_cast<int>(m_nodes[id].children.size()) : 0;
}

int TreeModel::columnCount(const QModelIndex& parent) const
{
    return parent.column() > 0 ? 0 : 1;
}

QVariant TreeModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid())
        return {};
    const auto id = static_cast<std::uint32_t>(index.internalId());
    if (!live(id))
        return {};
    const Node& node = m_nodes[id];
    switch (role) {
    case Qt::DisplayRole:
    case Qt::EditRole:
        return node.text;
    case Qt::DecorationRole: {
        if (m_images == nullptr)
            return {};
        const QString& name = m_imageNames[id == m_selected ? node.selectedImage : node.image];
        if (name.isEmpty() || !m_images->Exists(name))
            return {};
        return m_images->Item(name);
    }
    case Qt::BackgroundRole:
        return QBrush(ColorFromOle(node.backColor));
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
    m_nodes[id].text = value.toString();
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
    std::uint32_t parentId = kRoot;
    std::size_t row = m_nodes[kRoot].children.size();
    if (relative != nullptr) {
        if (relationship < 0 || relationship > 4)
            Fail(QStringLiteral("Invalid relationship %1 (0 first, 1 last, 2 next, 3 previous, "
                                "4 child)")
                     .arg(relationship));
        const std::uint32_t rel = findKey(*relative);
        const Node& r = m_nodes[rel];
        parentId = relationship == 4 ? rel : r.parent;
        const std::size_t siblings = m_nodes[parentId].children.size();
        switch (relationship) {
        case 0: row = 0; break;
        case 1: row = siblings; break;
        case 2: row = r.row + std::size_t{1}; break;
        case 3: row = r.row; break;
        default: row = siblings; break;
        }
    }
    if (m_liveCount == std::numeric_limits<std::uint32_t>::max() - 1)
        Fail(QStringLiteral("The tree cannot hold more nodes"));
    const std::uint16_t imageId = internImage(image);
    const std::uint16_t selectedImageId = internImage(selectedImage);

    // The last step that can fail; the key's place is found once.
    std::size_t keySlot = 0;
    std::uint32_t hash = 0;
    if (!key.isEmpty()) {
        keyReserveOne();
        hash = keyHash(key);
        keySlot = keyProbe(key, hash);
        if (m_keySlots[keySlot].id != kNone)
            Fail(QStringLiteral("The key \"%1\" is already used by another node of the tree")
                     .arg(key));
    }

    std::uint32_t id = 0;
    if (!m_free.empty()) {
        id = m_free.back();
        m_free.pop_back();
    } else {
        id = static_cast<std::uint32_t>(m_nodes.size());
        m_nodes.emplace_back();
    }

    const bool signal = !inBatch();
    if (signal)
        beginInsertRows(indexOfId(parentId), static_cast<int>(row), static_cast<int>(row));

    Node& node = m_nodes[id];
    node.key = key;
    node.text = text;
    node.parent = parentId;
    node.row = static_cast<std::uint32_t>(row);
    node.serial = m_nextSerial;
    m_nextSerial = m_nextSerial == std::numeric_limits<std::uint32_t>::max() ? 1 : m_nextSerial + 1;
    node.backColor = vbWindowBackground;
    node.image = imageId;
    node.selectedImage = selectedImageId;
    node.order = orderAppend(id);
    ++m_liveCount;
    if (!key.isEmpty()) {
        m_keySlots[keySlot] = KeySlot{id, hash};
        ++m_keyCount;
    }

    std::vector<std::uint32_t>& siblings = m_nodes[parentId].children;
    siblings.insert(siblings.begin() + static_cast<std::ptrdiff_t>(row), id);
    for (std::size_t i = row + 1; i < siblings.size(); ++i)
        m_nodes[siblings[i]].row = static_cast<std::uint32_t>(i);

    if (signal)
        endInsertRows();
    return handle(id);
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
    return handle(orderAt(static_cast<std::uint32_t>(index - 1)));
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

// Removes the node with its whole subtree, walking it with an explicit list so that any depth
// is fine.
void TreeModel::removeId(std::uint32_t id)
{
    std::vector<std::uint32_t> subtree;
    subtree.swap(m_scratch); // reuses its memory; a nested call would get an empty one
    subtree.clear();
    subtree.push_back(id);
    bool selectedInside = false;
    for (std::size_t i = 0; i < subtree.size(); ++i) {
        const std::uint32_t n = subtree[i];
        selectedInside = selectedInside || n == m_selected;
        const std::vector<std::uint32_t>& children = m_nodes[n].children;
        subtree.insert(subtree.end(), children.begin(), children.end());
    }
    // Let the view drop its selection first, so that it does not move it to a neighbour.
    if (selectedInside)
        selectId(kNone);

    const std::uint32_t parentId = m_nodes[id].parent;
    const std::uint32_t row = m_nodes[id].row;
    const bool signal = !inBatch();
    if (signal)
        beginRemoveRows(indexOfId(parentId), static_cast<int>(row), static_cast<int>(row));

    std::vector<std::uint32_t>& siblings = m_nodes[parentId].children;
    siblings.erase(siblings.begin() + row);
    for (std::size_t i = row; i < siblings.size(); ++i)
        m_nodes[siblings[i]].row = static_cast<std::uint32_t>(i);

    for (const std::uint32_t n : subtree) {
        Node& node = m_nodes[n];
        if (!node.key.isEmpty())
            keyErase(n);
        orderErase(node.order);
        node = Node{};
        m_free.push_back(n);
        --m_liveCount;
    }
    if (m_liveCount == 0) {
        // Start afresh, so an emptied tree gives its memory back.
        m_nodes.resize(1);
        m_nodes.shrink_to_fit();
        m_nodes[kRoot].children.shrink_to_fit();
        m_free.clear();
        m_free.shrink_to_fit();
        m_order.clear();
        m_order.shrink_to_fit();
        m_fenwick.clear();
        m_fenwick.shrink_to_fit();
        m_fenwickSize = 0;
        m_keySlots.clear();
        m_keySlots.shrink_to_fit();
        m_keyCount = 0;
        m_orderHoles = 0;
    }

    if (signal)
        endRemoveRows();
    if (subtree.capacity() <= 4096)
        m_scratch.swap(subtree);
}

// --- One node -------------------------------------------------------------------------------

std::uint32_t TreeModel::idOf(const TreeNode& node) const
{
    if (node.m_model != this)
        Fail(QStringLiteral("The node belongs to another tree"));
    if (!live(node.m_id) || m_nodes[node.m_id].serial != node.m_serial)
        Fail(QStringLiteral("The node has been removed from the tree"));
    return node.m_id;
}

TreeNode TreeModel::handle(std::uint32_t id) const
{
    return TreeNode(const_cast<TreeModel*>(this), id, m_nodes[id].serial);
}

QString TreeModel::key(const TreeNode& node) const
{
    return m_nodes[idOf(node)].key;
}

QString TreeModel::text(const TreeNode& node) const
{
    return m_nodes[idOf(node)].text;
}

void TreeModel::setText(const TreeNode& node, const QString& text)
{
    const std::uint32_t id = idOf(node);
    m_nodes[id].text = text;
    notifyChanged(id, Qt::DisplayRole);
}

QString TreeModel::image(const TreeNode& node) const
{
    return m_imageNames[m_nodes[idOf(node)].image];
}

QString TreeModel::selectedImage(const TreeNode& node) const
{
    return m_imageNames[m_nodes[idOf(node)].selectedImage];
}

TreeNode TreeModel::parentOf(const TreeNode& node) const
{
    const std::uint32_t p = m_nodes[idOf(node)].parent;
    return p == kRoot ? TreeNode() : handle(p);
}

std::uint32_t TreeModel::backColor(const TreeNode& node) const
{
    return m_nodes[idOf(node)].backColor;
}

void TreeModel::setBackColor(const TreeNode& node, std::uint32_t color)
{
    const std::uint32_t id = idOf(node);
    m_nodes[id].backColor = color;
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
    return static_cast<int>(m_nodes[idOf(node)].children.size());
}

bool TreeModel::isLive(const TreeNode& node) const
{
    return node.m_model == this && live(node.m_id) && m_nodes[node.m_id].serial == node.m_serial;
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
    return createIndex(static_cast<int>(m_nodes[id].row), 0, static_cast<quintptr>(id));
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
    if (--m_batchDepth == 0)
        endResetModel();
}

void TreeModel::setImageList(ImageList* images)
{
    m_images = images;
}

std::uint16_t TreeModel::internImage(const QString& name)
{
    // A handful of names in practice: comparing beats hashing.
    if (m_imageNames.size() <= 16) {
        for (qsizetype i = 0; i < m_imageNames.size(); ++i)
            if (m_imageNames[i] == name)
                return static_cast<std::uint16_t>(i);
    }
    const auto it = m_imageIds.constFind(name);
    if (it != m_imageIds.cend())
        return it.value();
    if (m_imageNames.size() > std::numeric_limits<std::uint16_t>::max())
        Fail(QStringLiteral("Too many different image keys in the tree"));
    const auto id = static_cast<std::uint16_t>(m_imageNames.size());
    m_imageNames.append(name);
    m_imageIds.insert(name, id);
    return id;
}

// --- Insertion order ------------------------------------------------------------------------

std::uint32_t TreeModel::orderAppend(std::uint32_t id)
{
    if (m_orderHoles > 4096 && m_orderHoles > m_liveCount)
        orderCompact();
    const auto slot = static_cast<std::uint32_t>(m_order.size());
    m_order.push_back(id);
    if (slot >= m_fenwickSize) {
        m_fenwickSize = m_fenwickSize == 0 ? 1024 : m_fenwickSize * 2;
        orderRebuildCounts();
    } else {
        for (std::uint32_t i = slot + 1; i <= m_fenwickSize; i += LowBit(i))
            ++m_fenwick[i];
    }
    return slot;
}

void TreeModel::orderErase(std::uint32_t slot)
{
    m_order[slot] = kNone;
    ++m_orderHoles;
    for (std::uint32_t i = slot + 1; i <= m_fenwickSize; i += LowBit(i))
        --m_fenwick[i];
    // Removing from the end (emptying the tree from the last index) leaves no holes behind.
    while (!m_order.empty() && m_order.back() == kNone) {
        m_order.pop_back();
        --m_orderHoles;
    }
}

std::uint32_t TreeModel::orderAt(std::uint32_t zeroBased) const
{
    if (m_orderHoles == 0)
        return m_order[zeroBased];
    // The slot holding the (zeroBased + 1)-th live node.
    std::uint32_t pos = 0;
    auto rest = static_cast<std::int32_t>(zeroBased + 1);
    for (std::uint32_t step = m_fenwickSize; step > 0; step >>= 1) {
        if (pos + step <= m_fenwickSize && m_fenwick[pos + step] < rest) {
            pos += step;
            rest -= m_fenwick[pos];
        }
    }
    return m_order[pos];
}

void TreeModel::orderRebuildCounts()
{
    m_fenwick.assign(std::size_t{m_fenwickSize} + 1, 0);
    for (std::size_t i = 0; i < m_order.size(); ++i)
        m_fenwick[i + 1] = m_order[i] == kNone ? 0 : 1;
    for (std::uint32_t i = 1; i <= m_fenwickSize; ++i) {
        const std::uint32_t j = i + LowBit(i);
        if (j <= m_fenwickSize)
            m_fenwick[j] += m_fenwick[i];
    }
}

void TreeModel::orderCompact()
{
    std::size_t out = 0;
    for (std::size_t i = 0; i < m_order.size(); ++i) {
        const std::uint32_t id = m_order[i];
        if (id == kNone)
            continue;
        m_nodes[id].order = static_cast<std::uint32_t>(out);
        m_order[out++] = id;
    }
    m_order.resize(out);
    m_orderHoles = 0;
    orderRebuildCounts();
}

// --- Keys -----------------------------------------------------------------------------------

std::uint32_t TreeModel::keyHash(const QString& key)
{
    const std::size_t h = std::hash<std::u16string_view>{}(std::u16string_view(
        reinterpret_cast<const char16_t*>(key.constData()), static_cast<std::size_t>(key.size())));
    return static_cast<std::uint32_t>(h ^ (h >> 32));
}

std::size_t TreeModel::keyProbe(const QString& key, std::uint32_t hash) const
{
    const std::size_t mask = m_keySlots.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        const KeySlot& slot = m_keySlots[i];
        if (slot.id == kNone || (slot.hash == hash && m_nodes[slot.id].key == key))
            return i;
    }
}

std::uint32_t TreeModel::keyFind(const QString& key) const
{
    if (key.isEmpty() || m_keyCount == 0)
        return kNone;
    return m_keySlots[keyProbe(key, keyHash(key))].id;
}

// Room for one more key at a load of at most 70 %.
void TreeModel::keyReserveOne()
{
    if ((std::size_t{m_keyCount} + 1) * 10 <= m_keySlots.size() * 7)
        return;
    std::vector<KeySlot> old(m_keySlots.empty() ? 64 : m_keySlots.size() * 2);
    old.swap(m_keySlots);
    const std::size_t mask = m_keySlots.size() - 1;
    for (const KeySlot& slot : old) {
        if (slot.id == kNone)
            continue;
        std::size_t i = slot.hash & mask;
        while (m_keySlots[i].id != kNone)
            i = (i + 1) & mask;
        m_keySlots[i] = slot;
    }
}

// Backward-shift deletion keeps every key reachable from its home slot without tombstones.
void TreeModel::keyErase(std::uint32_t id)
{
    const std::size_t mask = m_keySlots.size() - 1;
    std::size_t hole = keyHash(m_nodes[id].key) & mask;
    while (m_keySlots[hole].id != id)
        hole = (hole + 1) & mask;
    for (std::size_t j = (hole + 1) & mask; m_keySlots[j].id != kNone; j = (j + 1) & mask) {
        const std::size_t home = m_keySlots[j].hash & mask;
        // Stays when its home lies cyclically in (hole, j].
        const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
        if (stays)
            continue;
        m_keySlots[hole] = m_keySlots[j];
        hole = j;
    }
    m_keySlots[hole] = KeySlot{};
    --m_keyCount;
}

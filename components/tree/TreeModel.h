#pragma once

// The nodes of a TreeControl and the Qt item model over them. Nodes live in one array and refer
// to each other by slot number; the model index carries the slot as its internal id. Every node
// knows its row among its siblings, so parent() and rowCount() are O(1). The insertion order
// (Nodes.Item) is a list of slots with holes for removed nodes, counted by a Fenwick tree.

#include "TreeNode.h"

#include <QAbstractItemModel>
#include <QHash>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <vector>

class ImageList;

class TreeModel : public QAbstractItemModel
{
    Q_OBJECT
public:
    explicit TreeModel(QObject* parent = nullptr);
    ~TreeModel() override;

    // --- QAbstractItemModel -------------------------------------------------------------------
    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    // EditRole / DisplayRole store the label as it is; label-edit events are the view's business.
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    // --- The node collection ------------------------------------------------------------------
    // relative == nullptr adds a top-level node; relationship is then ignored.
    TreeNode add(const QString* relative, int relationship, const QString& key, const QString& text,
                 const QString& image, const QString& selectedImage);
    void remove(const QString& key);
    void remove(int index);
    int count() const;
    TreeNode item(int index) const;
    TreeNode item(const QString& key) const;
    bool exists(const QString& key) const;

    // --- One node (the handle must be live, else TreeError) --------------------------------------
    QString key(const TreeNode& node) const;
    QString text(const TreeNode& node) const;
    void setText(const TreeNode& node, const QString& text);
    QString image(const TreeNode& node) const;
    QString selectedImage(const TreeNode& node) const;
    TreeNode parentOf(const TreeNode& node) const;
    std::uint32_t backColor(const TreeNode& node) const;
    void setBackColor(const TreeNode& node, std::uint32_t color);
    bool isSelected(const TreeNode& node) const;
    void setNodeSelected(const TreeNode& node, bool selected);
    int childCount(const TreeNode& node) const;
    // Whether the handle still names a node of this model.
    bool isLive(const TreeNode& node) const;

    // --- Selection: one node or none; the model is the authority, the view follows -----------
    TreeNode selectedNode() const;
    void setSelectedNode(const TreeNode& node); // empty handle: nothing selected

    // --- Model indexes and handles --------------------------------------------------------------
    QModelIndex indexOf(const TreeNode& node) const; // invalid for an empty or stale handle
    TreeNode nodeAt(const QModelIndex& index) const; // empty for an invalid index

    // --- Batches: one model reset instead of a signal per change -------------------------------
    void beginBatch();
    void endBatch();
    bool inBatch() const { return m_batchDepth > 0; }

    // Not owned. Views repaint themselves after a change (TreeControl does).
    void setImageList(ImageList* images);

signals:
    // The selected node changed through this model (programmatic, or a removal). Not emitted
    // inside a batch: the view picks the selection up again from modelReset.
    void selectionSet();

private:
    static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
    static constexpr std::uint32_t kRoot = 0; // the invisible parent of the top-level nodes

    struct Node
    {
        QString key;
        QString text;
        std::vector<std::uint32_t> children;
        std::uint32_t parent = kRoot;
        std::uint32_t row = 0;       // index in parent's children
        std::uint32_t order = 0;     // slot in m_order
        std::uint32_t serial = 0;    // 0 while the slot is free
        std::uint32_t backColor = 0; // set on add
        std::uint16_t image = 0;     // into m_imageNames
        std::uint16_t selectedImage = 0;
    };

    bool live(std::uint32_t id) const
    {
        return id != kRoot && id < m_nodes.size() && m_nodes[id].serial != 0;
    }
    std::uint32_t idOf(const TreeNode& node) const; // raises TreeError unless live
    TreeNode handle(std::uint32_t id) const;
    QModelIndex indexOfId(std::uint32_t id) const;
    std::uint16_t internImage(const QString& name);
    std::uint32_t findKey(const QString& key) const; // raises TreeError when unknown
    void removeId(std::uint32_t id);
    void selectId(std::uint32_t id);
    void notifyChanged(std::uint32_t id, int role);

    // Insertion order with holes; a Fenwick tree over "slot is live" finds the i-th live node.
    std::uint32_t orderAppend(std::uint32_t id);
    void orderErase(std::uint32_t slot);
    std::uint32_t orderAt(std::uint32_t zeroBased) const;
    void orderRebuildCounts();
    void orderCompact();

    std::vector<Node> m_nodes;             // slot 0 is the invisible root
    std::vector<std::uint32_t> m_free;     // free slots
    std::vector<std::uint32_t> m_scratch;  // a subtree being removed
    // Key -> slot: open addressing with linear probing over (slot, hash) pairs, so a key costs
    // 8 to 16 bytes and one look at the node's own key text.
    struct KeySlot
    {
        std::uint32_t id = kNone;
        std::uint32_t hash = 0;
    };
    static std::uint32_t keyHash(const QString& key);
    std::size_t keyProbe(const QString& key, std::uint32_t hash) const; // match or empty slot
    std::uint32_t keyFind(const QString& key) const;                    // kNone when absent
    void keyReserveOne();
    void keyErase(std::uint32_t id);
    std::vector<KeySlot> m_keySlots; // size 0 or a power of two
    std::uint32_t m_keyCount = 0;
    std::vector<std::uint32_t> m_order;    // slot ids in insertion order, kNone for removed
    std::vector<std::int32_t> m_fenwick;   // 1-based, size m_fenwickSize + 1
    std::uint32_t m_fenwickSize = 0;       // a power of two >= m_order.size()
    std::uint32_t m_orderHoles = 0;
    std::uint32_t m_liveCount = 0;
    std::uint32_t m_nextSerial = 1;
    std::uint32_t m_selected = kNone;
    int m_batchDepth = 0;
    QStringList m_imageNames;
    QHash<QString, std::uint16_t> m_imageIds;
    ImageList* m_images = nullptr; // Not owned.
};

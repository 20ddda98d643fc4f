#pragma once

// The nodes of a TreeControl and the Qt item model over them, built to hold millions of nodes
// in a few tens of bytes each. Nodes live in a chunked array, numbered in insertion order and
// never moved or reused until the tree is emptied; they link to their parent and next sibling,
// and a parent to its first child (mostly the next slot, which takes no link at all). Keys of
// the form "k" + decimal, added in increasing order (as the document hands them out), are kept
// as numbers, a byte each over a base shared by 64 slots, and found by binary search; any other
// key lives in a side table. Labels are interned (most repeat), and so are looks (a label with
// its two images), two bytes a node. The rows of a parent are listed only once a view asks for
// them (an expanded parent), so loading pays nothing for them.

#include "ChunkedArray.h"
#include "RisingKeys.h"
#include "TreeNode.h"

#include <QAbstractItemModel>
#include <QHash>
#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>
#include <memory>
#include <unordered_map>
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
    bool hasChildren(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    // EditRole / DisplayRole store the label as it is; label-edit events are the view's business.
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    // --- The node collection ------------------------------------------------------------------
    // relative == nullptr adds a top-level node; relationship is then ignored.
    TreeNode add(const QString* relative, int relationship, const QString& key, const QString& text,
                 const QString& image, const QString& selectedImage);
    // The same for the key "k" + key under the node "k" + relative (relative 0: top level), with
    // images named by imageId(): the bulk path, which builds no key text at all.
    void addNumbered(std::uint32_t relative, int relationship, std::uint32_t key,
                     const QString& text, std::uint8_t image, std::uint8_t selectedImage);
    std::uint8_t imageId(const QString& name);
    void remove(const QString& key);
    // Removes every node at once.
    void clear();
    void remove(int index);
    int count() const;
    TreeNode item(int index) const;
    TreeNode item(const QString& key) const;
    bool exists(const QString& key) const;

    // --- Subtrees taken out and put back whole ---------------------------------------------------
    // Takes the node out of the tree with its subtree, as remove does, but keeps them (slots,
    // keys, labels, listed rows) under its key, so that reattach puts them back in one insertion.
    // kept: nodes of the subtree that reattach hands back (those a view showed expanded). A
    // subtree kept before under the same key goes.
    void detach(const TreeNode& node, const std::vector<TreeNode>& kept);
    // Puts the subtree kept under key back, placed by relationship to relative as add places a
    // node; true, with the nodes given to detach in kept. False, changing nothing but dropping
    // what was kept, when nothing is kept under key (never detached, released, cleared) or it
    // no longer fits (its key taken, relative unknown).
    bool reattach(const QString& relative, int relationship, const QString& key,
                  std::vector<TreeNode>& kept);
    // Lets the subtree kept under key go, as remove would have; nothing when none is kept.
    void release(const QString& key);
    int detachedCount() const { return static_cast<int>(m_detached.size()); }
    // The nodes of node's subtree whose rows a view listed (the only ones it can have
    // expanded), parents first.
    std::vector<TreeNode> listedIn(const TreeNode& node) const;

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

    // --- A view's listing of many rows ------------------------------------------------------------
    // The children of parent by row, as index() makes them: child row r is childIndex(r, ids[r]).
    // Valid until the model next changes. For listing a parent of millions of rows without a
    // call through index() per row.
    struct ChildIds
    {
        const std::uint32_t* ids = nullptr;
        int count = 0;
    };
    ChildIds childIds(const QModelIndex& parent) const;
    QModelIndex childIndex(int row, std::uint32_t id) const
    {
        return createIndex(row, 0, static_cast<quintptr>(id));
    }
    // hasChildren of the index with this internal id.
    bool idHasChildren(std::uint32_t id) const
    {
        return id / 64 < m_parentBits.size() && hasChild(id);
    }

    // --- Batches: one model reset instead of a signal per change -------------------------------
    void beginBatch();
    void endBatch();
    bool inBatch() const { return m_batchDepth > 0; }

    // Not owned. Views repaint themselves after a change (TreeControl does).
    void setImageList(ImageList* images);

    // Throws std::logic_error naming the first rule between the nodes and the side tables that
    // does not hold (TreeModelInvariants.cpp). For tests: the control never calls it.
    void checkInvariants() const;

signals:
    // The selected node changed through this model (programmatic, or a removal). Not emitted
    // inside a batch: the view picks the selection up again from modelReset.
    void selectionSet();

private:
    static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
    static constexpr std::uint32_t kRoot = 0; // the invisible parent of the top-level nodes

    enum NodeFlags : std::uint8_t {
        fAlive = 1,
        fTextKey = 2,         // its key is in m_textKeys; key holds the previous numeric key
        fChildrenInOrder = 4, // its children's slots grow with their rows
        fFirstChildNext = 8,  // its first child is the next slot, else in m_firstChildren
        fKept = 16,           // in a detached subtree
    };

    static constexpr std::uint16_t kBigLook = 0xFFFF; // the look is in m_bigLooks

    // 12 bytes: a tree of a large document holds tens of millions of these.
    struct Node
    {
        std::uint32_t parent;
        std::uint32_t next; // next sibling
        std::uint16_t look; // into m_looks
        std::uint8_t flags;
        std::uint8_t keyDelta; // the numeric key as its step in m_keys
    };
    static_assert(sizeof(Node) == 12);

    // What a node shows: few distinct ones (element names, the text label, two images each).
    struct Look
    {
        std::uint32_t label; // into m_labels
        std::uint8_t image;  // into m_imageNames
        std::uint8_t selectedImage;
        bool operator==(const Look&) const = default;
    };

    // The children of one parent by row, made when a view first asks for them.
    struct Rows
    {
        std::vector<std::uint32_t> ids;
        std::unordered_map<std::uint32_t, std::uint32_t> rowOf; // only when not in slot order
    };

    bool live(std::uint32_t id) const
    {
        return id != kRoot && id < m_nodes.size() && (m_nodes[id].flags & fAlive) != 0;
    }
    std::uint32_t idOf(const TreeNode& node) const; // raises TreeError unless live
    TreeNode handle(std::uint32_t id) const;
    QModelIndex indexOfId(std::uint32_t id) const;
    std::uint32_t findKey(const QString& key) const; // raises TreeError when unknown
    std::uint32_t keyFind(const QString& key) const; // kNone when absent
    std::uint32_t numberFind(std::uint32_t number) const;
    // Where a new node goes: under parent, before the sibling before (kNone: last).
    struct Place
    {
        std::uint32_t parent = kRoot;
        std::uint32_t before = kNone;
    };
    Place placeNew(std::uint32_t relativeId, int relationship) const;
    std::uint32_t insertNode(Place place, std::int64_t number, Look look,
                             std::uint32_t revived = kNone);
    std::uint32_t revivable(Place place, std::uint32_t number) const;
    // The slot that holds (or held) the number key, alive or not; kNone if none ever did.
    std::uint32_t numberSlot(std::uint32_t number) const;
    std::uint32_t previousSibling(std::uint32_t id) const; // kNone for a first child
    Rows* rowsToInsertInto(Place place, bool signal, std::uint32_t& row);
    // Whether id placed after previous keeps the parent's children in slot order.
    bool keepsOrder(Place place, std::uint32_t previous, std::uint32_t id) const;
    void linkRow(Place place, std::uint32_t id, std::uint32_t previous, Rows* rows,
                 std::uint32_t row);
    std::uint32_t internLabel(const QString& text);
    std::uint32_t internLook(Look look);
    const Look& lookOf(std::uint32_t id) const;
    void setLabel(std::uint32_t id, const QString& text);
    // The key's number; for a text key, the number of the numeric key before it.
    std::uint32_t keyOf(std::uint32_t id) const;
    // Children are appended far more often than anything else, and mostly under the parent of
    // the node added last: its last child is then found from there, else by walking the
    // children (and remembered for a parent with many).
    std::uint32_t lastChildOf(std::uint32_t parent) const;
    // A node added right after its parent (as a load adds them) is its first child: only the
    // other first children are stored. setFirstChild cannot fail once holdFirstChild made room.
    std::uint32_t firstChildOf(std::uint32_t id) const;
    bool hasChild(std::uint32_t id) const { return (m_parentBits[id / 64] >> (id % 64) & 1u) != 0; }
    void holdFirstChild(std::uint32_t id, std::uint32_t child);
    void setFirstChild(std::uint32_t id, std::uint32_t child);
    // Takes id's row out of its parent; true: removal announced, the caller ends it.
    bool unlinkRow(std::uint32_t id);
    void removeId(std::uint32_t id);
    // A detached subtree's nodes, parents first (their links and child bits stay while kept).
    std::vector<std::uint32_t> subtreeOf(std::uint32_t id) const;
    void releaseId(std::uint32_t id);
    void selectId(std::uint32_t id);
    void notifyChanged(std::uint32_t id, int role);
    const Rows& rowsOf(std::uint32_t parent) const;
    std::uint32_t rowOf(std::uint32_t id) const;
    // Inserts id at row, keeping rowOf exact unless the parent's slots still follow its rows.
    static void insertRow(Rows& rows, std::uint32_t row, std::uint32_t id, bool inOrder);
    std::uint32_t childCountOf(std::uint32_t id) const;
    std::uint32_t liveAt(std::uint32_t zeroBased) const;

    ChunkedArray<Node> m_nodes;             // slot 0 is the invisible root
    keys::RisingKeys<std::uint32_t> m_keys; // by slot, with the steps in the nodes
    std::vector<Look> m_looks;
    QHash<quint64, std::uint32_t> m_lookIds;
    std::array<std::uint32_t, 64> m_recentLooks{}; // into m_looks, by a hash of the look
    std::array<std::uint32_t, 2> m_lastLooks{};
    std::unordered_map<std::uint32_t, std::uint32_t> m_bigLooks; // slot: look past kBigLook
    std::unordered_map<std::uint32_t, std::uint32_t> m_firstChildren;
    // The last child of parents with many children, kept exact once there.
    mutable std::unordered_map<std::uint32_t, std::uint32_t> m_lastChildren;
    std::vector<std::uint64_t> m_parentBits; // per slot: live and with a child
    std::uint32_t m_liveCount = 0;
    std::uint32_t m_deadCount = 0;
    std::int64_t m_lastNumber = -1; // the largest numeric key so far
    std::uint32_t m_epoch = 1;      // handles from before the last clear() are stale
    std::uint32_t m_lastAdded = kNone;
    // The parent a node was appended under last, and that node: its last child while it is
    // live and without a next sibling.
    std::uint32_t m_appendParent = kNone;
    std::uint32_t m_appendLast = kNone;
    QHash<const QChar*, std::uint32_t> m_labelByData;
    std::array<std::uint32_t, 64> m_recentLabels{}; // into m_labels, by RecentSlot of the data
    mutable std::uint32_t m_tailLive = kNone;       // the last live slot, kept lazily
    QHash<QString, std::uint32_t> m_textKeys;       // every key not in the numeric order
    QHash<std::uint32_t, QString> m_keyTexts;
    QList<QString> m_labels;
    QHash<QString, std::uint32_t> m_labelIds;
    QHash<std::uint32_t, std::uint32_t> m_backColors; // only the nodes not in the default colour
    mutable std::unordered_map<std::uint32_t, std::unique_ptr<Rows>> m_rows;
    mutable std::uint32_t m_lastRowsOf = kNone; // the parent rowsOf found last, and its rows
    mutable const Rows* m_lastRows = nullptr;
    mutable std::vector<std::uint32_t> m_liveOrder; // live slots, made when there are holes
    mutable bool m_liveOrderValid = false;
    // Subtrees taken out whole, by their root's key.
    struct Detached
    {
        std::uint32_t id = 0;
        std::uint32_t count = 0;
        std::vector<std::uint32_t> kept;
        std::vector<std::uint32_t> textKeyed; // nodes with keys in m_keyTexts
    };
    QHash<QString, Detached> m_detached;
    std::uint32_t m_selected = kNone;
    int m_batchDepth = 0;
    QStringList m_imageNames;
    ImageList* m_images = nullptr; // Not owned.
};

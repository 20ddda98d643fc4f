// The rules between the nodes and the side tables (README.md, "Rules between them"), checked
// one by one. Tests call it after every step; the control never does.

#include "TreeModel.h"

#include "SystemColors.h"

#include <stdexcept>
#include <string>

namespace {

// Returns quietly when the rule holds, else throws std::logic_error with its text. The slot is
// appended only when one is given, since the default 0xFFFFFFFF means "no slot": rule(false, "x",
// 7) throws "tree invariant broken: x (at slot 7)".
void rule(bool holds, const char* what, std::uint64_t where = 0xFFFFFFFFu)
{
    if (holds)
        return;
    std::string message = std::string("tree invariant broken: ") + what;
    if (where != 0xFFFFFFFFu)
        message += " (at slot " + std::to_string(where) + ")";
    throw std::logic_error(message);
}

} // namespace

void TreeModel::checkInvariants() const
{
    // Slot 0 must exist, have no parent and never carry fAlive, so it stays out of every live
    // count below.
    const auto size = static_cast<std::uint32_t>(m_nodes.size());
    rule(size >= 1 && m_nodes[kRoot].parent == kNone && !(m_nodes[kRoot].flags & fAlive),
         "slot 0 is the invisible root");
    // At least one bit per slot, rounded up to whole words. Any spare bits past the last slot are
    // checked to be clear further down.
    rule(m_parentBits.size() >= (size + 63) / 64, "m_parentBits has a bit per slot");
    // One base per started block of slots, i.e. size divided by kBlock, rounded up. With a block
    // of 64, 130 slots need 3 bases.
    rule(m_keys.blockCount()
             == (size + keys::RisingKeys<std::uint32_t>::kBlock - 1)
                    / keys::RisingKeys<std::uint32_t>::kBlock,
         "m_keys has a base per block of slots");

    // The nodes of the subtrees kept by detach: not alive, but with their links and tables.
    std::vector<std::uint8_t> kept(size, 0);
    // Summed over the detached records. The last check compares it with the live count to show the
    // two sets of slots never overlap.
    std::uint32_t keptCount = 0;
    for (auto it = m_detached.cbegin(); it != m_detached.cend(); ++it) {
        const Detached& record = it.value();
        rule(record.id != kRoot && record.id < size && !live(record.id),
             "a detached root is a slot out of the tree", record.id);
        // The subtree is found again through its links and must have exactly as many nodes as the
        // record counts.
        const std::vector<std::uint32_t> subtree = subtreeOf(record.id);
        rule(subtree.size() == record.count, "a detached record counts its subtree", record.id);
        std::size_t textKeyed = 0;
        for (const std::uint32_t n : subtree) {
            // The kept marks let a node claimed by two records, or a live node inside a record, be
            // caught.
            rule(!live(n) && kept[n] == 0, "a detached subtree's nodes are out and kept once", n);
            kept[n] = 1;
            textKeyed += (m_nodes[n].flags & fTextKey) != 0;
        }
        rule(textKeyed == record.textKeyed.size(), "a detached record lists its text keys",
             record.id);
        // The nodes detach was told to keep must all lie inside that record's subtree.
        for (const std::uint32_t n : record.kept)
            rule(n < size && kept[n] != 0, "a kept node is in its detached subtree", n);
        keptCount += record.count;
    }
    // The slots that may still hold links and side-table entries: the root, live nodes, and nodes
    // of detached subtrees.
    const auto held = [&](std::uint32_t id) {
        return id == kRoot || live(id) || (id < size && kept[id] != 0);
    };

    // The links: every live node is reached from the root once, through live nodes.
    std::uint32_t reached = 0;
    // Depth-first walk from the root through firstChildOf and next. The reached count is capped at
    // m_liveCount, so a cycle in the links throws instead of looping forever.
    std::vector<std::uint32_t> parents{kRoot};
    while (!parents.empty()) {
        const std::uint32_t p = parents.back();
        parents.pop_back();
        std::uint32_t steps = 0;
        for (std::uint32_t c = firstChildOf(p); c != kNone; c = m_nodes[c].next) {
            rule(live(c) && m_nodes[c].parent == p, "a child is live and names its parent", c);
            rule(++reached <= m_liveCount, "the links form a tree", c);
            ++steps;
            parents.push_back(c);
        }
        // Checked for every parent visited, the root included. Its child bit must be set exactly
        // when the walk found at least one child.
        rule(hasChild(p) == (steps != 0), "m_parentBits: the bit is set when a child is", p);
    }
    rule(reached == m_liveCount, "m_liveCount counts the live slots");
    // Counts the live slots by scanning, apart from the links, so a live node that the links
    // cannot reach shows up as a mismatch.
    std::uint32_t liveSlots = 0;
    std::uint32_t lastLive = kNone;
    for (std::uint32_t id = 1; id < size; ++id) {
        if (!live(id))
            continue;
        ++liveSlots;
        lastLive = id;
    }
    // Every slot but the root is either live or counted dead, kept nodes included. With 10 slots
    // and 6 live, m_deadCount must be 3.
    rule(liveSlots == m_liveCount && m_deadCount == size - 1 - m_liveCount,
         "m_liveCount and m_deadCount count the slots");
    // m_tailLive is updated lazily, so it may point past the real last live slot, but never before
    // it.
    rule(m_liveCount == 0 || (m_tailLive != kNone && m_tailLive >= lastLive && m_tailLive < size),
         "m_tailLive is at or after the last live slot");
    rule(m_selected == kNone || live(m_selected), "the selected node is live");

    // Per slot: first children, child bits, looks, keys.
    std::size_t far = 0;
    // Keys may repeat but never fall as the slots grow. A text-keyed node reports the numeric key
    // before it, so keys 5, text, 9 read 5, 5, 9.
    std::int64_t lastKey = -1;
    for (std::uint32_t id = 0; id < size; ++id) {
        const Node& node = m_nodes[id];
        // Counts the nodes whose step did not fit a byte. m_keys must hold exactly that many
        // separate keys.
        far += node.keyDelta == keys::RisingKeys<std::uint32_t>::kFar;
        if (id != kRoot) {
            const std::int64_t key = keyOf(id);
            rule(key >= lastKey, "numeric keys rise with the slots", id);
            lastKey = key;
            // Only numeric keys are bounded by m_lastNumber. A text-keyed node's number is taken
            // from before it.
            rule((node.flags & fTextKey) || key <= m_lastNumber, "m_lastNumber is the largest key",
                 id);
        }
        // A removed slot (neither live nor kept) must have been cleared from every table that is
        // keyed by slot.
        if (!held(id)) {
            rule(!hasChild(id), "a removed slot has no child bit", id);
            rule(m_firstChildren.count(id) == 0 && m_lastChildren.count(id) == 0
                     && m_bigLooks.count(id) == 0 && m_rows.count(id) == 0
                     && !m_backColors.contains(id),
                 "a removed slot is in no side table", id);
            continue;
        }
        // The two ways of finding a first child never hold at once. With the flag set, the next
        // slot is the child and m_firstChildren has no entry.
        if (node.flags & fFirstChildNext) {
            rule(hasChild(id) && id + 1 < size && m_nodes[id + 1].parent == id
                     && m_firstChildren.count(id) == 0,
                 "fFirstChildNext: the next slot is the first child", id);
        } else {
            rule(hasChild(id) == (m_firstChildren.count(id) != 0),
                 "m_firstChildren holds the first child of the other parents", id);
        }
        // kBigLook is a marker: the real look index is stored in m_bigLooks, and only for such
        // slots.
        rule((node.look == kBigLook) == (m_bigLooks.count(id) != 0),
             "kBigLook: the look is in m_bigLooks", id);
        rule(lookOf(id).label < m_labels.size() && lookOf(id).image < m_imageNames.size()
                 && lookOf(id).selectedImage < m_imageNames.size(),
             "a look names a label and pictures", id);
        // A text-keyed node may lack text, have an empty one, or be kept (detached). Otherwise
        // m_textKeys must map its text back to this slot.
        if (node.flags & fTextKey) {
            const auto text = m_keyTexts.constFind(id);
            rule(text == m_keyTexts.cend() || text.value().isEmpty() || kept[id] != 0
                     || m_textKeys.value(text.value(), kNone) == id,
                 "fTextKey: the key is in m_textKeys and m_keyTexts", id);
        } else if (live(id)) {
            // A live node with a numeric key must be the one the binary search over m_keys returns
            // for that number.
            rule(numberFind(keyOf(id)) == id, "a node is found by its numeric key", id);
        }
    }
    rule(far == m_keys.farCount(), "m_keys holds exactly the far keys");
    for (std::uint32_t id = size; id < m_parentBits.size() * 64; ++id)
        rule(!hasChild(id), "no child bit past the last slot", id);

    // The side tables, each by the slots they name.
    for (const auto& [id, child] : m_firstChildren)
        rule(held(id) && child < size && child != id + 1 && m_nodes[child].parent == id,
             "m_firstChildren: a child of a parent, not the next slot", id);
    // Only looks at or beyond the marker value go to m_bigLooks, so each look has a single
    // encoding.
    for (const auto& [id, look] : m_bigLooks)
        rule(look >= kBigLook && look < m_looks.size(), "m_bigLooks holds only the far looks", id);
    for (const auto& [id, last] : m_lastChildren)
        rule(held(id) && last < size && m_nodes[last].parent == id && m_nodes[last].next == kNone,
             "m_lastChildren: a parent's last child", id);
    // Nodes in the default colour, vbWindowBackground, take no entry.
    for (auto it = m_backColors.cbegin(); it != m_backColors.cend(); ++it)
        rule(live(it.key()) && it.value() != vbWindowBackground,
             "m_backColors: live nodes not in the default colour", it.key());
    // m_textKeys serves lookup and holds live nodes only. m_keyTexts, checked next, may also keep
    // the keys of detached nodes until they are reattached.
    for (auto it = m_textKeys.cbegin(); it != m_textKeys.cend(); ++it)
        rule(live(it.value()) && (m_nodes[it.value()].flags & fTextKey)
                 && m_keyTexts.value(it.value()) == it.key(),
             "m_textKeys: the text keys of live nodes", it.value());
    for (auto it = m_keyTexts.cbegin(); it != m_keyTexts.cend(); ++it)
        rule(held(it.key()) && (m_nodes[it.key()].flags & fTextKey),
             "m_keyTexts: the text keys of live or kept nodes", it.key());
    // A parent's listed rows must equal its linked children, in order. When fChildrenInOrder is
    // set the slots strictly rise; otherwise rowOf must give the row of every child.
    for (const auto& [id, rows] : m_rows) {
        rule(held(id), "m_rows: parents in the tree or kept", id);
        std::uint32_t row = 0;
        for (std::uint32_t c = firstChildOf(id); c != kNone; c = m_nodes[c].next, ++row)
            rule(row < rows->ids.size() && rows->ids[row] == c,
                 "m_rows: a parent's children by row", id);
        rule(row == rows->ids.size(), "m_rows: a parent's children by row", id);
        if (m_nodes[id].flags & fChildrenInOrder) {
            for (std::size_t i = 1; i < rows->ids.size(); ++i)
                rule(rows->ids[i - 1] < rows->ids[i], "fChildrenInOrder: the slots rise", id);
        } else {
            rule(rows->rowOf.size() == rows->ids.size(), "rowOf maps every row out of order", id);
        }
        for (const auto& [child, at] : rows->rowOf)
            rule(at < rows->ids.size() && rows->ids[at] == child, "rowOf: a child's row", id);
    }
    // The cached pointer must still be the Rows owned by m_lastRowsOf, so that it never outlives
    // an erased listing.
    rule(m_lastRows == nullptr
             || (m_rows.count(m_lastRowsOf) != 0 && m_rows.at(m_lastRowsOf).get() == m_lastRows),
         "the rows found last are the parent's");
    // When marked valid, m_liveOrder must be exactly the live slots in ascending order, with
    // nothing missing and nothing extra.
    if (m_liveOrderValid) {
        std::size_t at = 0;
        for (std::uint32_t id = 1; id < size; ++id)
            if (live(id))
                rule(at < m_liveOrder.size() && m_liveOrder[at++] == id,
                     "m_liveOrder: the live slots in order", id);
        rule(at == m_liveOrder.size(), "m_liveOrder: the live slots in order");
    }
    // Kept slots are already shown not to be live, so together they cannot exceed the slots other
    // than the root.
    rule(keptCount + m_liveCount <= size - 1, "kept and live slots are apart");
}

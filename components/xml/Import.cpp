// Importing a file: its element and everything under it are copied into the document after a
// segment, or as the last child of an element.

#include "Import.h"

#include "DocumentState.h"
#include "History.h"
#include "ItemWalk.h"
#include "LoadedValues.h"

#include <algorithm>
#include <unordered_map>

using namespace xmldoc;

namespace {

// Every character of the root element's bytes can be written in the encoding.
bool canHold(const Encoding& target, const DocumentState& imported)
{
    const Source& source = imported.sources[0];
    if (source.encoding->sameAs(target) || target.unicode())
        return true;
    const Element& root = imported.elements[0];
    const std::string_view bytes(source.bytes.data(), root.endBegin + imported.endLen(root));
    std::size_t pos = root.startBegin;
    std::string scratch;
    while (pos < bytes.size()) {
        char32_t cp = 0;
        if (!source.encoding->next(bytes, pos, cp) || !target.append(scratch, cp))
            return false;
        scratch.clear();
    }
    return true;
}
// An import can announce millions of items: each waits in a few bytes, its relative's key as a
// number (the first event's relative is given apart).
struct PendingEvent
{
    XMLKey relative;
    XMLKey key;
    std::uint32_t element; // for the name of an element
    std::uint8_t relationship;
    bool text;
};

// Takes an import back out unless it is committed: a failure part-way (memory, a listener that
// throws) leaves the document as it was. Records are only appended, so cutting each array back to
// its old length undoes them; nothing here allocates.
class ImportUndo
{
public:
    ImportUndo(DocumentState& st, std::uint32_t owner, std::uint32_t insertAt)
        : m_st(st)
        , m_owner(owner)
        , m_insertAt(insertAt)
        , m_elements(st.elements.size())
        , m_attrs(st.attrs.size())
        , m_segments(st.segments.size())
        , m_extras(st.extras.orderedCount())
        , m_pool(st.pool.size())
        , m_names(st.names.size())
        , m_arena(st.arena.size())
        , m_sources(st.sources.size())
        , m_flags(st.elements[owner].flags)
        , m_itemCount(st.elements[owner].itemCount)
        , m_capacities{.elements = st.elements.capacity(),
                       .attrs = st.attrs.capacity(),
                       .segments = st.segments.capacity(),
                       .extras = st.extras.capacity(),
                       .pool = st.pool.capacity(),
                       .arena = st.arena.capacity(),
                       .segFlags = st.segFlags.capacity(),
                       .segKeyStep = st.segKeyStep.capacity()}
    {
        // markDirty stops at the first element already marked.
        m_clean = owner;
        while (m_clean != kNone && !(st.elements[m_clean].flags & elDirty))
            m_clean = st.parentOf(m_clean);
    }
    // An import forgets what edited segments held when loaded. It is set aside here so that a
    // rollback can bring it back.
    void forgetLoadedSegments()
    {
        if (m_st.loaded)
            m_st.loaded->segments.swap(m_loadedSegments);
        m_loadedSetAside = true;
    }
    void commit() { m_committed = true; }
    ~ImportUndo()
    {
        if (m_committed)
            return;
        if (m_loadedSetAside && m_st.loaded)
            m_st.loaded->segments.swap(m_loadedSegments);
        if (m_st.loaded) { // what a listener's edits of the new elements remembered
            std::erase_if(m_st.loaded->names,
                          [this](const auto& name) { return name.first >= m_elements; });
            std::erase_if(m_st.loaded->values,
                          [this](const auto& value) { return (value.first >> 32) >= m_elements; });
        }
        // Before the owner's items go back: its parent is found through them.
        for (std::uint32_t e = m_owner; e != m_clean; e = m_st.parentOf(e))
            m_st.elements[e].flags &= static_cast<std::uint8_t>(~elDirty);
        Element& owner = m_st.elements[m_owner];
        if (owner.flags & elOwnList) {
            if (m_flags & elOwnList) {
                auto& items = m_st.ownLists.find(m_owner)->second;
                if (items.size() > m_itemCount) // the insert of the two new items went through
                    items.erase(items.begin() + m_insertAt, items.begin() + m_insertAt + 2);
            } else {
                m_st.ownLists.erase(m_owner);
            }
        }
        owner.flags = m_flags;
        owner.itemCount = m_itemCount;
        m_st.elements.erase(m_st.elements.begin() + static_cast<std::ptrdiff_t>(m_elements),
                            m_st.elements.end());
        m_st.attrs.erase(m_st.attrs.begin() + static_cast<std::ptrdiff_t>(m_attrs),
                         m_st.attrs.end());
        std::erase_if(m_st.manyAttrs,
                      [this](const auto& count) { return count.first >= m_elements; });
        std::erase_if(m_st.importParents,
                      [this](const auto& parent) { return parent.first >= m_elements; });
        m_st.names.resize(m_names);
        m_st.segments.erase(m_st.segments.begin() + static_cast<std::ptrdiff_t>(m_segments),
                            m_st.segments.end());
        if (m_st.segFlags.size() > m_segments)
            m_st.segFlags.resize(m_segments);
        if (m_st.segKeyStep.size() > m_segments)
            m_st.segKeyStep.resize(m_segments);
        m_st.segKeys.truncate(static_cast<std::uint32_t>(m_segments));
        m_st.extras.truncate(m_extras);
        m_st.pool.erase(m_st.pool.begin() + static_cast<std::ptrdiff_t>(m_pool), m_st.pool.end());
        m_st.arena.resize(m_arena);
        while (m_st.sources.size() > m_sources)
            m_st.sources.pop_back();
        m_st.tailValid = false;
        // What the import made the arrays grow by goes back too. shrink_to_fit gives up
        // quietly when it cannot allocate, so this still throws nothing.
        if (m_st.elements.capacity() != m_capacities.elements)
            m_st.elements.shrink_to_fit();
        if (m_st.attrs.capacity() != m_capacities.attrs)
            m_st.attrs.shrink_to_fit();
        if (m_st.segments.capacity() != m_capacities.segments)
            m_st.segments.shrink_to_fit();
        if (m_st.extras.capacity() != m_capacities.extras)
            m_st.extras.shrinkToFit();
        if (m_st.segFlags.capacity() != m_capacities.segFlags)
            m_st.segFlags.shrink_to_fit();
        if (m_st.segKeyStep.capacity() != m_capacities.segKeyStep)
            m_st.segKeyStep.shrink_to_fit();
        if (m_st.pool.capacity() != m_capacities.pool)
            m_st.pool.shrink_to_fit();
        if (m_st.arena.capacity() != m_capacities.arena)
            m_st.arena.shrink_to_fit();
    }
    ImportUndo(const ImportUndo&) = delete;
    ImportUndo& operator=(const ImportUndo&) = delete;

private:
    DocumentState& m_st;
    std::uint32_t m_owner;
    std::uint32_t m_insertAt; // item position of the new element in the owner's list
    std::size_t m_elements, m_attrs, m_segments, m_extras, m_pool, m_names, m_arena, m_sources;
    std::uint8_t m_flags;
    std::uint32_t m_itemCount;
    // The capacities before the import: a rollback shrinks each array that grew past its own.
    struct Capacities
    {
        std::size_t elements, attrs, segments, extras, pool, arena, segFlags, segKeyStep;
    };
    Capacities m_capacities;
    std::uint32_t m_clean = kNone;
    std::unordered_map<std::uint32_t, LoadedValues::SegmentBefore> m_loadedSegments;
    bool m_loadedSetAside = false;
    bool m_committed = false;
};

// Where an imported element goes in the owner's items; the new empty segment follows it.
struct ImportPlace
{
    std::uint32_t owner = 0;
    std::uint32_t insertAt = 0; // item position of the new element
    bool afterSegment = false;  // false: after the last item of the element the key names
};

ImportPlace findImportPlace(const DocumentState& st, std::uint32_t target)
{
    if (target & kSegmentBit) {
        const std::uint32_t s = target & ~kSegmentBit;
        const std::uint32_t owner = st.segments[s].owner;
        return {owner, indexOfItem(st, owner, s, true) + 1, true};
    }
    if (st.elements[target].itemCount == 0)
        throw XMLError("The element has no text segment to import after.");
    return {target, st.elements[target].itemCount, false};
}

// Where the copied records start in ours, and whether they keep their bytes (in source src).
struct ImportedRecords
{
    bool raw = false;
    std::uint16_t src = kNoSource;
    std::uint32_t elementBase = 0;
    std::uint32_t segmentBase = 0;
};

// Throws before anything changes when the records cannot be taken in.
ImportedRecords planImportedRecords(const DocumentState& st, const DocumentState& imported,
                                    bool declaresEntities)
{
    ImportedRecords at;
    // The imported bytes are kept (converted to the document's encoding, comments and all) when
    // the document's encoding can hold every character of the imported element and no entity of
    // the imported file's own DTD is referred to; otherwise the element is written from its data.
    at.raw = !declaresEntities && canHold(*st.encoding, imported);
    if (at.raw && st.sources.size() >= kNoSource)
        throw XMLError("Too many files have been imported into this document.");
    at.src = at.raw ? static_cast<std::uint16_t>(st.sources.size()) : kNoSource;
    at.elementBase = static_cast<std::uint32_t>(st.elements.size());
    at.segmentBase = static_cast<std::uint32_t>(st.segments.size());
    if (at.elementBase + imported.elements.size() >= kSegmentBit
        || at.segmentBase + imported.segments.size() + 1 >= kSegmentBit)
        throw XMLError("The document has too many items.");
    return at;
}

// Room for more records at once, still growing by half again at least: a document that takes
// many small imports must not copy its arrays at every one.
template<typename Records>
void reserveMore(Records& records, std::size_t more)
{
    if (records.size() + more > records.capacity())
        records.reserve(
            std::max(records.size() + more, records.capacity() + records.capacity() / 2));
}

void copyImportedElements(DocumentState& st, const DocumentState& imported, std::uint32_t owner,
                          const ImportedRecords& at)
{
    std::unordered_map<std::uint32_t, Str> names; // imported arena offset -> ours
    const auto name = [&](Str s) {
        const auto it = names.find(s.off);
        if (it != names.end())
            return it->second;
        const Str copy = st.intern(imported.str(s));
        names.emplace(s.off, copy);
        return copy;
    };
    std::unordered_map<std::uint32_t, std::uint32_t> nameIds; // imported -> ours
    const auto nameId = [&](std::uint32_t id) {
        const auto it = nameIds.find(id);
        if (it != nameIds.end())
            return it->second;
        const std::uint32_t copy = st.addName(name(imported.names[id]));
        nameIds.emplace(id, copy);
        return copy;
    };

    // Grown a record at a time, the arrays would be copied over and over, old and new copies
    // held at once.
    reserveMore(st.elements, imported.elements.size());
    reserveMore(st.attrs, imported.attrs.size());
    reserveMore(st.pool, imported.pool.size());
    for (std::size_t i = 0; i < imported.elements.size(); ++i) {
        Element e = imported.elements[i];
        e.name = nameId(e.name);
        const std::uint32_t attrBegin = static_cast<std::uint32_t>(st.attrs.size());
        const std::uint32_t attrCount = imported.attrCount(static_cast<std::uint32_t>(i));
        for (std::uint32_t a = 0; a < attrCount; ++a) {
            Attr attr = imported.attrs[e.attrBegin + a];
            attr.name = name(attr.name);
            attr.value = st.intern(imported.str(attr.value));
            st.attrs.push_back(attr);
        }
        e.attrBegin = attrBegin;
        const std::uint32_t* items = imported.items(static_cast<std::uint32_t>(i));
        e.listOff = static_cast<std::uint32_t>(st.pool.size());
        for (std::uint32_t k = 0; k < e.itemCount; ++k)
            st.pool.push_back(items[k] + (k % 2 ? at.elementBase : at.segmentBase));
        if (at.raw && e.src != kNoSource) {
            e.src = at.src;
        } else {
            e.src = kNoSource;
            e.flags &= static_cast<std::uint8_t>(~elEmptyTag);
        }
        if (i == 0)
            e.flags |= elImportRoot;
        st.elements.push_back(e);
        if (i == 0)
            st.importParents[at.elementBase] = owner;
        if (attrCount >= kManyAttrs)
            st.setAttrCount(static_cast<std::uint32_t>(st.elements.size() - 1), attrCount);
    }
}

void copyImportedSegments(DocumentState& st, const DocumentState& imported,
                          const ImportedRecords& at)
{
    const std::size_t count = imported.segments.size();
    reserveMore(st.segments, count + 1); // and the one after the import
    reserveMore(st.segFlags, count + 1);
    reserveMore(st.segKeyStep, count + 1);
    st.extras.reserveMore(count + 1);
    for (std::uint32_t i = 0; i < imported.segments.size(); ++i) {
        Segment copy = imported.segments[i];
        copy.owner += at.elementBase;
        const bool rawSegment = at.raw && imported.segSrc(i) != kNone;
        const Str text = !rawSegment ? st.intern(imported.segmentText(i))
                         : (imported.segFlags[i] & sgTextInSource)
                             ? Str{}
                             : st.intern(imported.str(imported.segText(i)));
        const std::uint32_t s = st.addSegment(copy, 0); // keyed by keyImportedTree
        st.segFlags[s] = imported.segFlags[i] & static_cast<std::uint8_t>(~sgExtra);
        SegmentExtra& extra = st.makeExtra(s);
        extra.src = rawSegment ? at.src : kNone;
        extra.text = text;
        if (!rawSegment)
            st.segFlags[s] &= static_cast<std::uint8_t>(~(sgTextInSource | sgTextCrLf));
    }
}

// Appends the imported records; nothing refers to them yet.
void copyImported(DocumentState& st, DocumentState& imported, std::uint32_t owner,
                  const ImportedRecords& at)
{
    copyImportedElements(st, imported, owner, at);
    copyImportedSegments(st, imported, at);
    if (at.raw)
        st.sources.push_back(std::move(imported.sources[0]));
}

// Keys the copied tree from element root down in the order a rebuild walks it, and lists the
// events that announce it in that order.
std::vector<PendingEvent> keyImportedTree(DocumentState& st, std::uint32_t root,
                                          int rootRelationship, std::size_t items)
{
    std::vector<PendingEvent> events;
    events.reserve(items + 1); // and the segment after the import
    ItemWalk<XMLKey> walk(st); // with each element's key
    // An element's key is the one before its first segment's, which is keyed next.
    const auto enter = [&](std::uint32_t e, XMLKey relative, int relationship) {
        const XMLKey key = st.allocateKey();
        events.push_back({relative, key, e, static_cast<std::uint8_t>(relationship), false});
        walk.enter(e, key);
    };
    enter(root, 0, rootRelationship);
    for (ItemWalk<XMLKey>::Step item; walk.next(item);) {
        if (item.kind == item.Child) {
            enter(item.item, walk.data(), xmlChild);
        } else if (item.kind == item.Segment) {
            const XMLKey key = st.allocateKey();
            st.setSegKey(item.item, key);
            events.push_back({walk.data(), key, kNone, xmlChild, true});
        }
    }
    return events;
}

// Appends the keyed empty segment of owner that is to follow the new element; returns its index.
std::uint32_t appendFollowingSegment(DocumentState& st, std::uint32_t owner)
{
    Segment s;
    s.owner = owner;
    const std::uint32_t index = st.addSegment(s, st.allocateKey());
    st.makeExtra(index).src = kNone;
    return index;
}

// Puts the new element and the segment after it into the owner's items.
void spliceImport(DocumentState& st, ImportUndo& undo, const ImportPlace& place,
                  std::uint32_t element, std::uint32_t segment)
{
    st.markDirty(place.owner);
    undo.forgetLoadedSegments();
    std::vector<std::uint32_t>& items = st.ownItems(place.owner);
    const std::uint32_t inserted[2] = {element, segment};
    items.insert(items.begin() + place.insertAt, inserted, inserted + 2);
    st.elements[place.owner].itemCount = static_cast<std::uint32_t>(items.size());
}

void announce(DocumentState& st, const std::vector<PendingEvent>& events,
              const std::string& firstRelative)
{
    for (std::size_t i = 0; i < events.size(); ++i) {
        const PendingEvent& ev = events[i];
        const std::string relative = i == 0 ? firstRelative : st.keyText(ev.relative);
        if (ev.text)
            st.textAdded(relative, ev.relationship, ev.key);
        else
            st.nodeAdded(relative, ev.relationship, ev.key, st.nameOf(st.elements[ev.element]));
    }
}
} // namespace

namespace xmldoc {

void importFile(DocumentState& st, const std::string& path, XMLKey key, std::uint32_t target)
{
    DocumentState imported;
    imported.progress = st.progress; // reading the file is most of an import's time
    const bool declaresEntities = parseFile(imported, path, nullptr);
    const ImportPlace place = findImportPlace(st, target);
    ImportUndo undo(st, place.owner, place.insertAt);
    const ImportedRecords at = planImportedRecords(st, imported, declaresEntities);
    copyImported(st, imported, place.owner, at);
    const std::size_t items = imported.elements.size() + imported.segments.size();
    imported = DocumentState(); // copied: its memory goes back before the events are listed

    const XMLKey ownerKey = st.elementKey(place.owner);
    const std::string firstRelative = place.afterSegment ? std::to_string(key)
                                                         : st.keyText(ownerKey);
    const auto relationship = static_cast<std::uint8_t>(place.afterSegment ? xmlNext : xmlChild);
    std::vector<PendingEvent> events = keyImportedTree(st, at.elementBase, relationship, items);
    const std::uint32_t following = appendFollowingSegment(st, place.owner);
    events.push_back({place.afterSegment ? st.elementKey(at.elementBase) : ownerKey,
                      st.segKey(following), kNone, relationship, true});

    // markDirty is about to mark these; kept for the step once the import went through.
    std::vector<ElementChange> chain;
    for (std::uint32_t x = place.owner; x != kNone && !(st.elements[x].flags & elDirty);
         x = st.parentOf(x))
        chain.push_back({x, st.elements[x].name, st.elements[x].flags});
    if (chain.empty() || chain.front().element != place.owner)
        chain.insert(chain.begin(),
                     {place.owner, st.elements[place.owner].name, st.elements[place.owner].flags});
    spliceImport(st, undo, place, at.elementBase, following);
    announce(st, events, firstRelative);
    undo.commit();

    try {
        Recording recording(st, "Import");
        for (const ElementChange& before : chain)
            recordElementAs(st, before);
        recordSplice(st,
                     SpliceChange{place.owner, place.insertAt, at.elementBase, following, true});
        recordItems(st, {target, 0}, {at.elementBase, 0});
    } catch (...) {
        // Out of memory for the step: the import went through and stays, and the earlier steps,
        // which no longer fit a document without it, go.
        releaseSteps(st, 0);
        st.history.reset();
    }
}
} // namespace xmldoc

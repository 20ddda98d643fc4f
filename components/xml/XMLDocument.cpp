/*
 * Implements the public handles XMLDocument, XMLNodes and XMLProperties. Each holds a shared
 * DocumentState, an element index and the generation it was made in; checkElement refuses a handle
 * whose generation is old or whose element is no longer alive. Loading resets the state and raises
 * the generation, which invalidates every earlier handle. Edits refuse to run while loading, open
 * a Recording for the undo history, record what they will change, then change the state and mark
 * elements dirty so the writer rewrites only those. Saving validates, writes through an atomic
 * file, and notes the history point as saved.
 */
#include "XMLDocument.h"

#include "AtomicFile.h"
#include "DocumentState.h"
#include "History.h"
#include "Import.h"
#include "ItemWalk.h"
#include "KeptBytes.h"
#include "LoadEvents.h"
#include "LoadedValues.h"
#include "OuterDeclarations.h"
#include "TextEdits.h"
#include "TextFeed.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

using namespace xmldoc;

namespace {

DocumentState& stateOf(const std::shared_ptr<DocumentState>& state)
{
    // A default-constructed handle has no state. Any use of it throws instead of dereferencing
    // null.
    if (!state)
        throw XMLError("There is no document.");
    return *state;
}

std::uint32_t checkElement(const std::shared_ptr<DocumentState>& state, std::uint32_t element,
                           std::uint32_t generation)
{
    DocumentState& st = stateOf(state);
    // Three tests: the handle's generation matches the state's, the index is in range, and the
    // element is still alive.
    if (generation != st.generation || element >= st.elements.size()
        || !(st.elements[element].flags & elAlive))
        throw XMLError("The element no longer exists in the document.");
    return element;
}

// Positions count an element's attributes from 1.
void checkAttributePosition(const DocumentState& st, std::uint32_t e, int position)
{
    // Position n maps to attrs[attrBegin + n - 1]. Zero, negative values and positions past the
    // count are refused.
    if (position < 1 || static_cast<std::uint32_t>(position) > st.attrCount(e))
        throw XMLError("The element has no attribute at position " + std::to_string(position)
                       + ".");
}

void refuseWhileLoading(const DocumentState& st)
{
    // Parsing may raise events to a listener, so changes made from there are refused until the
    // load ends.
    if (st.loading)
        throw XMLError("The document cannot be changed while it is being loaded.");
}
// Keys named by a caller (SetKey, AddText) must come from NewKey and be unused.
XMLKey claimKey(DocumentState& st, XMLKey key)
{
    // The key must lie in [firstKey, nextKey), the range NewKey hands out, and must not already be
    // mapped to an element or segment.
    if (key < st.firstKey || key >= st.nextKey || st.findKey(key) != kNone)
        throw XMLError("The key " + std::to_string(key) + " is not a free key of this document.");
    return key;
}

FileStamp writeAtomically(const DocumentState& st, const std::string& path)
{
    // Commit gives the file's new stamp. AtomicFileError becomes an XMLError naming the path, and
    // errors thrown by writeDocument pass through unchanged.
    try {
        AtomicFile file(path);
        writeDocument(st, file.Descriptor(), path);
        return file.Commit();
    } catch (const AtomicFileError& error) {
        throw XMLError("Cannot save \"" + path + "\": " + error.what() + ".");
    }
}
} // namespace

// --- XMLDocument ---------------------------------------------------------------------------------

XMLDocument::XMLDocument(std::shared_ptr<DocumentState> state, std::uint32_t element,
                         std::uint32_t generation)
    : m_state(std::move(state))
    , m_element(element)
    , m_generation(generation)
{}

XMLDocument XMLDocument::Create()
{
    // Element 0 is the root, matching the index given to the handle.
    auto state = std::make_shared<DocumentState>();
    const std::uint32_t generation = state->generation;
    return XMLDocument(std::move(state), 0, generation);
}

void XMLDocument::SetListener(XMLDocumentEvents* listener)
{
    stateOf(m_state).listener = listener;
}

void XMLDocument::SetProgress(Progress progress)
{
    stateOf(m_state).progress = std::move(progress);
}

void XMLDocument::SetParseOnSecondThread(bool on)
{
    stateOf(m_state).parseOnSecondThread = on;
}

void XMLDocument::LoadFile(const std::string& path)
{
    DocumentState& st = stateOf(m_state);
    refuseWhileLoading(st);
    // State and generation are renewed before parsing, so handles from the previous document stop
    // working, and this handle points at the new root.
    st.reset();
    ++st.generation;
    m_element = 0;
    m_generation = st.generation;
    st.loading = true;
    try {
        // Taken before reading: a change made while it loads shows as a change.
        std::optional<FileStamp> stamp = FileStamp::Of(path);
        try {
            // The two branches differ only in how parsing and its events are arranged. Both fill
            // st.
            if (st.parseOnSecondThread) {
                parseFileWithEventsOnThisThread(st, path);
            } else {
                EventRaiser events(st);
                parseFile(st, path, &events);
            }
        } catch (const std::bad_alloc&) {
            throw XMLError(NotEnoughMemoryToOpen(path));
        }
        st.hasFile = true;
        st.fileStamp = stamp;
    } catch (...) {
        st.reset();
        ++st.generation;
        m_generation = st.generation;
        throw;
    }
    // loading is cleared and the file name kept only after a load that succeeded.
    st.loading = false;
    st.fileName = path;
}

void XMLDocument::SaveFile(const std::string& path)
{
    DocumentState& st = stateOf(m_state);
    refuseWhileLoading(st);
    // An empty path means the file the document already has.
    const std::string target = path.empty() ? st.fileName : path;
    if (target.empty())
        throw XMLError("The document has no file name yet.");
    // Checked before the file is opened, so a document that cannot be saved leaves no partial
    // file.
    validateForSave(st);
    st.fileStamp = writeAtomically(st, target);
    st.fileName = target;
    History& history = historyOf(st);
    history.endTyping(); // typing on is a change from the saved state
    // Marks the current top step as the saved one, which AtSavedState compares against.
    history.savedId = history.topId();
}

std::string XMLDocument::FileName() const
{
    return stateOf(m_state).fileName;
}

bool XMLDocument::FileChangedOnDisk() const
{
    const DocumentState& st = stateOf(m_state);
    // A document with no file, or without a stamp, never reports a change.
    if (st.fileName.empty() || !st.fileStamp)
        return false;
    const std::optional<FileStamp> now = FileStamp::Of(st.fileName);
    // A file that no longer gives a stamp reports false here. FileDeletedOnDisk reports that case.
    return now && *now != *st.fileStamp;
}

bool XMLDocument::FileDeletedOnDisk() const
{
    const DocumentState& st = stateOf(m_state);
    if (st.fileName.empty() || !st.fileStamp)
        return false;
    struct stat info = {};
    // Only ENOENT and ENOTDIR count as deleted. Other stat failures, such as missing permission,
    // give false.
    return ::stat(st.fileName.c_str(), &info) != 0 && (errno == ENOENT || errno == ENOTDIR);
}
void XMLDocument::ImportFile(const std::string& path, XMLKey key)
{
    DocumentState& st = stateOf(m_state);
    refuseWhileLoading(st);
    const std::uint32_t target = st.lookupKey(key);
    // The key must name an existing element or text segment of this document.
    if (target == kNone)
        throw XMLError("No element or text segment has the key " + std::to_string(key) + ".");

    try {
        importFile(st, path, key, target);
    } catch (const std::bad_alloc&) {
        throw XMLError(NotEnoughMemoryToOpen(path));
    }
}
XMLKey XMLDocument::NewKey()
{
    return stateOf(m_state).allocateKey();
}

XMLDocument XMLDocument::GetNode(XMLKey key) const
{
    DocumentState& st = stateOf(m_state);
    const std::uint32_t v = st.lookupKey(key);
    // Segment keys and removed elements give an empty handle rather than an error.
    if (v == kNone || (v & kSegmentBit) || !(st.elements[v].flags & elAlive))
        return XMLDocument();
    return XMLDocument(m_state, v, st.generation);
}

std::string XMLDocument::GetText(XMLKey key) const
{
    DocumentState& st = stateOf(m_state);
    const std::uint32_t v = st.lookupKey(key);
    // kSegmentBit in a looked-up value marks a segment index; the rest of the bits are the index.
    if (v == kNone || !(v & kSegmentBit))
        throw XMLError("No text segment has the key " + std::to_string(key) + ".");
    return st.segmentText(v & ~kSegmentBit);
}

bool XMLDocument::SetText(XMLKey key, const std::string& text)
{
    DocumentState& st = stateOf(m_state);
    refuseWhileLoading(st);
    const std::uint32_t v = st.lookupKey(key);
    if (v == kNone || !(v & kSegmentBit))
        throw XMLError("No text segment has the key " + std::to_string(key) + ".");
    // UTF-8 input is checked here. The UTF-16 overload below relies on TextFeed's handling of
    // unpaired surrogates instead.
    requireUtf8(text, "text");
    return storeText(st, key, v & ~kSegmentBit, TextFeed::fromUtf8(text));
}

bool XMLDocument::SetText(XMLKey key, std::u16string_view text)
{
    DocumentState& st = stateOf(m_state);
    refuseWhileLoading(st);
    const std::uint32_t v = st.lookupKey(key);
    if (v == kNone || !(v & kSegmentBit))
        throw XMLError("No text segment has the key " + std::to_string(key) + ".");
    return storeText(st, key, v & ~kSegmentBit, TextFeed::fromUtf16(text));
}

bool XMLDocument::SetText(XMLKey key, std::size_t position, std::size_t removed,
                          std::u16string_view inserted)
{
    DocumentState& st = stateOf(m_state);
    refuseWhileLoading(st);
    const std::uint32_t v = st.lookupKey(key);
    if (v == kNone || !(v & kSegmentBit))
        throw XMLError("No text segment has the key " + std::to_string(key) + ".");
    // Replaces removed units at position with inserted, without handing over the whole text.
    return storeTextRange(st, key, v & ~kSegmentBit, position, removed, inserted);
}

void XMLDocument::RemoveNode(XMLDocument& node)
{
    DocumentState& st = stateOf(m_state);
    refuseWhileLoading(st);
    // A handle from another document is refused, even if its index would be valid here.
    if (node.m_state != m_state)
        throw XMLError("The element does not belong to this document.");
    const std::uint32_t e = checkElement(node.m_state, node.m_element, node.m_generation);
    // Index 0 is the root, which has no parent to remove it from.
    if (e == 0)
        throw XMLError("The root element cannot be removed.");
    const std::uint32_t parent = st.parentOf(e);
    // An element always sits between two segments in its parent's items, so at - 1 and at + 1 are
    // its neighbours.
    const std::uint32_t at = indexOfItem(st, parent, e, false);
    const std::uint32_t before = st.items(parent)[at - 1];
    const std::uint32_t after = st.items(parent)[at + 1];

    // Keys are taken before any change, since the notifications at the end need them after the
    // segments have been merged.
    const XMLKey elementKey = st.elementKey(e);
    const XMLKey survivorKey = st.segKey(before);
    const XMLKey mergedKey = st.segKey(after);
    const bool textChanges = st.segText(after).len != 0;

    Recording recording(st, "Cut Node");
    recordDirtyChain(st, parent);
    recordSegment(st, before);
    recordSegment(st, after);
    // An element with no source of its own lies inside an entity-reference run. The run segments
    // are recorded before their flags are cleared below, so undo can restore them.
    if (st.elements[e].src == kNoSource) {
        const std::uint32_t* list = st.items(parent);
        for (std::uint32_t i = 0; i < st.elements[parent].itemCount; i += 2) {
            if (st.segFlags[list[i]] & sgRun)
                recordSegment(st, list[i]);
        }
    }
    recordSplice(st, SpliceChange{parent, at, e, after, false});
    recordItems(st, {e, 0}, {before | kSegmentBit, 0});
    // Recording must finish before any change, so the step holds the state from before the
    // removal.
    forgetSegments(st);

    // Merge the segment after the element into the one before it, keeping both as written.
    {
        // Three cases. An empty segment after needs nothing. An empty segment before takes the
        // whole place of the one after. Otherwise the texts and the kept pieces of both are
        // joined, so written parts of each stay as they were.
        if (segmentEmpty(st, after)) {
            // nothing to take over
        } else if (segmentEmpty(st, before)) {
            // The one before takes the place, flags and extra of the one after.
            Segment& a = st.segments[before];
            a.begin = st.segments[after].begin;
            a.end = st.segments[after].end;
            if (const SegmentExtra* extra = st.extraOf(after)) {
                const SegmentExtra taken = *extra;
                st.makeExtra(before) = taken;
            }
            st.segFlags[before] = st.segFlags[after];
            // The extra now belongs to the surviving segment, so the dead one no longer claims it.
            st.segFlags[after] &= static_cast<std::uint8_t>(~sgExtra);
        } else {
            std::string text = st.segmentText(before);
            text += st.segmentText(after);
            std::vector<Piece> pieces = piecesOf(st, before);
            const std::vector<Piece> more = piecesOf(st, after);
            pieces.insert(pieces.end(), more.begin(), more.end());
            const Str copy = st.intern(text);
            // The segment is alive and keeps only its extra flag. Its text now lives in the
            // interned copy and its pieces.
            st.segFlags[before] = sgAlive | (st.segFlags[before] & sgExtra);
            st.makeExtra(before).text = copy;
            setPieces(st, before, std::move(pieces));
        }
    }
    st.markDirty(parent);
    if (st.elements[e].src == kNoSource) {
        // The stretch of an entity reference no longer holds what the file holds there.
        const std::uint32_t* list = st.items(parent);
        // The stretch of source no longer matches the reference, so entityRun must not copy it.
        for (std::uint32_t i = 0; i < st.elements[parent].itemCount; i += 2)
            st.segFlags[list[i]] &= static_cast<std::uint8_t>(~sgRun);
    }
    std::vector<std::uint32_t>& items = st.ownItems(parent);
    // Removes the element and the segment after it, which has been merged into the one before.
    items.erase(items.begin() + at, items.begin() + at + 2);
    st.elements[parent].itemCount = static_cast<std::uint32_t>(items.size());

    st.segFlags[after] &= static_cast<std::uint8_t>(~sgAlive);
    setSubtreeAlive(st, e, false);
    // The caller's handle is emptied, since its element is gone.
    node = XMLDocument();

    // Notified only after the tree is consistent again. The survivor reports a change only when
    // text came over to it from the segment after.
    st.nodeRemoved(elementKey);
    st.textRemoved(mergedKey);
    if (textChanges)
        st.textChanged(survivorKey);
}

bool XMLDocument::CanUndo() const
{
    const DocumentState& st = stateOf(m_state);
    // A document without history has nothing to undo.
    return st.history && st.history->done > 0;
}

bool XMLDocument::CanRedo() const
{
    const DocumentState& st = stateOf(m_state);
    return st.history && st.history->done < st.history->steps.size();
}

std::string XMLDocument::UndoName() const
{
    // done counts applied steps, so the step to undo is done - 1 and the step to redo is done.
    return CanUndo() ? m_state->history->steps[m_state->history->done - 1].name : std::string();
}

std::string XMLDocument::RedoName() const
{
    return CanRedo() ? m_state->history->steps[m_state->history->done].name : std::string();
}

namespace {

XMLStep shownStep(const DocumentState& st, const std::string& name, StepItem item)
{
    XMLStep shown;
    shown.Name = name;
    // With no item, only the name is given.
    if (item.item == kNone)
        return shown;
    if (item.item & kSegmentBit) {
        const std::uint32_t s = item.item & ~kSegmentBit;
        // Keys are filled only for an item still alive after the step, so a step that removed it
        // shows no key.
        if (st.segFlags[s] & sgAlive)
            shown.Text = st.segKey(s);
    } else if (st.elements[item.item].flags & elAlive) {
        shown.Element = st.elementKey(item.item);
        shown.Attribute = item.attribute;
    }
    return shown;
}

XMLStep undoOrRedo(DocumentState& st, bool undo)
{
    refuseWhileLoading(st);
    History& h = historyOf(st);
    // Undoing in the middle of an open BeginStep group would split the group, so it is refused.
    if (h.groupDepth > 0)
        throw XMLError("A step cannot be undone or redone while another is being made.");
    // With nothing to undo or redo, an empty XMLStep is returned and the state is left as it is.
    if (undo ? h.done == 0 : h.done == h.steps.size())
        return {};
    // The name is taken first, because applyStep moves done.
    const std::string name = h.steps[undo ? h.done - 1 : h.done].name;
    const StepItem item = applyStep(st, undo);
    return shownStep(st, name, item);
}

} // namespace

XMLStep XMLDocument::Undo()
{
    return undoOrRedo(stateOf(m_state), true);
}

XMLStep XMLDocument::Redo()
{
    return undoOrRedo(stateOf(m_state), false);
}

void XMLDocument::BeginStep(const std::string& name)
{
    History& h = historyOf(stateOf(m_state));
    // Groups nest. Only the outermost BeginStep sets the name; inner calls only deepen the count.
    if (h.groupDepth++ == 0) {
        h.groupName = name;
        h.groupStep = 0;
    }
}

void XMLDocument::EndStep()
{
    History& h = historyOf(stateOf(m_state));
    // An EndStep without a matching BeginStep throws rather than letting the depth wrap around.
    if (h.groupDepth == 0)
        throw XMLError("EndStep without BeginStep.");
    if (--h.groupDepth == 0)
        h.groupStep = 0;
}

void XMLDocument::EndTyping()
{
    DocumentState& st = stateOf(m_state);
    if (st.history)
        st.history->endTyping();
}

bool XMLDocument::AtSavedState() const
{
    const DocumentState& st = stateOf(m_state);
    // With no history nothing has changed since the load, so the document counts as saved.
    return !st.history || st.history->topId() == st.history->savedId;
}

std::string XMLDocument::Key() const
{
    const std::uint32_t e = checkElement(m_state, m_element, m_generation);
    return m_state->keyText(m_state->elementKey(e));
}

void XMLDocument::SetKey(const std::string& key)
{
    const std::uint32_t e = checkElement(m_state, m_element, m_generation);
    DocumentState& st = *m_state;
    // A key can be set only once, and only on the root of a document that was not loaded from a
    // file.
    if (e != 0 || st.hasFile || st.rootKey != 0)
        throw XMLError("Only the root of a new document can be given a key.");
    const XMLKey k = claimKey(st, KeyFromText(key));
    st.rootKey = k;
    // History is dropped, so building the document cannot be undone.
    st.history.reset(); // a new document's history starts once it is built
}

std::string XMLDocument::Name() const
{
    const std::uint32_t e = checkElement(m_state, m_element, m_generation);
    return std::string(m_state->nameOf(m_state->elements[e]));
}

void XMLDocument::SetName(const std::string& name)
{
    const std::uint32_t e = checkElement(m_state, m_element, m_generation);
    DocumentState& st = *m_state;
    refuseWhileLoading(st);
    requireUtf8(name, "name");
    // Setting the same name records no step.
    if (st.nameOf(st.elements[e]) == name)
        return;
    Recording recording(st, "Rename");
    recordDirtyChain(st, e);
    recordNamesEdited(st);
    recordItems(st, {e, 0}, {e, 0});
    // The old name's slot stays as the step keeps it.
    st.tailValid = false;
    rememberName(st, e);
    st.elements[e].name = st.addName(st.replace(st.names[st.elements[e].name], name));
    st.elements[e].flags |= elRenamed;
    // A name set back to the one loaded clears elRenamed, so the writer copies the original tag
    // bytes again.
    if (isLoadedName(st, e, name))
        st.elements[e].flags &= static_cast<std::uint8_t>(~elRenamed);
    st.markDirty(e);
    st.namesEdited = true;
}

std::string XMLDocument::NameFault(const std::string& name) const
{
    checkElement(m_state, m_element, m_generation);
    return elementNameFault(name);
}

void XMLDocument::AddText(int index, XMLKey key)
{
    const std::uint32_t e = checkElement(m_state, m_element, m_generation);
    DocumentState& st = *m_state;
    // Only the root of a new document, and only index 0 before it has any items.
    if (e != 0 || st.hasFile)
        throw XMLError("Text segments can only be added to the root of a new document.");
    if (st.elements[0].itemCount != 0 || index != 0)
        throw XMLError("The root already has its text segment " + std::to_string(index) + ".");
    claimKey(st, key);
    Segment seg;
    seg.owner = 0;
    const std::uint32_t s = st.addSegment(seg, key);
    // An extra source of kNone marks text with no bytes in any source, so the writer uses the
    // stored text.
    st.makeExtra(s).src = kNone;
    std::vector<std::uint32_t>& items = st.ownItems(0);
    items.push_back(s);
    st.elements[0].itemCount = 1;
    st.markDirty(0);
    st.history.reset();
}

std::string XMLDocument::TextKey(int index) const
{
    const std::uint32_t e = checkElement(m_state, m_element, m_generation);
    const DocumentState& st = *m_state;
    // Text segment indexes count from 0, unlike attribute positions and child items, which count
    // from 1.
    if (index < 0 || static_cast<std::uint32_t>(index) >= st.segmentCount(e))
        throw XMLError("The element has no text segment " + std::to_string(index) + ".");
    return st.keyText(st.segKey(st.segment(e, static_cast<std::uint32_t>(index))));
}

void XMLDocument::Walk(const std::function<XMLWalkStep(const XMLWalkItem&)>& visit) const
{
    const std::uint32_t top = checkElement(m_state, m_element, m_generation);
    const DocumentState& st = *m_state;
    ItemWalk<XMLKey> walk(st); // with each element's key
    // A visit returning Next enters the element with its key as parent data. Any other result
    // except Stop skips its contents. Only Stop ends the whole walk.
    const auto enter = [&](std::uint32_t e, XMLKey parent) {
        const XMLKey key = st.elementKey(e);
        const XMLWalkStep step = visit({key, parent, true, st.nameOf(st.elements[e])});
        if (step == XMLWalkStep::Next)
            walk.enter(e, key);
        return step != XMLWalkStep::Stop;
    };
    const std::uint32_t above = st.parentOf(top);
    // The top element's parent key is 0 when it has no parent.
    if (!enter(top, above == kNone ? 0 : st.elementKey(above)))
        return;
    ItemWalk<XMLKey>::Step item;
    while (walk.next(item)) {
        if (item.kind == item.Leave)
            continue;
        if (item.kind == item.Child) {
            if (!enter(item.item, walk.data()))
                return;
            continue;
        }
        const XMLWalkStep step = visit({st.segKey(item.item), walk.data(), false, {}});
        if (step == XMLWalkStep::Stop)
            return;
        // For a segment, SkipRest skips the rest of the current element's items.
        if (step == XMLWalkStep::SkipRest)
            walk.skipRest();
    }
}

std::string XMLDocument::XML() const
{
    const std::uint32_t e = checkElement(m_state, m_element, m_generation);
    std::string xml = writeElement(*m_state, e);
    // Copied out of its document, the element keeps the namespaces it uses.
    const std::string declarations = OuterDeclarations(*m_state, e);
    if (!declarations.empty())
        xml.insert(1 + m_state->nameOf(m_state->elements[e]).size(), declarations);
    return xml;
}
void XMLDocument::SetPropertyValue(int position, const std::string& value)
{
    const std::uint32_t e = checkElement(m_state, m_element, m_generation);
    DocumentState& st = *m_state;
    refuseWhileLoading(st);
    checkAttributePosition(st, e, position);
    requireUtf8(value, "value");
    Recording recording(st, "Edit Value", typingValue(e, position));
    // storeValue applies the value, checked above for its position and its UTF-8, inside the open
    // Recording.
    storeValue(st, e, static_cast<std::uint32_t>(position), value, nullptr);
}

XMLDocument XMLDocument::Parent() const
{
    const std::uint32_t e = checkElement(m_state, m_element, m_generation);
    const std::uint32_t parent = m_state->parentOf(e);
    // The root has no parent, so it gives an empty handle.
    if (parent == kNone)
        return XMLDocument();
    return XMLDocument(m_state, parent, m_generation);
}

XMLNodes XMLDocument::Children() const
{
    const std::uint32_t e = checkElement(m_state, m_element, m_generation);
    return XMLNodes(m_state, e, m_generation);
}

XMLProperties XMLDocument::Properties() const
{
    const std::uint32_t e = checkElement(m_state, m_element, m_generation);
    return XMLProperties(m_state, e, m_generation);
}

// --- XMLNodes ------------------------------------------------------------------------------------

XMLNodes::XMLNodes(std::shared_ptr<DocumentState> state, std::uint32_t element,
                   std::uint32_t generation)
    : m_state(std::move(state))
    , m_element(element)
    , m_generation(generation)
{}

int XMLNodes::Count() const
{
    const std::uint32_t e = checkElement(m_state, m_element, m_generation);
    return static_cast<int>(m_state->childCount(e));
}

XMLDocument XMLNodes::Item(int index) const
{
    const std::uint32_t e = checkElement(m_state, m_element, m_generation);
    // Children count from 1, so index n is child n - 1.
    if (index < 1 || static_cast<std::uint32_t>(index) > m_state->childCount(e))
        throw XMLError("The element has no child element " + std::to_string(index) + ".");
    return XMLDocument(m_state, m_state->child(e, static_cast<std::uint32_t>(index) - 1),
                       m_generation);
}

// --- XMLProperties -------------------------------------------------------------------------------

XMLProperties::XMLProperties(std::shared_ptr<DocumentState> state, std::uint32_t element,
                             std::uint32_t generation)
    : m_state(std::move(state))
    , m_element(element)
    , m_generation(generation)
{}

int XMLProperties::Count() const
{
    const std::uint32_t e = checkElement(m_state, m_element, m_generation);
    return static_cast<int>(m_state->attrCount(e));
}

namespace {
int findAttribute(const DocumentState& st, std::uint32_t e, std::string_view name)
{
    const Element& el = st.elements[e];
    const std::uint32_t count = st.attrCount(e);
    for (std::uint32_t i = 0; i < count; ++i) {
        // Linear search with an exact byte comparison. Gives the first match as a 0-based index,
        // or -1.
        if (st.str(st.attrs[el.attrBegin + i].name) == name)
            return static_cast<int>(i);
    }
    return -1;
}

// Moves an element's attributes to the end of the array, where they can grow and shrink.
void ownAttributes(DocumentState& st, std::uint32_t e)
{
    Element& el = st.elements[e];
    const std::uint32_t count = st.attrCount(e);
    // Attributes already at the end of the array stay where they are.
    if (el.attrBegin + count == st.attrs.size())
        return;
    // Copies them to the end and leaves the old slots unused. Example: two attributes at 5 in an
    // array of 10 move to 10 and 11. Add can then append and Remove can erase without shifting
    // another element's attributes.
    const auto begin = static_cast<std::uint32_t>(st.attrs.size());
    for (std::uint32_t i = 0; i < count; ++i)
        st.attrs.push_back(st.attrs[el.attrBegin + i]);
    el.attrBegin = begin;
}
} // namespace

bool XMLProperties::Exists(const std::string& name) const
{
    const std::uint32_t e = checkElement(m_state, m_element, m_generation);
    return findAttribute(*m_state, e, name) >= 0;
}

XMLProperty XMLProperties::Add(const std::string& name, const std::string& value)
{
    const std::uint32_t e = checkElement(m_state, m_element, m_generation);
    DocumentState& st = *m_state;
    refuseWhileLoading(st);
    requireUtf8(name, "name");
    requireUtf8(value, "value");
    // Attribute names must be unique within an element.
    if (findAttribute(st, e, name) >= 0)
        throw XMLError("The element already has an attribute \"" + name + "\".");
    Recording recording(st, "Add Attribute");
    recordDirtyChain(st, e);
    recordNamesEdited(st);
    recordAttrs(st, e);
    recordItems(st, {e, 0}, {e, static_cast<int>(st.attrCount(e)) + 1});
    // Recording comes first, so the step holds the attributes from before the move.
    ownAttributes(st, e);
    Attr a;
    a.name = st.intern(name);
    a.value = st.intern(value);
    // A new attribute is marked changed, so the writer writes its value fresh.
    a.changed = true;
    st.attrs.push_back(a);
    st.setAttrCount(e, st.attrCount(e) + 1);
    Element& el = st.elements[e];
    el.flags |= elAttrsChanged;
    st.markDirty(e);
    st.namesEdited = true;
    return XMLProperty(name, value);
}

void XMLProperties::Rename(int position, const std::string& name)
{
    const std::uint32_t e = checkElement(m_state, m_element, m_generation);
    DocumentState& st = *m_state;
    refuseWhileLoading(st);
    checkAttributePosition(st, e, position);
    requireUtf8(name, "name");
    // Setting the same name records no step. Another attribute already holding the name is an
    // error.
    if (st.str(st.attrs[st.elements[e].attrBegin + position - 1].name) == name)
        return;
    if (findAttribute(st, e, name) >= 0)
        throw XMLError("The element already has an attribute \"" + name + "\".");
    Recording recording(st, "Rename");
    recordDirtyChain(st, e);
    recordNamesEdited(st);
    recordAttrs(st, e);
    recordItems(st, {e, position}, {e, position});
    const Str stored = st.intern(name);
    Attr& attr = st.attrs[st.elements[e].attrBegin + position - 1];
    attr.name = stored;
    // renamed keeps the value as written while startTag replaces only the name.
    attr.renamed = true;
    st.elements[e].flags |= elAttrsChanged;
    st.markDirty(e);
    st.namesEdited = true;
}

std::string XMLProperties::NameFault(const std::string& name) const
{
    const std::uint32_t e = checkElement(m_state, m_element, m_generation);
    return attributeNameFault(name, m_state->nameOf(m_state->elements[e]));
}

XMLProperty XMLProperties::Item(const std::string& name) const
{
    const std::uint32_t e = checkElement(m_state, m_element, m_generation);
    const int i = findAttribute(*m_state, e, name);
    if (i < 0)
        throw XMLError("The element has no attribute \"" + name + "\".");
    // Delegates with the 1-based position that matches findAttribute's 0-based index.
    return Item(i + 1);
}

XMLProperty XMLProperties::Item(int position) const
{
    const std::uint32_t e = checkElement(m_state, m_element, m_generation);
    const DocumentState& st = *m_state;
    const Element& el = st.elements[e];
    checkAttributePosition(st, e, position);
    const Attr& a = st.attrs[el.attrBegin + static_cast<std::uint32_t>(position) - 1];
    return XMLProperty(std::string(st.str(a.name)), std::string(st.str(a.value)));
}

void XMLProperties::Remove(int position)
{
    const std::uint32_t e = checkElement(m_state, m_element, m_generation);
    DocumentState& st = *m_state;
    refuseWhileLoading(st);
    checkAttributePosition(st, e, position);
    Recording recording(st, "Remove Attribute");
    recordDirtyChain(st, e);
    recordNamesEdited(st);
    recordAttrs(st, e);
    recordItems(st, {e, position}, {e, 0});
    ownAttributes(st, e);
    Element& el = st.elements[e];
    // The element's attributes are now last in the array, so erasing one shifts only its own later
    // attributes.
    st.attrs.erase(st.attrs.begin() + el.attrBegin + static_cast<std::uint32_t>(position) - 1);
    st.setAttrCount(e, st.attrCount(e) - 1);
    el.flags |= elAttrsChanged;
    st.markDirty(e);
    st.namesEdited = true;
}

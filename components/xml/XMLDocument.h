#pragma once

// The XML document component: a strict (expat) parser, a compact in-memory model and a writer
// that copies the original bytes of everything the user did not change.
//
// XMLDocument is a cheap handle. The root and every element fetched from it are XMLDocument
// values sharing one document state; an empty handle means "nothing". Using a handle to a
// removed element, or to an element of a document that was loaded over, raises XMLError.
// It depends on the standard library, expat, iconv and PCRE2 (XMLSearch.h) only.

#include "XMLKey.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// Every failure of the component. what() is the sentence a user reads in a message box.
class XMLError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// The one message for running out of memory while a file is loaded or imported, wherever it
// ran out (the parser, the document, a listener such as a tree).
inline std::string NotEnoughMemoryToOpen(const std::string& path)
{
    return "There is not enough memory to open \"" + path + "\".";
}

// Where an added tree node goes, in the tree control's numbering.
enum XMLRelationship : int {
    xmlFirst = 0,
    xmlLast = 1,
    xmlNext = 2,
    xmlPrevious = 3,
    xmlChild = 4,
};

// The label a text segment gets when it is announced by TextAdded.
inline constexpr const char* kTextSegmentLabel = "abc...";

// One item of XMLDocument::Walk (and of a load, XMLDocumentEvents::ItemLoaded): an element
// (with its name) or a text segment, and the key of the element it belongs to (0 for the root).
struct XMLWalkItem
{
    XMLKey key = 0;
    XMLKey parent = 0;
    bool element = false;
    std::string_view name; // an element's; valid during the call only
};

// Receives the document's events, synchronously, inside the operation that causes them.
class XMLDocumentEvents
{
public:
    virtual ~XMLDocumentEvents() = default;
    // Relative: key text of an existing item ("" for a root); Relationship: XMLRelationship.
    virtual void NodeAdded(const std::string& Relative, int Relationship, XMLKey NewKey,
                           const std::string& Name)
        = 0;
    virtual void TextAdded(const std::string& Relative, int Relationship, XMLKey NewKey,
                           const std::string& Name)
        = 0;
    virtual void NodeRemoved(XMLKey Key) = 0;
    virtual void TextChanged(XMLKey Key) = 0;
    virtual void TextRemoved(XMLKey Key) = 0;
    virtual void Error(const std::string& MsgText) = 0;
    // An undo or redo gave the element another name. SetName raises nothing: the tree's label
    // is where the user typed the name.
    virtual void NodeRenamed(XMLKey Key, const std::string& Name)
    {
        (void)Key;
        (void)Name;
    }
    // An undo or redo put the element Key back whole (the subtree it had when it was taken out)
    // at the place Relative and Relationship give, as NodeAdded would. True: the listener
    // showed it again from what it kept of it. False (the default): the document announces it
    // element by element with NodeAdded and TextAdded instead. The segment after it follows
    // with TextAdded either way.
    virtual bool NodeRestored(const std::string& Relative, int Relationship, XMLKey Key,
                              const std::string& Name)
    {
        (void)Relative;
        (void)Relationship;
        (void)Key;
        (void)Name;
        return false;
    }
    // The element Key, out of the document, can no longer come back: the history dropped the
    // step that would put it back. What a listener kept of it may go.
    virtual void NodeReleased(XMLKey Key) { (void)Key; }
    // True: the items a file's load reads come to ItemLoaded, with integer keys, instead of
    // NodeAdded and TextAdded (which a load would give each a key text to format and parse).
    virtual bool TakesLoadedItems() const { return false; }
    // One item of a load, parents first, in the order NodeAdded and TextAdded would announce
    // them: an element (with its name) or a text segment, the child of the element Parent (0:
    // the root, which has none). Only when TakesLoadedItems.
    virtual void ItemLoaded(const XMLWalkItem& Item) { (void)Item; }
};

class XMLDocument;

// What an undo or a redo changed, for the window to show it: an element (with an attribute
// position, or 0) or a text segment. Keys are 0 when that item is not in the document now (a
// cut element after its redo).
struct XMLStep
{
    std::string Name; // "" when there was nothing to undo or redo
    XMLKey Element = 0;
    int Attribute = 0;
    XMLKey Text = 0;
};

// What Walk does after an item: go on; skip the rest (an element's content, or the rest of the
// element a text segment belongs to); or stop.
enum class XMLWalkStep { Next, SkipRest, Stop };

namespace xmldoc {
struct DocumentState; // defined in DocumentState.h, private to the component
}

// One attribute, as a snapshot: Name and Value.
class XMLProperty
{
public:
    XMLProperty() = default;
    XMLProperty(std::string name, std::string value)
        : m_name(std::move(name))
        , m_value(std::move(value))
    {}
    const std::string& Name() const { return m_name; }
    const std::string& Value() const { return m_value; }

private:
    std::string m_name;
    std::string m_value;
};

// The attributes of one element, in document order, positions from 1.
class XMLProperties
{
public:
    int Count() const;
    bool Exists(const std::string& name) const;
    // Appends at the last position; raises if the name exists already.
    XMLProperty Add(const std::string& name, const std::string& value);
    // Raises if no attribute has exactly that name.
    XMLProperty Item(const std::string& name) const;
    // 1-based; raises when out of range.
    XMLProperty Item(int position) const;
    // 1-based; later positions move down by one. Raises when out of range.
    void Remove(int position);
    // Gives the attribute at a 1-based position another name; raises when another attribute of
    // the element has it. Only the name is written anew; the value and spacing stay as they were.
    void Rename(int position, const std::string& name);
    // Why a saved file could not hold name as the name of an attribute of this element, in the
    // words SaveFile refuses it with ("the attribute name ... is not a valid XML name."); ""
    // when it is an XML name.
    std::string NameFault(const std::string& name) const;

    // Enumeration in position order (snapshots taken when the iterator is read).
    class const_iterator
    {
    public:
        using value_type = XMLProperty;
        using difference_type = std::ptrdiff_t;
        XMLProperty operator*() const { return m_owner->Item(m_position); }
        const_iterator& operator++()
        {
            ++m_position;
            return *this;
        }
        bool operator==(const const_iterator& other) const = default;

    private:
        friend class XMLProperties;
        const_iterator(const XMLProperties* owner, int position)
            : m_owner(owner)
            , m_position(position)
        {}
        const XMLProperties* m_owner = nullptr;
        int m_position = 1;
    };
    const_iterator begin() const { return {this, 1}; }
    const_iterator end() const { return {this, Count() + 1}; }

private:
    friend class XMLDocument;
    XMLProperties(std::shared_ptr<xmldoc::DocumentState> state, std::uint32_t element,
                  std::uint32_t generation);
    std::shared_ptr<xmldoc::DocumentState> m_state;
    std::uint32_t m_element = 0;
    std::uint32_t m_generation = 0;
};

// The child elements of one element, in document order, indexes from 1.
class XMLNodes
{
public:
    int Count() const;
    // 1-based; raises when out of range.
    XMLDocument Item(int index) const;

private:
    friend class XMLDocument;
    XMLNodes(std::shared_ptr<xmldoc::DocumentState> state, std::uint32_t element,
             std::uint32_t generation);
    std::shared_ptr<xmldoc::DocumentState> m_state;
    std::uint32_t m_element = 0;
    std::uint32_t m_generation = 0;
};

class XMLDocument
{
public:
    // The empty handle: "nothing".
    XMLDocument() = default;
    // A fresh document: a root element without name or key, to be filled by LoadFile or by
    // SetName / SetKey / AddText.
    static XMLDocument Create();

    explicit operator bool() const { return m_state != nullptr; }
    // Same element of the same document.
    bool operator==(const XMLDocument& other) const = default;

    // Sends this document's events to listener (nullptr: to nobody). Not owned.
    void SetListener(XMLDocumentEvents* listener);
    // Called from time to time while LoadFile parses a file, with the bytes parsed so far and
    // the file's size; the last call has done == total. An exception it raises ends the load.
    using Progress = std::function<void(std::uint64_t done, std::uint64_t total)>;
    void SetProgress(Progress progress);
    // On: LoadFile parses on a second thread while the calling thread raises the events and
    // the progress, in the same order and with the same arguments, a little behind the parse.
    // The listener and the progress callback must then not call this document until LoadFile
    // returns. Off (the default): everything happens on the calling thread.
    void SetParseOnSecondThread(bool on);

    // --- The document (callable on any element of it) -------------------------------------
    // Replaces the content with the file's, raising NodeAdded / TextAdded parents first.
    void LoadFile(const std::string& path);
    // Writes the document; an empty path means its current file. Atomic: on any failure the
    // target is untouched and XMLError says why.
    void SaveFile(const std::string& path = {});
    // Path last loaded or saved; empty for a new document.
    std::string FileName() const;
    // True when another program replaced, rewrote or resized the file since it was last loaded
    // or saved here (so a save would lose that program's change). False without a file name
    // and when the file is gone.
    bool FileChangedOnDisk() const;
    // True when the file was loaded or saved here and is gone now (another program deleted or
    // moved it), so a save would create it again.
    bool FileDeletedOnDisk() const;
    // Inserts the file's root element right after text segment key (or as the last child when
    // key is an element), raising the add events.
    void ImportFile(const std::string& path, XMLKey key);
    // A key never used in this document.
    XMLKey NewKey();
    // Nothing when no element has the key.
    XMLDocument GetNode(XMLKey key) const;
    // Character data of a text segment (text and CDATA, references expanded).
    std::string GetText(XMLKey key) const;
    // Replaces a segment's character data, raises TextChanged. True: the stored text differs
    // from the one given (line ends normalised), so the caller should reload it.
    bool SetText(XMLKey key, const std::string& text);
    // The same for text held as UTF-16 (a text box's), converted as it is compared and stored;
    // an unpaired surrogate is stored as '?'.
    bool SetText(XMLKey key, std::u16string_view text);
    // The same for an edit of the text as a text box holds it: `removed` UTF-16 units at
    // `position` of GetText's text replaced with inserted. Stores what SetText with the whole
    // edited text would, without reading the text after the edit.
    bool SetText(XMLKey key, std::size_t position, std::size_t removed,
                 std::u16string_view inserted);
    // Removes the element with its subtree (never the root), raises NodeRemoved, then
    // TextRemoved for the merged-away segment; clears node.
    void RemoveNode(XMLDocument& node);

    // --- Undo and redo (callable on any element) --------------------------------------------
    // Every edit (SetName, SetPropertyValue, property Add and Remove, SetText, RemoveNode,
    // ImportFile) is a step of the document's one history. Keystrokes into one text or value
    // join one step until EndTyping or another edit. LoadFile, and building a new document
    // (SetKey, AddText), start an empty history; SaveFile keeps it.
    bool CanUndo() const;
    bool CanRedo() const;
    // The step's name as a menu shows it after "Undo " / "Redo ": "Rename", "Edit Value", "Add
    // Attribute", "Remove Attribute", "Typing", "Cut Node", "Import", or the name BeginStep
    // gave; "" when there is none.
    std::string UndoName() const;
    std::string RedoName() const;
    // Puts the records back as they were before (after) the step and raises the events of the
    // change (NodeAdded / TextAdded as a load raises them, NodeRemoved, TextRemoved,
    // TextChanged). Nothing to do: an XMLStep without a name.
    XMLStep Undo();
    XMLStep Redo();
    // The edits until the matching EndStep are one step named name (nestable: the outermost
    // name counts). A group without edits leaves no step.
    void BeginStep(const std::string& name);
    void EndStep();
    // The next keystroke starts a step of its own.
    void EndTyping();
    // The content is the one last saved or loaded (or the new document's).
    bool AtSavedState() const;

    // --- This element ------------------------------------------------------------------------
    std::string Key() const;
    // Only on the root of a new document, with the decimal text of an unused key.
    void SetKey(const std::string& key);
    std::string Name() const;
    void SetName(const std::string& name);
    // Why a saved file could not hold name as this element's name, in the words SaveFile refuses
    // it with ("the element name ... is not a valid XML name."); "" when it is an XML name.
    std::string NameFault(const std::string& name) const;
    // Adds a text segment to the root of a new document at index; raises no event.
    void AddText(int index, XMLKey key);
    // Key (decimal text) of this element's text segment index, 0 to Children().Count().
    std::string TextKey(int index) const;
    // This element's subtree as XML text (UTF-8).
    std::string XML() const;
    // Sets the value of the attribute at a 1-based position.
    void SetPropertyValue(int position, const std::string& value);
    XMLDocument Parent() const;
    XMLNodes Children() const;
    XMLProperties Properties() const;
    // This element and everything in it, parents first: the element, its text 0, child 1 and
    // all of its content, text 1, ... For rebuilding a whole tree: no handle and no key text is
    // made per item. visit must not change the document.
    void Walk(const std::function<XMLWalkStep(const XMLWalkItem&)>& visit) const;

private:
    friend class XMLNodes;
    friend class XMLSearch;
    friend struct xmldoc::DocumentState;
    XMLDocument(std::shared_ptr<xmldoc::DocumentState> state, std::uint32_t element,
                std::uint32_t generation);
    std::shared_ptr<xmldoc::DocumentState> m_state;
    std::uint32_t m_element = 0;
    std::uint32_t m_generation = 0;
};

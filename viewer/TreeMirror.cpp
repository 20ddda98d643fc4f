// The tree as a mirror of the document: a full rebuild, and the document's events applied one
// by one as they arrive.
#include "frmXMLViewer.h"

#include "EditingSupport.h"
#include "KeyNumber.h"
#include "LongWork.h"
#include "SystemColors.h"
#include "TreeControl.h"
#include "TreeImages.h"

#include <QScopeGuard>

#include <array>
#include <cstdint>
#include <limits>
#include <new>
#include <string_view>
#include <unordered_map>
#include <vector>

using editing::BusyPointer;
using editing::FlagScope;

namespace {

QString TreeKey(XMLKey key)
{
    return QString::fromStdString(TreeKeyFromKey(key));
}

QString TreeKey(const std::string& keyText)
{
    return QLatin1Char(kTreeKeyPrefix) + QString::fromStdString(keyText);
}

// Nearly every text segment arrives with the same label: one shared string for all of them.
const QString& TextLabel()
{
    static const QString textLabel = QString::fromUtf8(kTextSegmentLabel);
    return textLabel;
}

QString Label(const std::string& name)
{
    if (name == kTextSegmentLabel)
        return TextLabel();
    return QString::fromStdString(name);
}

// Element names repeat: each distinct name is converted once and the same string handed to
// the tree, which recognises it without hashing. Bounded, for documents of unique names.
class NameLabels
{
public:
    const QString& operator()(const std::string& name)
    {
        const auto found = m_labels.find(name);
        if (found != m_labels.end())
            return found->second;
        if (m_labels.size() >= kMaxNames)
            m_labels.clear();
        return m_labels.emplace(name, QString::fromStdString(name)).first->second;
    }

private:
    static constexpr std::size_t kMaxNames = 4096;
    std::unordered_map<std::string, QString> m_labels;
};

NameLabels& ElementLabels()
{
    static NameLabels labels;
    return labels;
}

// The labels of the names seen last, recognised by their text in a slot picked by their length
// and ends: a load and a rebuild hand over the same few names in turn, and a hash of the name
// would cost more than the node.
class RecentLabels
{
public:
    const QString& operator()(std::string_view name)
    {
        const std::size_t ends = name.empty()
                                     ? 0
                                     : static_cast<unsigned char>(name.front()) * 7u
                                           + static_cast<unsigned char>(name.back()) * 131u;
        Entry& entry = m_entries[(name.size() * 31u + ends) % m_entries.size()];
        if (entry.used && entry.name == name)
            return entry.label;
        entry.used = false;
        entry.name.assign(name);
        entry.label = ElementLabels()(entry.name);
        entry.used = true;
        return entry.label;
    }

private:
    struct Entry
    {
        std::string name;
        QString label;
        bool used = false;
    };
    std::array<Entry, 64> m_entries;
};

// Adds one item as the events and the rebuild announce it: by number where the keys are plain
// positive numbers, as the document gives them, else by key text.
void AddItem(TreeNodes& nodes, const TreeImageIds& images, const std::string& relative,
             int relationship, XMLKey key, const QString& label, bool element)
{
    // 0 (no number) for anything but a positive key as the document writes it.
    const std::uint32_t relativeNumber = keys::parseKeyNumber(std::string_view(relative),
                                                              std::numeric_limits<XMLKey>::max())
                                             .value_or(0);
    if (key > 0 && (relative.empty() || relativeNumber != 0)) {
        nodes.AddNumbered(relativeNumber, relationship, static_cast<std::uint32_t>(key), label,
                          element ? images.node : images.text,
                          element ? images.nodeSelected : images.textSelected);
        return;
    }
    const QString& image = element ? kImageNode : kImageText;
    const QString& selectedImage = element ? kImageNodeSelected : kImageTextSelected;
    if (relative.empty())
        nodes.Add(TreeKey(key), label, image, selectedImage);
    else
        nodes.Add(TreeKey(relative), relationship, TreeKey(key), label, image, selectedImage);
}

// Adds one item of a walk or a load: a child of its parent, by number.
void AddWalkItem(TreeNodes& nodes, const TreeImageIds& images, RecentLabels& labels,
                 const XMLWalkItem& item)
{
    const auto parent = static_cast<std::uint32_t>(item.parent);
    if (!item.element) {
        nodes.AddNumbered(parent, xmlChild, static_cast<std::uint32_t>(item.key), TextLabel(),
                          images.text, images.textSelected);
        return;
    }
    const QString& label = labels(item.name);
    if (item.key == 0) // the root of a new document, before it has a key
        AddItem(nodes, images, std::string(), xmlChild, item.key, label, true);
    else
        nodes.AddNumbered(parent, xmlChild, static_cast<std::uint32_t>(item.key), label,
                          images.node, images.nodeSelected);
}

bool SegmentExists(const XMLDocument& document, XMLKey key)
{
    try {
        document.GetText(key);
        return true;
    } catch (const XMLError&) {
        return false;
    }
}

} // namespace

TreeImageIds ResolveTreeImages(TreeNodes& nodes)
{
    return {nodes.ImageId(kImageNode), nodes.ImageId(kImageNodeSelected), nodes.ImageId(kImageText),
            nodes.ImageId(kImageTextSelected)};
}

void frmXMLViewer::BuildTree()
{
    {
        FlagScope updating(mUpdating, FlagScope::Clear);
        FlagScope building(mBuilding, FlagScope::Clear);
        TreeNodes& nodes = TreeView1->Nodes();
        {
            BusyPointer busy;
            // The tree about to be replaced tells how large the new one will be.
            LongWork work(this, QStringLiteral("Rebuilding the tree..."));
            m_buildProgress = {&work, static_cast<std::uint64_t>(nodes.Count()), 0};
            const auto forgetProgress = qScopeGuard([this] { m_buildProgress = {}; });
            TreeBatch batch(TreeView1);
            nodes.Clear();
            // A file that failed to load leaves a document without a root element.
            if (mXML && !mXML.Key().empty())
                AddChildNodes(mXML);
            work.progress(1, 1);
        }
        if (nodes.Count() != 0)
            nodes.Item(1).SetSelected(true);
    }
    // The panels show the root now selected, or nothing.
    TreeView1_Click();
}

// Depth first, parents before children; under each element: text 0, child 1, text 1, ...,
// child n, text n, walked over the document's own records with integer keys (a handle or a key
// text per node would cost more than the node). A failing step abandons only the rest of that
// element (its remaining text segments and children); its parent carries on with its next
// segment. Running out of memory ends the whole walk, leaving the nodes added so far.
void frmXMLViewer::AddChildNodes(XMLDocument& node)
{
    TreeNodes& nodes = TreeView1->Nodes();
    RecentLabels labels;
    node.Walk([&](const XMLWalkItem& item) {
        try {
            if (m_buildProgress.work != nullptr && item.element
                && static_cast<std::uint64_t>(nodes.Count()) >= m_buildProgress.next) {
                m_buildProgress.work->progress(static_cast<std::uint64_t>(nodes.Count()),
                                               m_buildProgress.expected);
                m_buildProgress.next += 65536;
            }
            AddWalkItem(nodes, m_treeImages, labels, item);
            return XMLWalkStep::Next;
        } catch (const std::bad_alloc& error) {
            // Every later step would run out the same way: one message, and the walk stops.
            ReportError(this, error);
            return XMLWalkStep::Stop;
        } catch (const std::exception& error) {
            ReportError(this, error);
            return XMLWalkStep::SkipRest;
        }
    });
}

// The user's place survives the rebuild: the node selected before is selected and shown again
// when the document still has it.
void frmXMLViewer::mnuRefreshTree_Click()
{
    const TreeNode before = TreeView1->SelectedItem();
    const QString key = before ? before.Key() : QString();
    BuildTree();
    TreeNodes& nodes = TreeView1->Nodes();
    if (key.isEmpty() || !nodes.Exists(key))
        return;
    TreeView1->SetSelectedItem(nodes.Item(key));
    TreeView1->scrollTo(TreeView1->currentIndex());
}

void frmXMLViewer::mXML_NodeAdded(const std::string& Relative, int Relationship, XMLKey NewKey,
                                  const std::string& Name)
{
    if (mBuilding)
        return;
    try {
        AddItem(TreeView1->Nodes(), m_treeImages, Relative, Relationship, NewKey,
                ElementLabels()(Name), true);
    } catch (const std::bad_alloc&) {
        throw; // abandons the load: OpenFile or the drop reports it once
    } catch (const std::exception& error) {
        ReportError(this, error);
    }
}

void frmXMLViewer::mXML_ItemLoaded(const XMLWalkItem& Item)
{
    if (mBuilding)
        return;
    static RecentLabels labels;
    try {
        AddWalkItem(TreeView1->Nodes(), m_treeImages, labels, Item);
    } catch (const std::bad_alloc&) {
        throw; // abandons the load: OpenFile reports it once
    } catch (const std::exception& error) {
        ReportError(this, error);
    }
}

void frmXMLViewer::mXML_TextAdded(const std::string& Relative, int Relationship, XMLKey NewKey,
                                  const std::string& Name)
{
    if (mBuilding)
        return;
    try {
        AddItem(TreeView1->Nodes(), m_treeImages, Relative, Relationship, NewKey, Label(Name),
                false);
    } catch (const std::bad_alloc&) {
        throw; // abandons the load: OpenFile or the drop reports it once
    } catch (const std::exception& error) {
        ReportError(this, error);
    }
}

void frmXMLViewer::mXML_NodeRemoved(XMLKey Key)
{
    if (mBuilding)
        return;
    try {
        {
            // The selection passes through the parent, which may be the removed node itself:
            // the panels show where it ends.
            FlagScope holding(m_holdingPanels, FlagScope::Restore);
            TreeNode selected = TreeView1->SelectedItem();
            if (!selected)
                throw TreeError("No node is selected.");
            selected.SetBackColor(vbInactiveTitleBar);
            const TreeNode parent = selected.Parent();
            if (!parent)
                throw TreeError("The selected node has no parent.");
            TreeView1->SetSelectedItem(parent);
            TreeView1->SelectedItem().SetBackColor(vbWindowBackground);
            // Kept whole until the document says it cannot come back: an undo puts it back.
            TreeView1->DetachNode(TreeKey(Key));
        }
        TreeView1_Click();
    } catch (const std::exception&) {
        // The tree no longer matches the document: take it afresh from the document.
        BuildTree();
    }
}

// The element came back whole: the subtree kept when it was removed goes back in one
// insertion. Without one (the tree was rebuilt since), the document announces it node by node.
bool frmXMLViewer::mXML_NodeRestored(const std::string& Relative, int Relationship, XMLKey Key,
                                     const std::string& Name)
{
    if (mBuilding)
        return true; // the rebuild walks the document as it is
    if (Relative.empty())
        return false;
    // A failure here changed nothing: the document then announces the nodes instead.
    const QString key = TreeKey(Key);
    if (!TreeView1->ReattachNode(TreeKey(Relative), Relationship, key))
        return false;
    TreeNode node = TreeView1->Nodes().Item(key);
    const QString& label = ElementLabels()(Name);
    if (node.Text() != label)
        node.SetText(label);
    return true;
}

void frmXMLViewer::mXML_NodeReleased(XMLKey Key)
{
    TreeView1->ReleaseNode(TreeKey(Key));
}

void frmXMLViewer::mXML_TextChanged(XMLKey Key)
{
    if (mUpdating)
        return;
    try {
        const TreeNode selected = TreeView1->SelectedItem();
        if (selected && selected.Key() == TreeKey(Key)) {
            FlagScope updating(mUpdating, FlagScope::Clear);
            TreeView1_Click();
        }
    } catch (const std::exception& error) {
        ReportError(this, error);
    }
}

void frmXMLViewer::mXML_TextRemoved(XMLKey Key)
{
    if (mUpdating)
        return;
    try {
        const QString key = TreeKey(Key);
        // A removal that rebuilt the tree from the document (mXML_NodeRemoved) has already
        // dropped this segment: nothing is wrong, so nothing to report.
        if (!TreeView1->Nodes().Exists(key) && !SegmentExists(mXML, Key))
            return;
        TreeView1->Nodes().Remove(key);
        if (!TreeView1->SelectedItem())
            ClearPanels();
    } catch (const std::exception& error) {
        ReportError(this, error);
    }
}

void frmXMLViewer::mXML_NodeRenamed(XMLKey Key, const std::string& Name)
{
    try {
        const QString key = TreeKey(Key);
        if (TreeView1->Nodes().Exists(key))
            TreeView1->Nodes().Item(key).SetText(Label(Name));
    } catch (const std::exception& error) {
        ReportError(this, error);
    }
}

void frmXMLViewer::mXML_Error(const std::string& MsgText)
{
    MsgBox(this, QString::fromStdString(MsgText));
}

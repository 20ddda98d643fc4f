// The tree as a mirror of the document: a full rebuild, and the document's events applied one
// by one as they arrive.
#include "frmXMLViewer.h"

#include "EditingSupport.h"
#include "LongWork.h"
#include "SystemColors.h"
#include "TreeControl.h"
#include "TreeImages.h"

#include <QScopeGuard>

#include <array>
#include <cstdint>
#include <new>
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

// A positive decimal key text ("123") as a number; 0 for anything else.
std::uint32_t KeyNumber(const std::string& text)
{
    if (text.empty() || text.size() > 9 || text[0] == '0')
        return 0;
    std::uint32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return 0;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return value;
}

// Adds one item as the events and the rebuild announce it: by number where the keys are plain
// positive numbers, as the document gives them, else by key text.
void AddItem(TreeNodes& nodes, const TreeImageIds& images, const std::string& relative,
             int relationship, XMLKey key, const QString& label, bool element)
{
    const std::uint32_t relativeNumber = KeyNumber(relative);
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
            mBuildProgress = {&work, static_cast<std::uint64_t>(nodes.Count()), 0};
            const auto forgetProgress = qScopeGuard([this] { mBuildProgress = {}; });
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
// child n, text n. The walk keeps its own stack so that a deeply nested document cannot
// exhaust the call stack. A failing step abandons only the rest of that element (its remaining
// text segments and children); its parent carries on with its next segment. Running out of
// memory ends the whole walk, leaving the nodes added so far.
void frmXMLViewer::AddChildNodes(XMLDocument& node)
{
    struct Frame
    {
        XMLDocument element;
        std::string key;
        int children = 0;
        int i = 0;
        enum Step { Start, NextText, Test } step = Start;
    };
    TreeNodes& nodes = TreeView1->Nodes();
    std::vector<Frame> stack;
    stack.push_back(Frame{node, {}, 0, 0, Frame::Start});
    while (!stack.empty()) {
        Frame& frame = stack.back();
        try {
            switch (frame.step) {
            case Frame::Start: {
                if (mBuildProgress.work != nullptr
                    && static_cast<std::uint64_t>(nodes.Count()) >= mBuildProgress.next) {
                    mBuildProgress.work->progress(static_cast<std::uint64_t>(nodes.Count()),
                                                  mBuildProgress.expected);
                    mBuildProgress.next += 65536;
                }
                const XMLDocument parent = frame.element.Parent();
                frame.key = frame.element.Key();
                AddItem(nodes, mTreeImages, parent ? parent.Key() : std::string(), xmlChild,
                        KeyFromText(frame.key), ElementLabels()(frame.element.Name()), true);
                frame.children = frame.element.Children().Count();
                frame.step = Frame::NextText;
                break;
            }
            case Frame::NextText: {
                const XMLKey t = KeyFromText(frame.element.TextKey(frame.i));
                AddItem(nodes, mTreeImages, frame.key, xmlChild, t, TextLabel(), false);
                ++frame.i;
                frame.step = Frame::Test;
                if (frame.i <= frame.children) {
                    XMLDocument child = frame.element.Children().Item(frame.i);
                    stack.push_back(Frame{
                        std::move(child), {}, 0, 0, Frame::Start}); // frame is invalid from here
                }
                break;
            }
            case Frame::Test:
                if (frame.i <= frame.children)
                    frame.step = Frame::NextText;
                else
                    stack.pop_back();
                break;
            }
        } catch (const std::bad_alloc& error) {
            // Every later step would run out the same way: one message, and the walk stops.
            stack.clear();
            ReportError(this, error);
        } catch (const std::exception& error) {
            ReportError(this, error);
            stack.pop_back();
        }
    }
}

void frmXMLViewer::mnuRefreshTree_Click()
{
    BuildTree();
}

void frmXMLViewer::mXML_NodeAdded(const std::string& Relative, int Relationship, XMLKey NewKey,
                                  const std::string& Name)
{
    if (mBuilding)
        return;
    try {
        AddItem(TreeView1->Nodes(), mTreeImages, Relative, Relationship, NewKey,
                ElementLabels()(Name), true);
    } catch (const std::bad_alloc&) {
        throw; // abandons the load: OpenFile or the drop reports it once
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
        AddItem(TreeView1->Nodes(), mTreeImages, Relative, Relationship, NewKey, Label(Name),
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
        TreeNode selected = TreeView1->SelectedItem();
        if (!selected)
            throw TreeError("No node is selected.");
        selected.SetBackColor(vbInactiveTitleBar);
        const TreeNode parent = selected.Parent();
        if (!parent)
            throw TreeError("The selected node has no parent.");
        TreeView1->SetSelectedItem(parent);
        TreeView1->SelectedItem().SetBackColor(vbWindowBackground);
        TreeView1->Nodes().Remove(TreeKey(Key));
        // The panels follow the selection to the parent.
        TreeView1_Click();
    } catch (const std::exception&) {
        // The tree no longer matches the document: take it afresh from the document.
        BuildTree();
    }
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

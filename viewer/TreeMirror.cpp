// The tree as a mirror of the document: a full rebuild, and the document's events applied one
// by one as they arrive.
#include "frmXMLViewer.h"

#include "EditingSupport.h"
#include "SystemColors.h"
#include "TreeControl.h"

#include <new>
#include <vector>

using editing::FlagScope;
using editing::RemoveAllNodes;

namespace {

const QString kNode = QStringLiteral("Node");
const QString kNodeSelected = QStringLiteral("NodeSelected");
const QString kText = QStringLiteral("Text");
const QString kTextSelected = QStringLiteral("TextSelected");

QString TreeKey(XMLKey key)
{
    return QString::fromStdString(TreeKeyFromKey(key));
}

QString TreeKey(const std::string& keyText)
{
    return QStringLiteral("k") + QString::fromStdString(keyText);
}

// Nearly every text segment arrives with the same label: one shared string for all of them
// keeps a large file's tree about a tenth smaller.
QString Label(const std::string& name)
{
    static const QString textLabel = QString::fromUtf8(kTextSegmentLabel);
    if (name == kTextSegmentLabel)
        return textLabel;
    return QString::fromStdString(name);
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

void frmXMLViewer::BuildTree()
{
    {
        FlagScope updating(mUpdating, FlagScope::Clear);
        FlagScope building(mBuilding, FlagScope::Clear);
        TreeNodes& nodes = TreeView1->Nodes();
        {
            TreeBatch batch(TreeView1);
            RemoveAllNodes(nodes);
            // A file that failed to load leaves a document without a root element.
            if (mXML && !mXML.Key().empty())
                AddChildNodes(mXML);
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
// text segments and children); its parent carries on with its next segment.
void frmXMLViewer::AddChildNodes(XMLDocument& node)
{
    struct Frame
    {
        XMLDocument element;
        int i = 0;
        enum Step { Start, NextText, Test } step = Start;
    };
    TreeNodes& nodes = TreeView1->Nodes();
    std::vector<Frame> stack;
    stack.push_back(Frame{node});
    while (!stack.empty()) {
        Frame& frame = stack.back();
        try {
            switch (frame.step) {
            case Frame::Start: {
                const QString key = TreeKey(frame.element.Key());
                const QString name = QString::fromStdString(frame.element.Name());
                if (const XMLDocument parent = frame.element.Parent())
                    nodes.Add(TreeKey(parent.Key()), xmlChild, key, name, kNode, kNodeSelected);
                else
                    nodes.Add(key, name, kNode, kNodeSelected);
                frame.step = Frame::NextText;
                break;
            }
            case Frame::NextText: {
                const XMLKey t = KeyFromText(frame.element.TextKey(frame.i));
                nodes.Add(TreeKey(frame.element.Key()), xmlChild, TreeKey(t),
                          QStringLiteral("abc..."), kText, kTextSelected);
                ++frame.i;
                frame.step = Frame::Test;
                if (frame.i <= frame.element.Children().Count()) {
                    XMLDocument child = frame.element.Children().Item(frame.i);
                    stack.push_back(Frame{std::move(child)}); // frame is invalid from here
                }
                break;
            }
            case Frame::Test:
                if (frame.i <= frame.element.Children().Count())
                    frame.step = Frame::NextText;
                else
                    stack.pop_back();
                break;
            }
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
        const QString name = QString::fromStdString(Name);
        if (Relative.empty())
            TreeView1->Nodes().Add(TreeKey(NewKey), name, kNode, kNodeSelected);
        else
            TreeView1->Nodes().Add(TreeKey(Relative), Relationship, TreeKey(NewKey), name, kNode,
                                   kNodeSelected);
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
        TreeView1->Nodes().Add(TreeKey(Relative), Relationship, TreeKey(NewKey), Label(Name),
                               kText, kTextSelected);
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

void frmXMLViewer::mXML_Error(const std::string& MsgText)
{
    MsgBox(this, QString::fromStdString(MsgText));
}

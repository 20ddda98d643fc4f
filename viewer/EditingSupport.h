#pragma once

// Small pieces the handlers share: the busy flag and the hourglass held for a scope, the
// selected tree node and its document key, and the text of a text box
// exactly as typed.

#include "LongWork.h"
#include "Platform.h"
#include "TextBox.h"
#include "TreeControl.h"
#include "XMLDocument.h"
#include "XMLKey.h"

#include <string>

namespace editing {

// Sets a flag for the lifetime of the scope. On every way out (return or exception) the flag
// is either cleared or given back the value it had, for handlers that run nested in others.
class FlagScope
{
public:
    enum OnExit { Clear, Restore };
    FlagScope(bool& flag, OnExit onExit)
        : m_flag(flag)
        , m_exitValue(onExit == Clear ? false : flag)
    {
        m_flag = true;
    }
    ~FlagScope() { m_flag = m_exitValue; }
    FlagScope(const FlagScope&) = delete;
    FlagScope& operator=(const FlagScope&) = delete;

private:
    bool& m_flag;
    bool m_exitValue;
};

// The hourglass for the whole application for the lifetime of the scope.
class BusyPointer
{
public:
    BusyPointer() { Platform::current().setMousePointer(kHourglass); }
    ~BusyPointer() { Platform::current().setMousePointer(kDefault); }
    BusyPointer(const BusyPointer&) = delete;
    BusyPointer& operator=(const BusyPointer&) = delete;

private:
    static constexpr int kDefault = 0;
    static constexpr int kHourglass = 11;
};

// The document's progress through a file (a load or an import) shown by work for the lifetime
// of the scope.
class FileProgress
{
public:
    FileProgress(XMLDocument& document, LongWork& work)
        : m_document(document)
    {
        document.SetProgress(
            [&work](std::uint64_t done, std::uint64_t total) { work.progress(done, total); });
    }
    ~FileProgress()
    {
        if (m_document)
            m_document.SetProgress(nullptr);
    }
    FileProgress(const FileProgress&) = delete;
    FileProgress& operator=(const FileProgress&) = delete;

private:
    XMLDocument& m_document;
};

// Runs its function when the scope ends, however it ends.
template<typename Function>
class Finally
{
public:
    explicit Finally(Function function)
        : m_function(std::move(function))
    {}
    ~Finally() { m_function(); }
    Finally(const Finally&) = delete;
    Finally& operator=(const Finally&) = delete;

private:
    Function m_function;
};

// The document's edits for the lifetime of the scope are one undo step, named name.
class StepScope
{
public:
    StepScope(XMLDocument& document, const std::string& name)
        : m_document(document)
    {
        m_document.BeginStep(name);
    }
    ~StepScope()
    {
        try {
            m_document.EndStep();
        } catch (...) {
            // The document was replaced meanwhile: its steps went with it.
        }
    }
    StepScope(const StepScope&) = delete;
    StepScope& operator=(const StepScope&) = delete;

private:
    XMLDocument m_document;
};

// The tree's selected node; raises when none is selected.
inline TreeNode SelectedNode(const TreeControl* tree)
{
    TreeNode node = tree ? tree->SelectedItem() : TreeNode();
    if (!node)
        throw TreeError("No node is selected in the tree.");
    return node;
}

// The document key a tree node stands for ("k12" -> 12).
inline XMLKey DocumentKey(const TreeNode& node)
{
    return KeyFromTreeKey(node.Key().toStdString());
}

// The box's text exactly as typed.
inline QString BoxText(const TextBox* box)
{
    return box->toPlainText();
}

// A fault the document words as part of a sentence ("the element name ..."), as a sentence of
// its own.
inline std::string Sentence(std::string fault)
{
    if (!fault.empty() && fault[0] >= 'a' && fault[0] <= 'z')
        fault[0] = static_cast<char>(fault[0] - 'a' + 'A');
    return fault;
}

// A failure to read a file, naming the file unless the message already does.
inline std::string NamingTheFile(const std::string& path, const std::string& message)
{
    if (message.find(path) != std::string::npos)
        return message;
    return "\"" + path + "\": " + message;
}

} // namespace editing

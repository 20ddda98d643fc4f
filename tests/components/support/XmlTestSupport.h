/*
 * Shared helpers for the XML document tests: a self-deleting scratch folder, encoding conversion,
 * a flat dump of a document, and two event listeners. Both `content` and `Mirror::fromDocument`
 * walk a document with an explicit stack of frames and interleave text segments with child
 * elements: segment 0, child 1, segment 1, and so on up to segment count. `EventLog` keeps events
 * as text lines. `Mirror` rebuilds the tree from the add and remove events alone, so a test can
 * compare it with `fromDocument` of the same document using `operator==`.
 */
#pragma once

// Helpers shared by the document component's tests and fuzz targets: a scratch folder, file I/O
// and listeners. No test framework here, so the fuzz targets can use it too.

#include "TestFiles.h"
#include "XMLDocument.h"

#include <iconv.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace xmltest {

class TempDir
{
public:
    TempDir()
    {
        // `mkdtemp` overwrites the trailing XXXXXX in place, which is why the string is modified
        // through `data()`.
        std::string pattern = (std::filesystem::temp_directory_path() / "xmldoc-test-XXXXXX")
                                  .string();
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        m_path = pattern;
    }
    ~TempDir()
    {
        std::error_code ignored;
        // Owner permissions are added back first, so a test that made the folder unreadable or
        // unwritable can still have it removed; errors are ignored so the destructor never throws.
        std::filesystem::permissions(m_path, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
        std::filesystem::remove_all(m_path, ignored);
    }
    // Copying is deleted so that only one object ever removes the folder.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string file(const std::string& name) const { return (m_path / name).string(); }
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// utf8 in another encoding (an iconv name); throws when it cannot be represented there.
inline std::string convert(const std::string& utf8, const char* to)
{
    iconv_t cd = iconv_open(to, "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1))
        throw std::runtime_error(std::string("iconv cannot convert to ") + to);
    // `iconv` takes a non-const `char**`, so the input is copied into a mutable string.
    std::string in = utf8;
    // There is a single `iconv` call with no retry, so the buffer must hold the whole result: four
    // bytes per input byte plus some slack.
    std::string out(in.size() * 4 + 16, '\0');
    char* inPtr = in.data();
    char* outPtr = out.data();
    std::size_t inLeft = in.size(), outLeft = out.size();
    const std::size_t n = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
    iconv_close(cd);
    // `(size_t)-1` means invalid or unrepresentable input; any partial output is dropped with the
    // exception.
    if (n == static_cast<std::size_t>(-1))
        throw std::runtime_error(std::string("cannot represent the text in ") + to);
    // `outLeft` is the unused tail of the buffer, so trimming it leaves exactly the converted
    // bytes.
    out.resize(out.size() - outLeft);
    return out;
}

// A text box's UTF-16 for valid UTF-8.
inline std::u16string utf16(const std::string& utf8)
{
    std::u16string out;
    for (std::size_t i = 0; i < utf8.size();) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        char32_t cp = c;
        int extra = 0;
        // The lead byte sets how many continuation bytes follow and which low bits it contributes;
        // no validation is done. For example, "é" is C3 A9: cp = 0x03, then (0x03 << 6) | 0x29 =
        // 0xE9.
        if (c >= 0xF0) {
            cp = c & 0x07;
            extra = 3;
        } else if (c >= 0xE0) {
            cp = c & 0x0F;
            extra = 2;
        } else if (c >= 0xC0) {
            cp = c & 0x1F;
            extra = 1;
        }
        for (int k = 1; k <= extra; ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        i += 1 + extra;
        // Code points above the BMP become a surrogate pair. For U+1F600: 0x1F600 - 0x10000 =
        // 0xF600, 0xF600 >> 10 = 0x3D giving 0xD83D, and 0xF600 & 0x3FF = 0x200 giving 0xDE00.
        if (cp >= 0x10000) {
            out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return out;
}

using testfiles::readFile;
using testfiles::writeFile;

// Names, attributes and texts in rebuild order.
inline std::vector<std::string> content(const XMLDocument& root)
{
    std::vector<std::string> out;
    struct Frame
    {
        XMLDocument node;
        int next;
    };
    std::vector<Frame> stack;
    // `enter` emits the element line and one line per attribute, then pushes a frame starting at
    // segment 0.
    const auto enter = [&](const XMLDocument& node) {
        out.push_back("element " + node.Name());
        for (const XMLProperty& p : node.Properties())
            out.push_back("attribute " + p.Name() + "=" + p.Value());
        stack.push_back({node, 0});
    };
    enter(root);
    while (!stack.empty()) {
        // `f` is not used after `enter`, because the `push_back` inside `enter` may reallocate the
        // stack and leave `f` dangling.
        Frame& f = stack.back();
        const int count = f.node.Children().Count();
        // `f.next` runs from 0 to count; once it passes count, every segment and child is done. An
        // element with two children gives: text 0, child 1's subtree, text 1, child 2's subtree,
        // text 2, end.
        if (f.next > count) {
            out.push_back("end");
            stack.pop_back();
            continue;
        }
        // Segment texts are read through the root's `GetText`, using the key parsed from
        // `TextKey`.
        out.push_back("text " + root.GetText(KeyFromText(f.node.TextKey(f.next))));
        // Children are numbered from 1, so child `f.next` comes right after segment `f.next - 1`.
        const int child = ++f.next;
        if (child <= count) {
            const XMLDocument next = f.node.Children().Item(child);
            enter(next);
        }
    }
    return out;
}

// Records every event as one line of text.
class EventLog : public XMLDocumentEvents
{
public:
    std::vector<std::string> lines;

    void NodeAdded(const std::string& relative, int relationship, XMLKey key,
                   const std::string& name) override
    {
        // Format: kind, relative, relationship, key, name, separated by spaces.
        lines.push_back("node " + relative + " " + std::to_string(relationship) + " "
                        + std::to_string(key) + " " + name);
    }
    void TextAdded(const std::string& relative, int relationship, XMLKey key,
                   const std::string& name) override
    {
        lines.push_back("text " + relative + " " + std::to_string(relationship) + " "
                        + std::to_string(key) + " " + name);
    }
    void NodeRemoved(XMLKey key) override { lines.push_back("removed " + std::to_string(key)); }
    void TextChanged(XMLKey key) override { lines.push_back("changed " + std::to_string(key)); }
    void TextRemoved(XMLKey key) override { lines.push_back("textremoved " + std::to_string(key)); }
    void Error(const std::string& message) override { lines.push_back("error " + message); }
};

// A tree of keys built purely from events, the way the viewer's tree control is.
class Mirror : public XMLDocumentEvents
{
public:
    // `element` false marks a text segment; `parent` 0 marks a root.
    struct Node
    {
        bool element = false;
        std::string name;
        XMLKey parent = 0;
        std::vector<XMLKey> children;
    };
    std::map<XMLKey, Node> nodes;
    std::vector<XMLKey> roots;
    std::string failure; // first inconsistency seen in the events
    // Like the window's tree: a removed element's subtree is kept until the document releases it,
    // and NodeRestored puts it back whole; else (the default) the document re-adds it node by
    // node. Every kept subtree, by its root.
    bool keepRemoved = false;
    std::map<XMLKey, std::map<XMLKey, Node>> kept;
    // Counts the `NodeRestored` calls that put a kept subtree back.
    int restored = 0;

    // `keepRemoved` is a setting, not state, so it survives `clear`.
    void clear()
    {
        nodes.clear();
        roots.clear();
        failure.clear();
        kept.clear();
        restored = 0;
    }

    void NodeAdded(const std::string& relative, int relationship, XMLKey key,
                   const std::string& name) override
    {
        add(relative, relationship, key, true, name);
    }
    void TextAdded(const std::string& relative, int relationship, XMLKey key,
                   const std::string& name) override
    {
        // Every segment must carry `kTextSegmentLabel`; the name itself is not stored, which
        // matches `fromDocument`.
        if (name != kTextSegmentLabel)
            fail("TextAdded label " + name);
        add(relative, relationship, key, false, {});
    }
    void NodeRemoved(XMLKey key) override
    {
        // The subtree is copied before `remove` erases it from `nodes`.
        if (keepRemoved && nodes.count(key))
            kept[key] = subtree(key);
        remove(key, true);
    }
    bool NodeRestored(const std::string& relative, int relationship, XMLKey key,
                      const std::string& name) override
    {
        const auto it = kept.find(key);
        // Returns false when nothing is kept for this key.
        if (!keepRemoved || it == kept.end())
            return false;
        std::map<XMLKey, Node> back = std::move(it->second);
        kept.erase(it);
        // If any kept key is live again, the snapshot is dropped and a failure recorded, but the
        // call still counts as handled.
        for (const auto& entry : back)
            if (nodes.count(entry.first)) {
                fail("restored over the live key " + std::to_string(entry.first));
                return true;
            }
        // The root's children are saved before `add`, because `add` stores a fresh `Node` with no
        // children. The root takes its new position from `relative`, while descendants keep their
        // recorded parents.
        std::vector<XMLKey> children = back[key].children;
        add(relative, relationship, key, true, name);
        for (auto& entry : back)
            if (entry.first != key)
                nodes[entry.first] = std::move(entry.second);
        nodes[key].children = std::move(children);
        ++restored;
        return true;
    }
    void NodeReleased(XMLKey key) override
    {
        // Only a removed element may be released; erasing a key that was never kept does nothing.
        if (nodes.count(key))
            fail("released the live element " + std::to_string(key));
        kept.erase(key);
    }
    void TextRemoved(XMLKey key) override { remove(key, false); }
    void NodeRenamed(XMLKey key, const std::string& name) override
    {
        // `fail` returns void, so `return fail(...)` reports the problem and leaves in one step.
        if (!nodes.count(key) || !nodes[key].element)
            return fail("NodeRenamed for unknown element " + std::to_string(key));
        nodes[key].name = name;
    }
    void TextChanged(XMLKey key) override
    {
        // Only checks that the key is a known segment; text content is not mirrored.
        if (!nodes.count(key) || nodes[key].element)
            fail("TextChanged for unknown segment " + std::to_string(key));
    }
    void Error(const std::string& message) override { fail("Error event " + message); }

    // The same shape, read from the document by walking it (TextKey / Children).
    static Mirror fromDocument(const XMLDocument& root)
    {
        Mirror m;
        struct Frame
        {
            XMLDocument node;
            int next;
        };
        std::vector<Frame> stack;
        const auto enter = [&](const XMLDocument& node, XMLKey parent) {
            // Keys come from the document's text form through `KeyFromText`, the same form the
            // events carry.
            const XMLKey key = KeyFromText(node.Key());
            Node& n = m.nodes[key];
            n.element = true;
            n.name = node.Name();
            n.parent = parent;
            if (parent == 0)
                m.roots.push_back(key);
            else
                m.nodes[parent].children.push_back(key);
            stack.push_back({node, 0});
        };
        enter(root, 0);
        while (!stack.empty()) {
            Frame& f = stack.back();
            const int count = f.node.Children().Count();
            if (f.next > count) {
                stack.pop_back();
                continue;
            }
            const XMLKey self = KeyFromText(f.node.Key());
            const XMLKey text = KeyFromText(f.node.TextKey(f.next));
            // Segments keep the defaults element = false and an empty name, matching what `add`
            // stores for `TextAdded`.
            m.nodes[text].parent = self;
            m.nodes[self].children.push_back(text);
            const int child = ++f.next;
            if (child <= count) {
                const XMLDocument next = f.node.Children().Item(child);
                enter(next, self);
            }
        }
        return m;
    }

    // Only the tree is compared; `failure`, `kept` and `restored` are ignored.
    bool operator==(const Mirror& other) const
    {
        if (roots != other.roots || nodes.size() != other.nodes.size())
            return false;
        for (const auto& [key, node] : nodes) {
            const auto it = other.nodes.find(key);
            if (it == other.nodes.end() || it->second.element != node.element
                || it->second.name != node.name || it->second.parent != node.parent
                || it->second.children != node.children)
                return false;
        }
        return true;
    }

private:
    // Only the first inconsistency is kept; later ones would usually follow from it.
    void fail(const std::string& what)
    {
        if (failure.empty())
            failure = what;
    }

    void add(const std::string& relative, int relationship, XMLKey key, bool element,
             const std::string& name)
    {
        if (nodes.count(key))
            return fail("duplicate key " + std::to_string(key));
        Node n;
        n.element = element;
        n.name = name;
        // An empty `relative` starts a new root, and only an element may be one.
        if (relative.empty()) {
            if (!element)
                return fail("text without relative");
            roots.push_back(key);
            nodes[key] = n;
            return;
        }
        const XMLKey rel = KeyFromText(relative);
        if (!nodes.count(rel))
            return fail("unknown relative " + relative);
        // `xmlChild` appends at the end of the relative's children; `xmlNext` inserts directly
        // after the relative among its parent's children.
        if (relationship == xmlChild) {
            n.parent = rel;
            nodes[rel].children.push_back(key);
        } else if (relationship == xmlNext) {
            n.parent = nodes[rel].parent;
            auto& siblings = nodes[n.parent].children;
            siblings.insert(std::find(siblings.begin(), siblings.end(), rel) + 1, key);
        } else {
            return fail("unexpected relationship " + std::to_string(relationship));
        }
        nodes[key] = n;
    }

    // Copies the node and all its descendants, depth first through a stack; `at` throws if a child
    // key is absent.
    std::map<XMLKey, Node> subtree(XMLKey key) const
    {
        std::map<XMLKey, Node> out;
        std::vector<XMLKey> stack{key};
        while (!stack.empty()) {
            const XMLKey k = stack.back();
            stack.pop_back();
            const Node& node = nodes.at(k);
            out[k] = node;
            stack.insert(stack.end(), node.children.begin(), node.children.end());
        }
        return out;
    }

    // The event kind must match the node kind. The node is detached from its parent or from the
    // roots, and then its whole subtree is erased.
    void remove(XMLKey key, bool element)
    {
        const auto it = nodes.find(key);
        if (it == nodes.end() || it->second.element != element)
            return fail("removal of unknown " + std::to_string(key));
        const XMLKey parent = it->second.parent;
        if (parent) {
            auto& siblings = nodes[parent].children;
            siblings.erase(std::find(siblings.begin(), siblings.end(), key));
        } else {
            roots.erase(std::find(roots.begin(), roots.end(), key));
        }
        std::vector<XMLKey> stack{key};
        while (!stack.empty()) {
            const XMLKey k = stack.back();
            stack.pop_back();
            for (XMLKey c : nodes[k].children)
                stack.push_back(c);
            nodes.erase(k);
        }
    }
};

} // namespace xmltest

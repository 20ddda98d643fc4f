// xmlroundtrip IN OUT [EDIT...]: loads IN, applies the edits through the document component and
// saves to OUT with the writer every save uses. N counts elements (or text segments) in document
// order from 1, in the document as it is when the edit runs.
//   --rename N NAME  --set-text N TEXT  --set-attr N ATTR VALUE  --remove-attr N ATTR  --remove N

#include "XMLDocument.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <new>
#include <string>
#include <vector>

namespace {

class Counter : public XMLDocumentEvents
{
public:
    long elements = 0;
    long texts = 0;
    void NodeAdded(const std::string&, int, XMLKey, const std::string&) override { ++elements; }
    void TextAdded(const std::string&, int, XMLKey, const std::string&) override { ++texts; }
    void NodeRemoved(XMLKey) override {}
    void TextChanged(XMLKey) override {}
    void TextRemoved(XMLKey) override {}
    void Error(const std::string&) override {}
};

// Elements in document order (pre-order), without recursion.
std::vector<XMLDocument> elementsInOrder(const XMLDocument& root)
{
    std::vector<XMLDocument> elements;
    struct Frame
    {
        XMLDocument node;
        int next;
    };
    std::vector<Frame> stack;
    elements.push_back(root);
    stack.push_back({root, 1});
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.next > f.node.Children().Count()) {
            stack.pop_back();
            continue;
        }
        const XMLDocument child = f.node.Children().Item(f.next++);
        elements.push_back(child);
        stack.push_back({child, 1});
    }
    return elements;
}

// Segments in document order: segment 0, child 1's subtree, segment 1, ...
std::vector<XMLKey> textsInOrder(const XMLDocument& root)
{
    std::vector<XMLKey> texts;
    struct Frame
    {
        XMLDocument node;
        int next; // next segment index to emit
    };
    std::vector<Frame> stack;
    stack.push_back({root, 0});
    while (!stack.empty()) {
        Frame& f = stack.back();
        const int children = f.node.Children().Count();
        if (f.next > children) {
            stack.pop_back();
            continue;
        }
        texts.push_back(KeyFromText(f.node.TextKey(f.next)));
        const int child = ++f.next;
        if (child <= children) {
            const XMLDocument next = f.node.Children().Item(child);
            stack.push_back({next, 0});
        }
    }
    return texts;
}

int number(const std::string& text)
{
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end || value < 1 || value > 2000000000)
        throw XMLError("Not a position: \"" + text + "\"");
    return static_cast<int>(value);
}

XMLDocument elementAt(const XMLDocument& root, int n)
{
    const std::vector<XMLDocument> elements = elementsInOrder(root);
    if (static_cast<std::size_t>(n) > elements.size())
        throw XMLError("There is no element " + std::to_string(n) + ".");
    return elements[static_cast<std::size_t>(n) - 1];
}

XMLKey textAt(const XMLDocument& root, int n)
{
    const std::vector<XMLKey> texts = textsInOrder(root);
    if (static_cast<std::size_t>(n) > texts.size())
        throw XMLError("There is no text segment " + std::to_string(n) + ".");
    return texts[static_cast<std::size_t>(n) - 1];
}

// The attribute's position, or 0 when the element has none of that name.
int attributePosition(const XMLProperties& props, const std::string& name)
{
    for (int p = 1; p <= props.Count(); ++p) {
        if (props.Item(p).Name() == name)
            return p;
    }
    return 0;
}

void usage()
{
    std::cerr << "usage: xmlroundtrip IN OUT [--rename N NAME] [--set-text N TEXT]"
                 " [--set-attr N ATTR VALUE] [--remove-attr N ATTR] [--remove N]...\n";
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        usage();
        return 1;
    }
    // A file size limit makes the save fail with its reason instead of killing the tool.
    std::signal(SIGXFSZ, SIG_IGN);
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        Counter counter;
        XMLDocument doc = XMLDocument::Create();
        doc.SetListener(&counter);
        doc.LoadFile(args[0]);
        for (std::size_t i = 2; i < args.size();) {
            const std::string& edit = args[i];
            const auto need = [&](std::size_t n) {
                if (i + n >= args.size())
                    throw XMLError(edit + " needs " + std::to_string(n) + " arguments.");
            };
            if (edit == "--rename") {
                need(2);
                elementAt(doc, number(args[i + 1])).SetName(args[i + 2]);
                i += 3;
            } else if (edit == "--set-text") {
                need(2);
                doc.SetText(textAt(doc, number(args[i + 1])), args[i + 2]);
                i += 3;
            } else if (edit == "--set-attr") {
                need(3);
                XMLDocument node = elementAt(doc, number(args[i + 1]));
                XMLProperties props = node.Properties();
                const int position = attributePosition(props, args[i + 2]);
                if (position == 0)
                    props.Add(args[i + 2], args[i + 3]);
                else
                    node.SetPropertyValue(position, args[i + 3]);
                i += 4;
            } else if (edit == "--remove-attr") {
                need(2);
                XMLProperties props = elementAt(doc, number(args[i + 1])).Properties();
                const int position = attributePosition(props, args[i + 2]);
                if (position == 0)
                    throw XMLError("Element " + args[i + 1] + " has no attribute \"" + args[i + 2]
                                   + "\".");
                props.Remove(position);
                i += 3;
            } else if (edit == "--remove") {
                need(1);
                XMLDocument node = elementAt(doc, number(args[i + 1]));
                doc.RemoveNode(node);
                i += 2;
            } else {
                usage();
                throw XMLError("Unknown edit \"" + edit + "\".");
            }
        }
        doc.SaveFile(args[1]);
        std::cout << "elements=" << counter.elements << " texts=" << counter.texts << "\n";
        return 0;
    } catch (const std::bad_alloc&) {
        // Loading reports this itself; here the edits or the save ran out.
        std::cerr << "There is not enough memory to edit \"" << args[0] << "\" and save it as \""
                  << args[1] << "\".\n";
        return 1;
    } catch (const std::exception& error) {
        std::cerr << error.what() << "\n";
        return 1;
    }
}

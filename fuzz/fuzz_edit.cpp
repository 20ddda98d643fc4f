// The input read as a document and a series of operations on it: set text, rename, set and
// remove properties, remove a node, import, XML, save and reload, undo and redo. After every
// step the tree built from the document's events equals a rebuild; every save that is not
// refused loads back as the same document (names, properties and texts). At the end, undoing
// every step gives back the loaded tree (keys included) and, saved, the loaded bytes; redoing
// them all gives back the edited tree and its save.

#include "FuzzSupport.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>

using namespace fuzzing;

namespace {

const char* const kFallback
    = "<?xml version=\"1.0\"?>\n<r a=\"1\" b='2'>t0<c>x<d/>y</c>t1<!--m-->t2<e k=\"v\"/></r>\n";

std::string name(FuzzedDataProvider& in)
{
    static const char* const names[] = {"a",     "b",           "item",     "x-y", "p:q",
                                        "xmlns", "caf\xC3\xA9", "XML Node", "_",   ""};
    if (in.ConsumeBool())
        return names[in.ConsumeIntegralInRange<int>(0, 9)];
    return in.ConsumeRandomLengthString(12);
}

std::string text(FuzzedDataProvider& in)
{
    static const char* const parts[] = {
        "plain", " ",   "\n", "\r\n", "\r",       "\t",           "<",
        "&",     "]]>", "\"", "'",    "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
        "&amp;", "\x01"};
    std::string s;
    for (int n = in.ConsumeIntegralInRange<int>(0, 4); n > 0; --n)
        s += in.ConsumeBool() ? std::string(parts[in.ConsumeIntegralInRange<int>(0, 15)])
                              : in.ConsumeRandomLengthString(8);
    return s;
}

template<typename T>
const T& pick(FuzzedDataProvider& in, const std::vector<T>& items)
{
    return items[in.ConsumeIntegralInRange<std::size_t>(0, items.size() - 1)];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    const std::string file = scratch().file("edit.xml");
    const std::string saved = scratch().file("saved.xml");
    xmltest::writeFile(file, in.ConsumeRandomLengthString(4096));

    xmltest::Mirror events;
    // Half the inputs follow the document as the window's tree does, restoring kept subtrees.
    events.keepRemoved = size % 2 == 1;
    XMLDocument doc = XMLDocument::Create();
    doc.SetListener(&events);
    try {
        doc.LoadFile(file);
    } catch (const XMLError&) {
        events.clear();
        xmltest::writeFile(file, kFallback);
        doc.LoadFile(file);
    }
    requireMirror(events, doc, "load");
    requireInvariants(doc, "load");
    // The state every undo goes back to: a reload starts a new history from the reloaded file.
    std::string loadedBytes;
    std::vector<std::string> loadedContent;
    xmltest::Mirror loadedTree;
    const auto takeLoaded = [&] {
        loadedContent = xmltest::content(doc);
        loadedTree = xmltest::Mirror::fromDocument(doc);
        loadedBytes.clear();
        try {
            doc.SaveFile(saved);
            loadedBytes = xmltest::readFile(saved);
        } catch (const XMLError&) {
        }
    };
    takeLoaded();

    for (int step = 0; step < 24 && in.remaining_bytes() > 0; ++step) {
        const std::vector<XMLDocument> nodes = elements(doc);
        const std::vector<XMLKey> texts = segments(doc);
        XMLDocument node = pick(in, nodes);
        const int op = in.ConsumeIntegralInRange<int>(0, 11);
        const std::string what = "step " + std::to_string(step) + " op " + std::to_string(op);
        try {
            switch (op) {
            case 0:
                doc.SetText(pick(in, texts), text(in));
                break;
            case 1: {
                // A rename raises no event: the tree's label is what the user typed in it.
                const std::string newName = name(in);
                node.SetName(newName);
                events.nodes[KeyFromText(node.Key())].name = newName;
                break;
            }
            case 2: {
                XMLProperties properties = node.Properties();
                if (properties.Count() > 0 && in.ConsumeBool())
                    node.SetPropertyValue(in.ConsumeIntegralInRange<int>(1, properties.Count()),
                                          text(in));
                else
                    properties.Add(name(in), text(in));
                break;
            }
            case 3: {
                XMLProperties properties = node.Properties();
                properties.Remove(in.ConsumeIntegralInRange<int>(0, properties.Count() + 1));
                break;
            }
            case 4:
                doc.RemoveNode(node);
                break;
            case 5: {
                const std::string imported = scratch().file("imported.xml");
                xmltest::writeFile(imported, in.ConsumeRandomLengthString(512));
                const XMLKey at = in.ConsumeBool() ? pick(in, texts) : KeyFromText(node.Key());
                const auto before = xmltest::content(doc);
                try {
                    doc.ImportFile(imported, at);
                } catch (const XMLError&) {
                    require(xmltest::content(doc) == before,
                            "a refused import changed the document, " + what);
                    throw;
                }
                break;
            }
            case 6:
                require(!node.XML().empty(), "XML() is empty, " + what);
                break;
            case 7:
                requireSaveLoadsBack(doc, saved, what);
                break;
            case 9:
                doc.Undo();
                break;
            case 10:
                doc.Redo();
                break;
            case 11:
                doc.EndTyping();
                break;
            default:
                if (requireSaveLoadsBack(doc, saved, what)) {
                    const auto before = xmltest::content(doc);
                    events.clear();
                    doc.LoadFile(saved);
                    require(xmltest::content(doc) == before, "reload differs, " + what);
                    require(!doc.CanUndo() && !doc.CanRedo(), "a load kept a history, " + what);
                    takeLoaded();
                }
                break;
            }
        } catch (const XMLError& error) {
            require(error.what()[0] != '\0', "empty message, " + what);
        }
        requireMirror(events, doc, what);
        requireInvariants(doc, what);
    }

    const auto editedContent = xmltest::content(doc);
    const auto editedTree = xmltest::Mirror::fromDocument(doc);
    std::string editedBytes;
    try {
        doc.SaveFile(saved);
        editedBytes = xmltest::readFile(saved);
    } catch (const XMLError&) {
    }
    const bool couldRedo = doc.CanRedo(); // undone before the end, and not redone
    int steps = 0;
    while (doc.CanUndo()) {
        require(!doc.Undo().Name.empty(), "an undo without a name");
        requireInvariants(doc, "undo " + std::to_string(++steps));
    }
    requireMirror(events, doc, "undo all");
    require(xmltest::Mirror::fromDocument(doc) == loadedTree, "undo all: not the loaded tree");
    require(xmltest::content(doc) == loadedContent, "undo all: not the loaded content");
    if (!loadedBytes.empty()) {
        doc.SaveFile(saved);
        require(xmltest::readFile(saved) == loadedBytes, "undo all: not the loaded bytes");
    }
    for (int i = 0; i < steps; ++i) {
        require(!doc.Redo().Name.empty(), "a redo without a name");
        requireInvariants(doc, "redo " + std::to_string(i + 1));
    }
    require(doc.CanRedo() == couldRedo, "redo all did not come back to the edited state");
    requireMirror(events, doc, "redo all");
    require(xmltest::Mirror::fromDocument(doc) == editedTree, "redo all: not the edited tree");
    require(xmltest::content(doc) == editedContent, "redo all: not the edited content");
    if (!editedBytes.empty()) {
        doc.SaveFile(saved);
        require(xmltest::readFile(saved) == editedBytes, "redo all: not the edited bytes");
    }
    return 0;
}

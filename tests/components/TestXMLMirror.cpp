// The random event-mirror test: a tree built purely from the document's events always equals
// the tree read from the document, through long random sequences of loads, imports, removals,
// text, name and property edits; and every save reloads to the same document.

#include "XMLDocument.h"
#include "XmlTestSupport.h"

#include <gtest/gtest.h>

#include <random>

using namespace xmltest;

namespace {

// Builds random XML from a seeded mt19937, so each seed repeats the same run. document() sets
// m_lineEnd and m_entities, and element() and content() read them while that same document is
// built.
class Generator
{
public:
    explicit Generator(unsigned seed)
        : m_random(seed)
    {}

    // Returns a value in [0, n); for example, pick(4) gives 0 to 3. n must be positive, since a
    // zero n divides by zero.
    int pick(int n) { return static_cast<int>(m_random() % static_cast<unsigned>(n)); }
    // Succeeds when pick(100) falls in 0..percent-1, so chance(30) is true for 30 of the 100
    // values.
    bool chance(int percent) { return pick(100) < percent; }

    std::string name()
    {
        // pick(8) must match the eight entries, two of which are multi-byte UTF-8 names.
        static const char* names[] = {"a",   "b",  "item",        "x-y",
                                      "n.1", "_u", "caf\xC3\xA9", "\xC3\xB1"};
        return names[pick(8)];
    }

    // Text as the user might type it: anything XML 1.0 can hold.
    std::string text()
    {
        // pick(16) must match these sixteen parts. The lone "\r" and "\r\n" matter because
        // SetText's result depends on a carriage return.
        static const char* parts[] = {"plain",
                                      " ",
                                      "\n",
                                      "\r\n",
                                      "\t",
                                      "<",
                                      "&",
                                      ">",
                                      "]]>",
                                      "\"",
                                      "'",
                                      "\xC3\xA9",
                                      "\xE2\x82\xAC",
                                      "\xF0\x9F\x98\x80",
                                      "\r",
                                      "&amp;"};
        std::string s;
        // Joins zero to four parts, so the text may be empty.
        for (int i = pick(5); i > 0; --i)
            s += parts[pick(16)];
        return s;
    }

    // A random document with references, CDATA, comments and PIs, in UTF-8, ISO-8859-1 or
    // UTF-16.
    std::string document(bool withProlog)
    {
        // One line ending is chosen per document and used in the prolog, between parts and inside
        // content.
        m_lineEnd = chance(30) ? "\r\n" : "\n";
        // Values 0 and 3 leave the bytes as UTF-8, 1 declares ISO-8859-1 and 2 declares UTF-16.
        const int encoding = pick(4);
        std::string doc;
        if (encoding == 1)
            doc += "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + m_lineEnd;
        else if (encoding == 2)
            doc += "<?xml version=\"1.0\" encoding=\"UTF-16\"?>" + m_lineEnd;
        if (withProlog) {
            // The UTF-8 declaration is written only when no other declaration was, so a document
            // never has two.
            if (chance(50) && encoding != 1 && encoding != 2)
                doc += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + m_lineEnd;
            if (chance(40))
                doc += "<!DOCTYPE r [" + m_lineEnd + "<!ENTITY e \"ent&#233;ity\">" + m_lineEnd
                       + "<!ENTITY m \"<m k='v'>in</m>\">" + m_lineEnd + "]>" + m_lineEnd;
            // Entity references are allowed only when the DOCTYPE declaring e and m was written.
            m_entities = doc.find("<!ENTITY") != std::string::npos;
            if (chance(30))
                doc += "<!-- prolog -->" + m_lineEnd;
        } else {
            // A document without a prolog has no DOCTYPE, so its content uses "x" instead of
            // entity references.
            m_entities = false;
        }
        element(doc, 0);
        if (chance(30))
            doc += m_lineEnd + "<?end?>";
        doc += m_lineEnd;
        // The text is built as UTF-8 and converted at the end. The UTF-16 form gets an FF FE
        // byte-order mark in front of its little-endian bytes.
        if (encoding == 1)
            return convert(doc, "ISO-8859-1");
        if (encoding == 2)
            return "\xFF\xFE" + convert(doc, "UTF-16LE");
        return doc;
    }

private:
    void element(std::string& doc, int depth)
    {
        // The prefixed name "p:q" comes with its xmlns:p declaration so the prefix is bound.
        // Renames later skip names containing a colon.
        const std::string n = chance(10) ? "p:q" : name();
        doc += "<" + n;
        if (n == "p:q")
            doc += " xmlns:p='urn:p'";
        std::vector<std::string> used;
        for (int i = pick(4); i > 0; --i) {
            const std::string a = name();
            // A repeated attribute name is skipped, because a duplicate attribute is not
            // well-formed; so fewer than pick(4) attributes may appear.
            if (std::find(used.begin(), used.end(), a) != used.end())
                continue;
            used.push_back(a);
            const char q = chance(50) ? '"' : '\'';
            doc += std::string(pick(2) ? " " : "\n  ") + a + (chance(20) ? " = " : "=") + q;
            static const char* values[] = {"v",     "&amp;",  "&quot;",      "&#10;",
                                           "&#x9;", " a  b ", "caf\xC3\xA9", ""};
            doc += values[pick(8)];
            doc += q;
        }
        // Stops children at depth 5 to bound nesting; otherwise an element has 0 to 3 children.
        const int children = depth < 5 ? pick(4) : 0;
        // A childless element becomes self-closing 40% of the time, with or without a space before
        // "/>".
        if (children == 0 && chance(40)) {
            doc += chance(50) ? "/>" : " />";
            return;
        }
        doc += ">";
        // Runs children+1 times, alternating content and child elements. With 2 children this
        // gives content, child, content, child, content, matching text slots 0..2.
        for (int i = 0; i <= children; ++i) {
            content(doc);
            if (i < children)
                element(doc, depth + 1);
        }
        doc += "</" + n + ">";
    }

    void content(std::string& doc)
    {
        static const char* parts[] = {"text",
                                      " ",
                                      "&amp;",
                                      "&lt;",
                                      "&#x41;",
                                      "&#233;",
                                      "<![CDATA[c<d>]]>",
                                      "<!--note-->",
                                      "<?pi data?>",
                                      "caf\xC3\xA9",
                                      "]]&gt;",
                                      "&gt;"};
        for (int i = pick(4); i > 0; --i) {
            // Values 0–11 index parts, 12 adds a line ending, and 13 adds an entity reference, or
            // "x" when none are declared.
            const int p = pick(14);
            if (p == 12)
                doc += m_lineEnd;
            else if (p == 13)
                doc += m_entities ? (chance(50) ? "&e;" : "&m;") : "x";
            else
                doc += parts[p];
        }
    }

    std::mt19937 m_random;
    std::string m_lineEnd = "\n";
    bool m_entities = false;
};

// Holds a snapshot of the elements and text-slot keys, taken before each step so that choices
// refer to the tree as it was.
struct Items
{
    std::vector<XMLDocument> elements;
    std::vector<XMLKey> texts;
};

// Walks the tree depth-first with an explicit stack. An element with count children has count+1
// text slots, 0..count, so two children give three text keys. The root is pushed first, so
// elements[0] is always the root.
Items items(const XMLDocument& root)
{
    Items result;
    std::vector<XMLDocument> stack{root};
    while (!stack.empty()) {
        const XMLDocument node = stack.back();
        stack.pop_back();
        result.elements.push_back(node);
        const int count = node.Children().Count();
        for (int i = 0; i <= count; ++i)
            result.texts.push_back(KeyFromText(node.TextKey(i)));
        for (int i = 1; i <= count; ++i)
            stack.push_back(node.Children().Item(i));
    }
    return result;
}

// Each parameter is a generator seed.
class RandomMirror : public ::testing::TestWithParam<unsigned>
{};

TEST_P(RandomMirror, EventsMirrorTheDocumentAndSavesReload)
{
    TempDir dir;
    Generator gen(GetParam());
    Mirror mirror;
    XMLDocument doc = XMLDocument::Create();
    doc.SetListener(&mirror);
    // Each call writes a fresh random document, overwriting any earlier file of the same name.
    const auto newFile = [&](const std::string& name, bool prolog) {
        const std::string path = dir.file(name);
        writeFile(path, gen.document(prolog));
        return path;
    };
    // A load replaces the whole document, so the mirror starts empty and is rebuilt only from the
    // load's events.
    mirror.clear();
    try {
        doc.LoadFile(newFile("start.xml", true));
    } catch (const XMLError& error) {
        FAIL() << error.what() << "\n" << readFile(dir.file("start.xml"));
    }

    int saves = 0;
    // pick(100) splits the ops: 3% load, 12% import, 15% remove, 25% text, 15% rename and 30%
    // attributes.
    for (int step = 0; step < 400; ++step) {
        const Items now = items(doc);
        const int op = gen.pick(100);
        std::string what;
        if (op < 3) {
            what = "load";
            mirror.clear();
            doc.LoadFile(newFile("load.xml", true));
        } else if (op < 15) {
            // An import target is either an element's key (30%) or a text slot's key.
            const bool intoElement = gen.chance(30);
            const XMLKey key
                = intoElement ? KeyFromText(
                      now.elements[gen.pick(static_cast<int>(now.elements.size()))].Key())
                              : now.texts[gen.pick(static_cast<int>(now.texts.size()))];
            what = "import at " + std::to_string(key);
            doc.ImportFile(newFile("part.xml", gen.chance(50)), key);
        } else if (op < 30) {
            if (now.elements.size() >= 2) {
                // Picks from index 1 on, so the root at elements[0] is never removed; this needs
                // at least two elements.
                XMLDocument victim
                    = now.elements[1 + gen.pick(static_cast<int>(now.elements.size()) - 1)];
                what = "remove " + victim.Key();
                doc.RemoveNode(victim);
            }
        } else if (op < 55) {
            const XMLKey key = now.texts[gen.pick(static_cast<int>(now.texts.size()))];
            what = "set text " + std::to_string(key);
            // In 20% of cases the new text extends the current text instead of replacing it.
            const std::string text = gen.chance(20) ? doc.GetText(key) + gen.text() : gen.text();
            const bool reload = doc.SetText(key, text);
            // The returned flag must be true exactly when the new text contains a carriage return.
            EXPECT_EQ(reload, text.find('\r') != std::string::npos) << what;
        } else if (op < 70) {
            XMLDocument node = now.elements[gen.pick(static_cast<int>(now.elements.size()))];
            what = "rename " + node.Key();
            if (node.Name().find(':') == std::string::npos) {
                // The tree relabels the node itself: a rename raises no event.
                node.SetName(gen.name());
                // With no event raised, the mirror is updated by hand so it still matches the
                // document.
                mirror.nodes[KeyFromText(node.Key())].name = node.Name();
            }
        } else {
            XMLDocument node = now.elements[gen.pick(static_cast<int>(now.elements.size()))];
            XMLProperties props = node.Properties();
            const int count = props.Count();
            // Attribute positions are 1-based, and 0 means there are none. rfind at 0 tests for an
            // "xmlns" prefix, so namespace declarations are never edited or removed.
            const int position = count ? 1 + gen.pick(count) : 0;
            const bool isNamespace = position && props.Item(position).Name().rfind("xmlns", 0) == 0;
            const std::string name = gen.name();
            // Ops 70–79 add a new name, 80–89 set a value and 90–99 remove. When a branch's
            // condition fails it falls to the next one, and possibly to nothing.
            if (op < 80 && !props.Exists(name)) {
                what = "add attribute";
                props.Add(name, gen.text());
            } else if (op < 90 && position && !isNamespace) {
                what = "set attribute";
                node.SetPropertyValue(position, gen.text());
            } else if (position && !isNamespace) {
                what = "remove attribute";
                props.Remove(position);
            }
        }
        // The mirror records any event that did not fit its tree; then it must equal a tree read
        // afresh from the document.
        ASSERT_EQ(mirror.failure, "") << "step " << step << ": " << what;
        ASSERT_TRUE(mirror == Mirror::fromDocument(doc)) << "step " << step << ": " << what;

        // Saves at steps 24, 49, … 399, which is 16 times in 400 steps; that count is checked at
        // the end.
        if (step % 25 == 24) {
            const std::string out = dir.file("saved.xml");
            doc.SaveFile(out);
            XMLDocument again = XMLDocument::Create();
            again.LoadFile(out);
            // Compares loaded content rather than file bytes.
            ASSERT_EQ(content(again), content(doc)) << "step " << step << " after " << what;
            ++saves;
        }
    }
    EXPECT_EQ(saves, 16);
}

// Range excludes its end, so seeds 1 through 12 run.
INSTANTIATE_TEST_SUITE_P(Seeds, RandomMirror, ::testing::Range(1u, 13u));

} // namespace

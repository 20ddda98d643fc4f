// Undo and redo. The oracle: random series of every kind of edit on real files; after undoing
// them all the save is the loaded file byte for byte and the tree (keys included) is the one the
// load built, through the events as through a fresh walk; after redoing them all the save is the
// one made before the undo.

#include "DocumentInvariants.h"
#include "MemoryLimit.h"
#include "XMLDocument.h"
#include "XMLSearch.h"
#include "XmlTestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using xmltest::Mirror;
using xmltest::utf16;

std::vector<XMLDocument> elementsOf(const XMLDocument& root)
{
    std::vector<XMLDocument> out{root};
    for (std::size_t i = 0; i < out.size(); ++i) {
        const XMLNodes children = out[i].Children();
        for (int c = 1; c <= children.Count(); ++c)
            out.push_back(children.Item(c));
    }
    return out;
}

std::vector<XMLKey> segmentsOf(const XMLDocument& root)
{
    std::vector<XMLKey> out;
    for (const XMLDocument& e : elementsOf(root))
        for (int i = 0; i <= e.Children().Count(); ++i)
            out.push_back(KeyFromText(e.TextKey(i)));
    return out;
}

// Cuts a UTF-8 text at a character boundary at or after at.
std::size_t boundary(const std::string& text, std::size_t at)
{
    at = std::min(at, text.size());
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80)
        ++at;
    return at;
}

// The tree the events built, its labels taken from the document: a rename raises no event (the
// window sets the label itself, after an undo too).
Mirror labelled(Mirror events, const XMLDocument& doc)
{
    for (auto& [key, node] : events.nodes) {
        if (node.element) {
            const XMLDocument element = doc.GetNode(key);
            node.name = element ? element.Name() : "?";
        }
    }
    return events;
}

class Editor
{
public:
    Editor(XMLDocument& doc, std::mt19937& random, const std::string& importFile)
        : m_doc(doc)
        , m_random(random)
        , m_import(importFile)
    {}

    // One edit of a random kind; the document refuses some (the root cannot be cut).
    void edit()
    {
        try {
            switch (pick(12)) {
            case 0:
            case 1:
                typing();
                break;
            case 2:
                element().SetName(pickOf({"a", "item", "x-y", "n\xC3\xA9", "b2"}));
                break;
            case 3:
                valueTyping();
                break;
            case 4: {
                XMLDocument e = element();
                const std::string name = "k" + std::to_string(m_counter++);
                e.Properties().Add(name, text());
                break;
            }
            case 5: {
                XMLDocument e = element();
                if (e.Properties().Count() > 0)
                    e.Properties().Remove(1 + pick(e.Properties().Count()));
                break;
            }
            case 6: {
                XMLDocument e = element();
                m_doc.RemoveNode(e);
                break;
            }
            case 7: {
                const std::vector<XMLKey> texts = segmentsOf(m_doc);
                m_doc.ImportFile(m_import, pick(2) ? texts[pick(int(texts.size()))]
                                                   : KeyFromText(element().Key()));
                break;
            }
            case 8: {
                m_doc.BeginStep("Group");
                for (int n = 1 + pick(3); n > 0; --n)
                    edit();
                m_doc.EndStep();
                break;
            }
            case 10: {
                // Replace All over every kind of field; it writes only the matched bytes anew.
                XMLSearchOptions options;
                options.regularExpression = pick(2) == 0;
                XMLSearch search(m_doc, pickOf({"a", "x", "&", "\xC3\xA9", "t", "[a-z]+"}),
                                 options);
                search.ReplaceAll(pickOf({"", "b", "&<", "\xE2\x82\xAC", "yy"}));
                break;
            }
            case 11: {
                XMLSearch search(m_doc, pickOf({"a", "x", "e", "1"}), {});
                if (const auto match = search.FindNext(std::nullopt, true, true))
                    search.Replace(*match, text());
                break;
            }
            default: {
                // Paste: the text appended, in the window's own group.
                const std::vector<XMLKey> texts = segmentsOf(m_doc);
                const XMLKey k = texts[pick(int(texts.size()))];
                m_doc.BeginStep("Paste Node");
                m_doc.SetText(k, m_doc.GetText(k) + text());
                m_doc.EndStep();
                break;
            }
            }
        } catch (const XMLError&) {
            // Refused: nothing changed.
        }
        if (pick(4) == 0)
            m_doc.EndTyping();
        xmldoc::checkInvariants(m_doc);
    }

private:
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(m_random); }
    std::string pickOf(std::initializer_list<const char*> items)
    {
        return *(items.begin() + pick(int(items.size())));
    }
    XMLDocument element()
    {
        const std::vector<XMLDocument> all = elementsOf(m_doc);
        return all[pick(int(all.size()))];
    }
    std::string text()
    {
        std::string s;
        for (int n = pick(4); n > 0; --n)
            s += pickOf({"plain", " ", "\n", "\r\n", "<", "&", "]]>", "\"", "\xC3\xA9",
                         "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "x"});
        return s;
    }
    // Keystrokes into one text: characters inserted and deleted at one place, as UTF-8 or as a
    // text box's UTF-16.
    void typing()
    {
        const std::vector<XMLKey> texts = segmentsOf(m_doc);
        const XMLKey k = texts[pick(int(texts.size()))];
        std::string t = m_doc.GetText(k);
        std::size_t at = boundary(t, t.empty() ? 0 : std::size_t(pick(int(t.size()) + 1)));
        for (int n = 1 + pick(5); n > 0; --n) {
            if (pick(3) == 0 && at > 0) {
                std::size_t from = at - 1;
                while (from > 0 && (static_cast<unsigned char>(t[from]) & 0xC0) == 0x80)
                    --from;
                t.erase(from, at - from);
                at = from;
            } else {
                const std::string typed = text();
                t.insert(at, typed);
                at += typed.size();
            }
            if (pick(2))
                m_doc.SetText(k, t);
            else
                m_doc.SetText(k, std::u16string_view(utf16(t)));
            t = m_doc.GetText(k);
            at = boundary(t, std::min(at, t.size()));
        }
    }
    void valueTyping()
    {
        XMLDocument e = element();
        const int count = e.Properties().Count();
        if (count == 0)
            return;
        const int position = 1 + pick(count);
        std::string value = e.Properties().Item(position).Value();
        for (int n = 1 + pick(4); n > 0; --n) {
            value += text();
            e.SetPropertyValue(position, value);
        }
    }

    XMLDocument& m_doc;
    std::mt19937& m_random;
    std::string m_import;
    int m_counter = 0;
};

class UndoOracle : public ::testing::Test
{
protected:
    xmltest::TempDir dir;

    std::string importFile()
    {
        const std::string path = dir.file("import.xml");
        xmltest::writeFile(path, "<?xml version=\"1.0\"?>\n<imp a=\"1\" b='&amp;'>x<y>&#233;z</y>"
                                 "<!--c--><![CDATA[<d>]]>\n  <z/></imp>\n");
        return path;
    }

    // Edits the loaded file at random, undoes everything and redoes everything, checking the
    // equalities at both ends.
    void check(const std::string& path, unsigned seed, int edits)
    {
        SCOPED_TRACE(path + " seed " + std::to_string(seed));
        Mirror events;
        // Half the runs follow the document as the window's tree does, restoring kept subtrees.
        events.keepRemoved = seed % 2 == 1;
        XMLDocument doc = XMLDocument::Create();
        doc.SetListener(&events);
        doc.LoadFile(path);
        const std::string saved = dir.file("saved.xml");
        doc.SaveFile(saved);
        const std::string loadedBytes = xmltest::readFile(saved);
        const Mirror loadedTree = Mirror::fromDocument(doc);
        const std::vector<std::string> loadedContent = xmltest::content(doc);
        ASSERT_TRUE(doc.AtSavedState());

        std::mt19937 random(seed);
        Editor editor(doc, random, importFile());
        for (int i = 0; i < edits; ++i)
            editor.edit();
        // Some taken back and edited anew: what could be redone is dropped.
        for (int i = std::uniform_int_distribution<int>(0, 3)(random); i > 0; --i)
            doc.Undo();
        for (int i = 0; i < edits / 3; ++i)
            editor.edit();

        const std::vector<std::string> editedContent = xmltest::content(doc);
        const Mirror editedTree = Mirror::fromDocument(doc);
        std::string editedBytes;
        bool savable = true;
        try {
            doc.SaveFile(dir.file("edited.xml"));
            editedBytes = xmltest::readFile(dir.file("edited.xml"));
        } catch (const XMLError&) {
            savable = false; // a name the file cannot hold, say; the content is still compared
        }

        // Edits the document refused leave what the undo before them left to redo.
        const bool couldRedo = doc.CanRedo();
        int steps = 0;
        while (doc.CanUndo()) {
            ASSERT_FALSE(doc.Undo().Name.empty());
            xmldoc::checkInvariants(doc);
            ++steps;
        }
        EXPECT_FALSE(doc.Undo().Name.size());
        EXPECT_EQ(events.failure, "");
        EXPECT_TRUE(labelled(events, doc) == Mirror::fromDocument(doc)) << "events after undo";
        EXPECT_TRUE(Mirror::fromDocument(doc) == loadedTree) << "keys or shape after undo";
        EXPECT_EQ(xmltest::content(doc), loadedContent);
        doc.SaveFile(saved);
        EXPECT_EQ(xmltest::readFile(saved), loadedBytes) << "save after undoing all";

        for (int i = 0; i < steps; ++i) {
            ASSERT_FALSE(doc.Redo().Name.empty());
            xmldoc::checkInvariants(doc);
        }
        EXPECT_EQ(doc.CanRedo(), couldRedo);
        EXPECT_EQ(events.failure, "");
        EXPECT_TRUE(labelled(events, doc) == Mirror::fromDocument(doc)) << "events after redo";
        EXPECT_TRUE(Mirror::fromDocument(doc) == editedTree);
        EXPECT_EQ(xmltest::content(doc), editedContent);
        if (savable) {
            doc.SaveFile(saved);
            EXPECT_EQ(xmltest::readFile(saved), editedBytes) << "save after redoing all";
        }
    }

    // After each edit, undoing its steps gives back the state before it, kept bytes included:
    // the save is the one made just before the edit, and redoing them gives back the one made
    // just after. (Typing whose caret moves makes more than one step.)
    void checkEachStep(const std::string& path, unsigned seed, int edits)
    {
        SCOPED_TRACE(path + " seed " + std::to_string(seed) + " (each edit)");
        XMLDocument doc = XMLDocument::Create();
        doc.LoadFile(path);
        const std::string saved = dir.file("step.xml");
        struct Done
        {
            int steps;
            std::string before;
            std::string after;
        };
        std::vector<Done> done;
        std::mt19937 random(seed);
        Editor editor(doc, random, importFile());
        doc.SaveFile(saved);
        std::string last = xmltest::readFile(saved);
        for (int i = 0; i < edits; ++i) {
            editor.edit();
            doc.EndTyping();
            int steps = 0;
            while (!doc.AtSavedState() && doc.CanUndo()) {
                doc.Undo();
                ++steps;
            }
            ASSERT_TRUE(doc.AtSavedState());
            for (int k = 0; k < steps; ++k)
                doc.Redo();
            if (steps == 0)
                continue; // refused, or nothing changed
            try {
                doc.SaveFile(saved);
            } catch (const XMLError&) {
                // A name the file cannot hold: the edit is taken back, so that the history holds
                // only the steps of the edits listed.
                for (int k = 0; k < steps; ++k)
                    doc.Undo();
                ASSERT_TRUE(doc.AtSavedState());
                continue;
            }
            done.push_back({steps, last, xmltest::readFile(saved)});
            last = done.back().after;
        }
        for (std::size_t i = done.size(); i-- > 0;) {
            for (int k = 0; k < done[i].steps; ++k) {
                ASSERT_FALSE(doc.Undo().Name.empty());
                xmldoc::checkInvariants(doc);
            }
            doc.SaveFile(saved);
            ASSERT_EQ(xmltest::readFile(saved), done[i].before) << "undo of edit " << i + 1;
        }
        for (std::size_t i = 0; i < done.size(); ++i) {
            for (int k = 0; k < done[i].steps; ++k) {
                ASSERT_FALSE(doc.Redo().Name.empty());
                xmldoc::checkInvariants(doc);
            }
            doc.SaveFile(saved);
            ASSERT_EQ(xmltest::readFile(saved), done[i].after) << "redo of edit " << i + 1;
        }
    }
};

struct Fixture
{
    const char* name;
    std::string bytes;
};

const std::vector<Fixture>& fixtures()
{
    static const std::vector<Fixture> all = {
        {"references", "<?xml version=\"1.0\"?>\n<!DOCTYPE r [<!ENTITY e \"ent<b>x</b>y\">]>\n"
                       "<r a=\"&#65;&amp;\" b='q'>t&#x41;&e;u<c d=\"&lt;\">&lt;&gt;</c>&e;<c/>"
                       "&#x1F600;</r>\n"},
        {"cdata-comments", "<r><![CDATA[a<b]]><!--c1--><x p='1'><?pi d?>y<![CDATA[]]></x>tail"
                           "<!--c2--><![CDATA[z]]>\n<x/></r><!--after-->"},
        {"crlf", "<?xml version=\"1.0\"?>\r\n<r>\r\n  <a x='1'>l1\r\nl2</a>\r\n  <b/>\r\n"
                 "  <c>\r</c>\r\n</r>\r\n"},
        {"windows-1252", "<?xml version=\"1.0\" encoding=\"windows-1252\"?>\n<r n=\"\xE9\x80\">"
                         "caf\xE9 \x80<s t='\xE0'>\xE0</s>\n<s/></r>\n"},
        {"shift_jis", "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?>\n<r a=\"\x93\xfa\">"
                      "\x93\xfa\x96\x7b<s>\x8c\xea</s></r>\n"},
        {"utf16", std::string("\xFF\xFE<\0r\0>\0x\0<\0a\0/\0>\0y\0<\0/\0r\0>\0", 28)},
    };
    return all;
}

} // namespace

TEST_F(UndoOracle, FixturesWithReferencesCDataCommentsLineEndsAndEncodings)
{
    for (const Fixture& fixture : fixtures()) {
        const std::string path = dir.file(std::string(fixture.name) + ".xml");
        xmltest::writeFile(path, fixture.bytes);
        for (unsigned seed = 1; seed <= 25; ++seed)
            check(path, seed, 12);
    }
}

TEST_F(UndoOracle, EachUndoGivesBackTheBytesBeforeItsStep)
{
    for (const Fixture& fixture : fixtures()) {
        const std::string path = dir.file(std::string(fixture.name) + ".xml");
        xmltest::writeFile(path, fixture.bytes);
        for (unsigned seed = 1; seed <= 15; ++seed) {
            checkEachStep(path, seed, 12);
            if (HasFatalFailure())
                return;
        }
    }
}

TEST_F(UndoOracle, W3CConformanceFiles)
{
    std::ifstream manifest(std::string(XMLCONF_DIR) + "/MANIFEST.tsv");
    ASSERT_TRUE(manifest) << "no manifest";
    std::string line;
    std::getline(manifest, line);
    int row = 0;
    int checked = 0;
    while (std::getline(manifest, line)) {
        std::istringstream fields(line);
        std::string path, type;
        std::getline(fields, path, '\t');
        std::getline(fields, type, '\t');
        // Well-formed files, every fifth one: a few seconds in all.
        if ((type != "valid" && type != "invalid") || row++ % 5 != 0)
            continue;
        const std::string full = std::string(XMLCONF_DIR) + "/" + path;
        XMLDocument probe = XMLDocument::Create();
        try {
            probe.LoadFile(full);
            probe.SaveFile(dir.file("probe.xml"));
        } catch (const XMLError&) {
            continue; // refused by the document (an encoding it does not take, say)
        }
        check(full, static_cast<unsigned>(row), 10);
        ++checked;
        if (HasFatalFailure())
            return;
    }
    EXPECT_GT(checked, 50);
}

namespace {

long long residentBytes()
{
    long long pages = 0, resident = 0;
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f)
        return -1;
    const int n = std::fscanf(f, "%lld %lld", &pages, &resident);
    std::fclose(f);
    return n == 2 ? resident * 4096 : -1;
}

} // namespace

// Each pause makes a step of its own; a step keeps the bytes a keystroke replaced, not the text.
TEST(UndoHistory, KeystrokesInALongTextKeepAFewBytesEach)
{
    xmltest::TempDir dir;
    const std::string path = dir.file("long.xml");
    const std::string loaded = "<r><t>" + std::string(2 << 20, 'x') + "</t></r>";
    xmltest::writeFile(path, loaded);
    XMLDocument doc = XMLDocument::Create();
    doc.LoadFile(path);
    const XMLKey key = KeyFromText(doc.Children().Item(1).TextKey(0));
    std::string text = doc.GetText(key);
    text.reserve(text.size() + 4096);
    // The first keystroke copies the text (it was the file's bytes); the next ones change it
    // in place.
    for (const char* typed : {"a", "b"}) {
        text.insert(text.size() / 2, typed);
        doc.SetText(key, text);
        doc.EndTyping();
    }

    const long long before = residentBytes();
    // Characters typed and deleted in turn at places far apart: the text keeps its length, so
    // that nothing but the history can grow.
    for (int i = 0; i < 1000; ++i) {
        const std::size_t at = text.size() / (2 + i % 5) + std::size_t(i % 7);
        if (i % 2)
            text.erase(at, 1);
        else
            text.insert(at, 1, 'c');
        doc.SetText(key, text);
        doc.EndTyping();
    }
    const long long grown = residentBytes() - before;
    // A copy of the text per keystroke would be 2 GB. Under AddressSanitizer every allocation
    // carries redzones and shadow memory, a few kilobytes a step here.
    const long long most = memorylimit::kUsable ? 1 << 20 : 4 << 20;
    EXPECT_LT(grown, most) << "history of 1,000 keystrokes in a 2 MB text";
    EXPECT_EQ(doc.UndoName(), "Typing");

    int steps = 0;
    while (doc.CanUndo()) {
        doc.Undo();
        ++steps;
    }
    EXPECT_EQ(steps, 1002);
    doc.SaveFile(dir.file("saved.xml"));
    EXPECT_EQ(xmltest::readFile(dir.file("saved.xml")), loaded);
    while (doc.CanRedo())
        doc.Redo();
    EXPECT_EQ(doc.GetText(key), text);
}

// Typing in steps of its own around references: a keystroke that leaves no reference keeps the
// record of the pieces, the text being the keystroke's range. Redone after the earlier steps
// moved the text to another slot, that step must find the text where it is now, not in the
// slot it was typed into, which the steps undone and redone since have written over.
TEST(UndoHistory, RedoOfTypingFindsTheTextWhereEarlierStepsMovedIt)
{
    xmltest::TempDir dir;
    const std::string path = dir.file("refs.xml");
    const std::string loaded = "<r><t>ab</t><s>&#x1F600;&#x1F601;</s></r>";
    xmltest::writeFile(path, loaded);
    XMLDocument doc = XMLDocument::Create();
    doc.LoadFile(path);
    const XMLKey t = KeyFromText(doc.Children().Item(1).TextKey(0));
    const XMLKey s = KeyFromText(doc.Children().Item(2).TextKey(0));
    // Characters typed after the references, then two keystrokes into another text (undone
    // and redone, its range is copied after the arena's end).
    doc.SetText(s, std::string("\xF0\x9F\x98\x80\xF0\x9F\x98\x81xy"));
    doc.EndTyping();
    doc.SetText(t, std::string("abc"));
    doc.SetText(t, std::string("abcd"));
    doc.EndTyping();
    // The first reference replaced, then a character typed at the end (one step); then the
    // second reference replaced, away from the last keystroke (another step): no reference is
    // left.
    doc.SetText(s, std::string("?\xF0\x9F\x98\x81xy"));
    doc.SetText(s, std::string("?\xF0\x9F\x98\x81xy\xC3\xA9"));
    doc.SetText(s, std::string("?]]>xy\xC3\xA9"));
    doc.SetText(s, std::string("?]\n\xE2\x82\xAC>xy\xC3\xA9"));
    const std::string edited = doc.GetText(s);
    doc.SaveFile(dir.file("edited.xml"));
    const std::string editedBytes = xmltest::readFile(dir.file("edited.xml"));

    int steps = 0;
    while (doc.CanUndo()) {
        doc.Undo();
        ++steps;
    }
    EXPECT_EQ(steps, 4);
    doc.SaveFile(dir.file("undone.xml"));
    EXPECT_EQ(xmltest::readFile(dir.file("undone.xml")), loaded);
    while (doc.CanRedo())
        doc.Redo();
    EXPECT_EQ(doc.GetText(s), edited);
    EXPECT_EQ(doc.GetText(t), "abcd");
    doc.SaveFile(dir.file("redone.xml"));
    EXPECT_EQ(xmltest::readFile(dir.file("redone.xml")), editedBytes);
}

// Names, grouping, what a step shows, the saved state, and the history a load starts.
TEST(UndoHistory, StepsNamesAndTheSavedState)
{
    xmltest::TempDir dir;
    const std::string path = dir.file("doc.xml");
    xmltest::writeFile(path, "<r a=\"1\">t<c>u</c>v</r>");
    XMLDocument doc = XMLDocument::Create();
    doc.LoadFile(path);
    EXPECT_FALSE(doc.CanUndo());
    EXPECT_TRUE(doc.AtSavedState());
    XMLDocument c = doc.Children().Item(1);
    const XMLKey cKey = KeyFromText(c.Key());
    const XMLKey t = KeyFromText(doc.TextKey(0));

    c.SetName("d");
    doc.SetPropertyValue(1, "2");
    doc.SetPropertyValue(1, "23"); // one step with the keystroke before
    doc.Properties().Add("b", "x");
    doc.Properties().Remove(1);
    doc.SetText(t, "t1");
    doc.SetText(t, "t12");
    doc.BeginStep("Drop");
    doc.BeginStep("inner");
    doc.SetText(t, "t123");
    doc.EndStep();
    doc.SetPropertyValue(1, "y");
    doc.EndStep();
    doc.BeginStep("Nothing"); // no edit: no step
    doc.EndStep();
    doc.RemoveNode(c);

    struct Expected
    {
        const char* name;
        XMLKey element;
        int attribute;
        XMLKey text;
    };
    const Expected undos[] = {
        {"Cut Node", cKey, 0, 0},
        {"Drop", 0, 0, t},
        {"Typing", 0, 0, t},
        {"Remove Attribute", KeyFromText(doc.Key()), 1, 0},
        {"Add Attribute", KeyFromText(doc.Key()), 0, 0},
        {"Edit Value", KeyFromText(doc.Key()), 1, 0},
        {"Rename", cKey, 0, 0},
    };
    for (const Expected& e : undos) {
        EXPECT_EQ(doc.UndoName(), e.name);
        const XMLStep shown = doc.Undo();
        EXPECT_EQ(shown.Name, e.name);
        EXPECT_EQ(shown.Element, e.element) << e.name;
        EXPECT_EQ(shown.Attribute, e.attribute) << e.name;
        EXPECT_EQ(shown.Text, e.text) << e.name;
    }
    EXPECT_FALSE(doc.CanUndo());
    EXPECT_TRUE(doc.AtSavedState());
    EXPECT_EQ(xmltest::content(doc),
              std::vector<std::string>({"element r", "attribute a=1", "text t", "element c",
                                        "text u", "end", "text v", "end"}));

    EXPECT_EQ(doc.RedoName(), "Rename");
    doc.Redo();
    doc.SaveFile(dir.file("saved.xml"));
    EXPECT_TRUE(doc.AtSavedState());
    doc.Redo();
    EXPECT_FALSE(doc.AtSavedState());
    doc.Undo();
    EXPECT_TRUE(doc.AtSavedState());
    // A new edit drops what could be redone.
    doc.SetText(t, "new");
    EXPECT_FALSE(doc.CanRedo());
    doc.Undo();
    EXPECT_TRUE(doc.AtSavedState());
    EXPECT_EQ(doc.RedoName(), "Typing");

    doc.LoadFile(path);
    EXPECT_FALSE(doc.CanUndo());
    EXPECT_FALSE(doc.CanRedo());
    EXPECT_TRUE(doc.AtSavedState());
    EXPECT_THROW(doc.EndStep(), XMLError);
}

// Replace All is one step, "Replace All", whatever it changed: names, values and texts, their
// references kept around the matches. Undone, the save is the loaded file; redone, the replaced
// one. Replace is one step too.
TEST(UndoHistory, ReplaceAllIsOneStepAndUndoGivesBackTheLoadedBytes)
{
    xmltest::TempDir dir;
    const std::string path = dir.file("doc.xml");
    const std::string loaded
        = "<?xml version=\"1.0\"?>\n<!DOCTYPE r [<!ENTITY e \"cat&#233;\">]>\n"
          "<r cat=\"a cat &amp; &#233; cat\"><cat>one cat &e; <![CDATA[cat<]]> cat\r\n"
          "cat<!--cat--></cat>\n<b>no</b></r>\n";
    xmltest::writeFile(path, loaded);
    XMLDocument doc = XMLDocument::Create();
    doc.LoadFile(path);
    const XMLKey text = KeyFromText(doc.Children().Item(1).TextKey(0));
    // Typing before it is a step of its own.
    doc.SetText(text, doc.GetText(text) + "!");
    doc.SetText(text, doc.GetText(text) + "?");

    XMLSearch search(doc, "cat", {});
    const std::uint64_t matches = search.CountAll();
    const XMLSearch::ReplaceAllResult result = search.ReplaceAll("dog");
    EXPECT_EQ(result.replaced, matches);
    EXPECT_EQ(result.refused, 0u);
    EXPECT_EQ(doc.UndoName(), "Replace All");
    const std::string replacedPath = dir.file("replaced.xml");
    doc.SaveFile(replacedPath);
    const std::string replaced = xmltest::readFile(replacedPath);
    for (const char* kept : {"<r dog=\"a dog &amp; &#233; dog\">", "<dog>one dog ",
                             "<![CDATA[dog<]]> dog\r\ndog", "<!--cat-->", "</dog>\n<b>no</b>"})
        EXPECT_NE(replaced.find(kept), std::string::npos) << kept << " in " << replaced;

    EXPECT_EQ(doc.Undo().Name, "Replace All");
    EXPECT_EQ(doc.UndoName(), "Typing");
    doc.Undo();
    EXPECT_FALSE(doc.CanUndo());
    doc.SaveFile(dir.file("undone.xml"));
    EXPECT_EQ(xmltest::readFile(dir.file("undone.xml")), loaded);
    EXPECT_EQ(doc.Children().Item(1).Name(), "cat");

    doc.Redo();
    EXPECT_EQ(doc.Redo().Name, "Replace All");
    EXPECT_FALSE(doc.CanRedo());
    doc.SaveFile(dir.file("redone.xml"));
    EXPECT_EQ(xmltest::readFile(dir.file("redone.xml")), replaced);

    // One match: one step named "Replace"; a refused one makes none.
    XMLSearchOptions names;
    names.attributeNames = names.attributeValues = names.texts = false;
    XMLSearch name(doc, "dog", names);
    const std::optional<XMLMatch> element = name.FindNext(std::nullopt, true, true);
    ASSERT_TRUE(element);
    EXPECT_EQ(name.Replace(*element, "1"), "the element name \"1\" is not a valid XML name.");
    EXPECT_EQ(doc.UndoName(), "Replace All");
    XMLSearchOptions values;
    values.elementNames = values.attributeNames = values.texts = false;
    XMLSearch value(doc, "dog", values);
    const std::optional<XMLMatch> inValue = value.FindNext(std::nullopt, true, true);
    ASSERT_TRUE(inValue);
    EXPECT_EQ(value.Replace(*inValue, "cow"), "");
    EXPECT_EQ(doc.UndoName(), "Replace");
    doc.Undo();
    doc.SaveFile(dir.file("back.xml"));
    EXPECT_EQ(xmltest::readFile(dir.file("back.xml")), replaced);
}

// An element taken out and put back by the history is offered whole to a listener that kept it
// (NodeRestored), so that it needs no event per node; the segment after it follows as usual.
// Once no step can put it back, the listener is told to let it go (NodeReleased).
TEST(UndoHistory, ElementsComeBackWholeAndAreReleasedWithTheirStep)
{
    xmltest::TempDir dir;
    const std::string path = dir.file("doc.xml");
    xmltest::writeFile(path, "<r>t<a>u<b>v<c/>w</b>x</a>y<d/>z</r>");
    const std::string part = dir.file("part.xml");
    xmltest::writeFile(part, "<p>1<q/>2</p>");
    XMLDocument doc = XMLDocument::Create();
    Mirror tree;
    tree.keepRemoved = true;
    doc.SetListener(&tree);
    doc.LoadFile(path);
    const auto matches = [&] {
        return tree.failure.empty() && labelled(tree, doc) == Mirror::fromDocument(doc);
    };

    XMLDocument b = doc.Children().Item(1).Children().Item(1);
    const XMLKey bKey = KeyFromText(b.Key());
    doc.RemoveNode(b);
    XMLDocument a = doc.Children().Item(1);
    const XMLKey aKey = KeyFromText(a.Key());
    doc.RemoveNode(a);
    EXPECT_EQ(tree.kept.size(), 2u);
    doc.Undo(); // a, without b
    EXPECT_EQ(tree.restored, 1);
    EXPECT_TRUE(matches());
    doc.Undo(); // b, inside a
    EXPECT_EQ(tree.restored, 2);
    EXPECT_TRUE(tree.kept.empty());
    EXPECT_TRUE(matches());
    doc.Redo();
    doc.Redo();
    EXPECT_EQ(tree.kept.size(), 2u);
    EXPECT_FALSE(tree.nodes.count(aKey) || tree.nodes.count(bKey));
    EXPECT_TRUE(matches());

    // Several elements in one step: each comes back whole, in the order they went in.
    doc.Undo();
    doc.Undo();
    const XMLKey y = KeyFromText(doc.TextKey(1));
    doc.BeginStep("Drop");
    doc.ImportFile(part, y);
    doc.ImportFile(part, y);
    doc.EndStep();
    ASSERT_TRUE(matches());
    doc.Undo();
    EXPECT_EQ(tree.kept.size(), 2u);
    doc.Redo();
    EXPECT_EQ(tree.restored, 6);
    EXPECT_TRUE(tree.kept.empty());
    EXPECT_TRUE(matches());

    // Undone, then a new edit: the imported elements can never come back.
    doc.Undo();
    EXPECT_EQ(tree.kept.size(), 2u);
    doc.Children().Item(1).SetName("e");
    EXPECT_TRUE(tree.kept.empty());
    EXPECT_TRUE(tree.failure.empty()) << tree.failure;

    // A listener that kept nothing gets every node again, as from a load.
    XMLDocument d = doc.Children().Item(2);
    doc.RemoveNode(d);
    tree.kept.clear();
    doc.Undo();
    EXPECT_TRUE(matches());
}

// The document component's operations, events and structural rules.

#include "DocumentState.h"
#include "LargeDocuments.h"
#include "LoadEvents.h"
#include "XMLDocument.h"
#include "XmlTestSupport.h"

#include <expat.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <functional>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tuple>
#include <unistd.h>

using namespace xmltest;

namespace {

// Fixture shared by every Doc test: each test gets its own temporary folder, an event log and a
// document made by Create, since a default-constructed XMLDocument holds no document and throws on
// use (see 319). The helpers write inputs, load with the log attached, save and read back, and
// turn a failed load into its message.
class Doc : public ::testing::Test
{
protected:
    TempDir dir;
    EventLog log;
    XMLDocument doc = XMLDocument::Create();

    // Writes content to a file in the temporary folder and returns its path; with the default name
    // every call rewrites the same "in.xml", which is the name FileName is compared with at 249.
    std::string file(const std::string& content, const std::string& name = "in.xml")
    {
        const std::string path = dir.file(name);
        writeFile(path, content);
        return path;
    }
    void load(const std::string& content)
    {
        // The listener is attached before every load so the load's events reach log; log is never
        // cleared here, so tests that check only later events clear it themselves first.
        doc.SetListener(&log);
        doc.LoadFile(file(content));
    }
    std::string saved()
    {
        // Always saves to "out.xml" in the temporary folder, so later steps can reload that path
        // to check what was written.
        const std::string out = dir.file("out.xml");
        doc.SaveFile(out);
        return readFile(out);
    }
    // Returns "(loaded)" when no error is raised, so a test that expects a message fails with a
    // readable difference rather than matching an empty string.
    std::string loadError(const std::string& path)
    {
        try {
            doc.LoadFile(path);
        } catch (const XMLError& error) {
            return error.what();
        }
        return "(loaded)";
    }
};

// Keys are handed out in document order, each element before its segments: r=1, its first segment
// 2, a=3, a's only segment 4, the segment holding "t" 5, b=6, 7, c=8, 9, b's last segment 10, r's
// last segment 11. Each event names its parent's key first, the root with an empty parent, and a
// text event carries a fixed label instead of its text.
TEST_F(Doc, LoadRaisesEventsParentFirstInRebuildOrder)
{
    load("<r><a/>t<b><c/></b></r>");
    const std::vector<std::string> expected = {
        "node  4 1 r",       "text 1 4 2 abc...",  "node 1 4 3 a",       "text 3 4 4 abc...",
        "text 1 4 5 abc...", "node 1 4 6 b",       "text 6 4 7 abc...",  "node 6 4 8 c",
        "text 8 4 9 abc...", "text 6 4 10 abc...", "text 1 4 11 abc...",
    };
    EXPECT_EQ(log.lines, expected);
    // Key gives the root's key as a decimal string, while GetText takes the number; tests convert
    // with KeyFromText.
    EXPECT_EQ(doc.Key(), "1");
    EXPECT_EQ(doc.GetText(5), "t");
    // Children counts only elements (a and b), and Item is 1-based, so Item(2) is b.
    EXPECT_EQ(doc.Children().Count(), 2);
    EXPECT_EQ(doc.Children().Item(2).Children().Item(1).Name(), "c");
    EXPECT_EQ(doc.Children().Item(2).Children().Item(1).Parent().Name(), "b");
    // The root's Parent is an empty handle, which converts to false.
    EXPECT_FALSE(doc.Parent());
    EXPECT_EQ(doc.FileName(), dir.file("in.xml"));
}

// Checks the segment rule on every element: children alternate segment, element, segment, so
// elements sit at odd indices and segments outnumber elements by one.
TEST_F(Doc, EveryElementHasOneMoreSegmentThanChildren)
{
    load("<r> <a>x<b/>y<c/></a><d/> </r>");
    // Mirror::fromDocument walks the loaded document into a map from key to node, each with its
    // children in order.
    Mirror walked = Mirror::fromDocument(doc);
    for (const auto& [key, node] : walked.nodes) {
        if (!node.element)
            continue;
        int elements = 0, texts = 0;
        // The conditional picks which counter to increment, counting elements and segments among
        // the children.
        for (XMLKey c : node.children)
            (walked.nodes[c].element ? elements : texts)++;
        EXPECT_EQ(texts, elements + 1) << node.name;
        for (std::size_t i = 0; i < node.children.size(); ++i)
            EXPECT_EQ(walked.nodes[node.children[i]].element, i % 2 == 1) << node.name;
    }
    // Five elements (r, a, b, c, d); r and a have two element children, so three segments each,
    // and b, c, d one each: 3 + 3 + 3 = 9 segments.
    EXPECT_EQ(walked.nodes.size(), 5u + 9u);
}

// One segment spans everything between r's tags because r has no child element: the character
// reference gives "A", the entity gives "entity", the CDATA content is taken as is, and the
// comment and processing instruction add nothing.
TEST_F(Doc, TextIsCharacterDataWithReferencesExpanded)
{
    load("<!DOCTYPE r [<!ENTITY e 'entity'>]><r>a &amp; &#x41;&e;<![CDATA[<x>]]><!--c--><?p "
         "d?>z</r>");
    EXPECT_EQ(doc.GetText(KeyFromText(doc.TextKey(0))), "a & Aentity<x>z");
}

// Text is kept as a place in the file while it reads as the file's bytes; where it stops doing
// so (a reference, a line end, markup, a CDATA section), what came before must still be there.
TEST_F(Doc, TextThatStopsMatchingItsBytesKeepsItsBeginning)
{
    // Each case pairs a file with the text its first segment must read.
    struct Case
    {
        std::string xml;
        std::string text;
    };
    // For instance "a&amp;amp;" reads "a&amp;": the reference gives "&" and the rest is plain
    // characters; a CDATA section whose content is "<![CDATA[" reads as those characters, and CR
    // LF reads as one line feed.
    const Case cases[] = {
        {"<r>ab&amp;cd</r>", "ab&cd"},
        {"<r>a&amp;amp;</r>", "a&amp;"},
        {"<r>one\r\ntwo</r>", "one\ntwo"},
        {"<r>ab<!--c-->cd</r>", "abcd"},
        {"<r>ab<?p x?>cd</r>", "abcd"},
        {"<r>ab<![CDATA[<![CDATA[]]>cd</r>", "ab<![CDATA[cd"},
        {"<r><![CDATA[<![CDATA[]]></r>", "<![CDATA["},
        {"<!DOCTYPE r [<!ENTITY e 'b'>]><r>ab&e;b</r>", "abbb"},
        {"<r>plain</r>", "plain"},
    };
    // Each case is read, saved unchanged, then set to "x" and back to its own text; the second
    // save must again give the original bytes, so taking an edit back restores the loaded markup.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xml);
        load(c.xml);
        const XMLKey t = KeyFromText(doc.TextKey(0));
        EXPECT_EQ(doc.GetText(t), c.text);
        EXPECT_EQ(saved(), c.xml);
        doc.SetText(t, "x");
        doc.SetText(t, c.text);
        EXPECT_EQ(saved(), c.xml);
    }
}

// After this load r=1, its segments are 2 and 5, a=3 and a's segment 4; a key of the wrong kind or
// an unknown key gives an empty handle from GetNode but an exception from text and child access.
TEST_F(Doc, UnknownKeysAreNothingOrErrors)
{
    load("<r><a/></r>");
    EXPECT_FALSE(doc.GetNode(2));   // a segment key
    EXPECT_FALSE(doc.GetNode(999)); // unknown
    EXPECT_TRUE(doc.GetNode(3));
    EXPECT_THROW(doc.GetText(3), XMLError);
    EXPECT_THROW(doc.SetText(999, "x"), XMLError);
    // TextKey takes a segment index; r has indices 0 and 1 only.
    EXPECT_THROW(doc.TextKey(2), XMLError);
    EXPECT_THROW(doc.Children().Item(2), XMLError);
    // r has no attributes, so Item(1), the first in the 1-based list, does not exist.
    EXPECT_THROW(doc.Properties().Item(1), XMLError);
    EXPECT_THROW(XMLDocument().Name(), XMLError);
}

// A document built by hand: NewKey hands out keys, SetKey gives the root one of them, AddText
// gives it a segment, and none of these raise events.
TEST_F(Doc, NewDocumentHasNoEventsAndSavesAsUtf8WithDeclaration)
{
    doc.SetListener(&log);
    doc.SetName("XML Node");
    const XMLKey root = doc.NewKey();
    doc.SetKey(std::to_string(root));
    const XMLKey text = doc.NewKey();
    EXPECT_NE(root, text);
    doc.AddText(0, text);
    EXPECT_TRUE(log.lines.empty());
    EXPECT_EQ(doc.Key(), std::to_string(root));
    EXPECT_EQ(doc.TextKey(0), std::to_string(text));
    EXPECT_EQ(doc.FileName(), "");

    // "XML Node" is no XML name: nothing is written.
    const std::string out = dir.file("new.xml");
    // The failed save leaves no file behind, shown on the next line.
    EXPECT_THROW(doc.SaveFile(out), XMLError);
    EXPECT_FALSE(std::filesystem::exists(out));

    doc.SetName("root");
    // The text holds an é in UTF-8 and characters that need escaping; the save writes a
    // declaration naming UTF-8, escapes &, < and >, and ends the file with a line feed.
    doc.SetText(text, "caf\xC3\xA9 & <tea>");
    doc.SaveFile(out);
    EXPECT_EQ(
        readFile(out),
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root>caf\xC3\xA9 &amp; &lt;tea&gt;</root>\n");
    // A successful save records the path as the document's file name.
    EXPECT_EQ(doc.FileName(), out);
    EXPECT_THROW(doc.SetKey("77"), XMLError);
}

// A new document with no name or root key has nothing to save; the second call also has no path to
// fall back on, since no file was loaded or saved.
TEST_F(Doc, EmptyNewDocumentCannotBeSaved)
{
    EXPECT_THROW(doc.SaveFile(dir.file("x.xml")), XMLError);
    EXPECT_THROW(doc.SaveFile(), XMLError); // no file name
}

// SetKey takes only a decimal string of a key already handed out by NewKey and not in use; AddText
// follows the same rule.
TEST_F(Doc, SetKeyAndAddTextTakeOnlyFreeKeys)
{
    const XMLKey k = doc.NewKey();
    EXPECT_THROW(doc.SetKey("k1"), XMLError);
    EXPECT_THROW(doc.SetKey(std::to_string(k + 5)), XMLError); // never handed out
    doc.SetKey(std::to_string(k));
    EXPECT_THROW(doc.AddText(0, k), XMLError); // in use by the root
    // Refused while the root has no segment at index 0, since the AddText before it failed.
    EXPECT_THROW(doc.AddText(1, doc.NewKey()), XMLError);
}

// An element's key is the one before its first segment's; a key left unused before the root's
// first segment of a new document is still no element.
TEST_F(Doc, UnusedKeyBeforeTheRootsTextIsNoNode)
{
    // Keys here are root R, unused R+1, text R+2: the segment's key is R+2, so the key just before
    // it belongs to no element.
    doc.SetKey(std::to_string(doc.NewKey()));
    const XMLKey unused = doc.NewKey();
    const XMLKey text = doc.NewKey();
    doc.AddText(0, text);
    EXPECT_FALSE(doc.GetNode(unused));
    EXPECT_THROW(doc.GetText(unused), XMLError);
    EXPECT_EQ(doc.TextKey(0), std::to_string(text));
}

// SetText turns CR LF and lone CR into line feeds, as a parser would; it returns false when the
// text needed no such change and true when it did. Both calls raise "changed 2", 2 being r's only
// segment.
TEST_F(Doc, SetTextStoresParserLineEndsAndSaysWhenToReload)
{
    load("<r>old</r>");
    const XMLKey t = KeyFromText(doc.TextKey(0));
    log.lines.clear();
    EXPECT_FALSE(doc.SetText(t, "a\nb"));
    EXPECT_TRUE(doc.SetText(t, "a\r\nb\rc"));
    EXPECT_EQ(doc.GetText(t), "a\nb\nc");
    EXPECT_EQ(log.lines, (std::vector<std::string>{"changed 2", "changed 2"}));
}

// An edit taken back (the loaded text, value or name given again) writes the loaded bytes:
// references, comments and CDATA sections as they were.
TEST_F(Doc, EditTakenBackWritesTheLoadedBytes)
{
    // Each case loads a file, makes an edit and gives the loaded value back, then expects the
    // saved file to equal the input byte for byte.
    struct Case
    {
        const char* name;
        std::string xml;
        std::function<void(XMLDocument&)> editAndBack;
    };
    // The first segment of the root's first child element, looked up again on each call since
    // handles are fetched fresh.
    const auto textOf = [](XMLDocument& d) { return KeyFromText(d.Children().Item(1).TextKey(0)); };
    // In the comment-and-CDATA case the segment reads "ab<\n": the comment adds nothing, the CDATA
    // gives "<" and the reference gives the line feed. In the line-ends case "a\r\nb" becomes
    // "a\nb" under SetText's normalising, matching the loaded text.
    const Case cases[] = {
        {"character references", "<r><t>&#169;&#65;&lt;</t></r>",
         [&](XMLDocument& d) {
             d.SetText(textOf(d), "x");
             d.SetText(textOf(d), "\u00A9A<");
         }},
        {"comment and CDATA", "<r><t>a<!--c-->b<![CDATA[<]]>&#10;</t></r>",
         [&](XMLDocument& d) {
             d.SetText(textOf(d), "ab<\nmore");
             d.SetText(textOf(d), "ab<\n");
         }},
        {"line ends", "<r>\r\n<t>a\r\nb</t>\r\n</r>",
         [&](XMLDocument& d) {
             d.SetText(textOf(d), "a\nb\nc");
             d.SetText(textOf(d), "a\r\nb");
         }},
        {"attribute value", "<r><t a = '&#169;' b=\"&quot;\"/></r>",
         [&](XMLDocument& d) {
             XMLDocument t = d.Children().Item(1);
             t.SetPropertyValue(1, "z");
             t.SetPropertyValue(2, "y");
             t.SetPropertyValue(1, "\u00A9");
             t.SetPropertyValue(2, "\"");
         }},
        {"element name", "<r><t a='1'></t ></r>",
         [&](XMLDocument& d) {
             XMLDocument t = d.Children().Item(1);
             t.SetName("u");
             t.SetName("t");
         }},
    };
    // The same fixture document is reused; load replaces its content with each case's file.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        load(c.xml);
        c.editAndBack(doc);
        EXPECT_EQ(saved(), c.xml);
    }
}

// After the items around a segment were merged, its text is written from what it holds.
TEST_F(Doc, EditTakenBackAfterAMergeKeepsTheMergedText)
{
    // Segment 0 reads "A" from "&#65;"; after "Az" and the removal of a, the two segments merge
    // into "AzB".
    load("<r>&#65;<a/>&#66;</r>");
    const XMLKey first = KeyFromText(doc.TextKey(0));
    doc.SetText(first, "Az");
    XMLDocument a = doc.Children().Item(1);
    doc.RemoveNode(a);
    ASSERT_EQ(doc.GetText(first), "AzB");
    // "A" equals the segment's loaded text, but the segment now also covers what followed a; the
    // reload must read only "A", so the merged segment is written from its own text.
    doc.SetText(first, "A");
    const std::string out = saved();
    XMLDocument again = XMLDocument::Create();
    again.LoadFile(dir.file("out.xml"));
    EXPECT_EQ(again.GetText(KeyFromText(again.TextKey(0))), "A") << out;
}

// Segments whose text records are made by edits after the load, before and after those the load
// made, again after an edit was taken back, and next to an import's, keep every text through a
// merge, a save and a reload.
TEST_F(Doc, TextsEditedOutOfLoadOrderSurviveSaveAndReload)
{
    // Root segments: 0 "a", 1 "b", 2 the empty one between y and z, 3 "d".
    load("<r>a<x>&amp;1</x>b<y>&lt;2</y><z/>d</r>");
    const auto text = [&](XMLDocument& e, int i) { return KeyFromText(e.TextKey(i)); };
    doc.SetText(text(doc, 3), "D"); // after the last segment with a record from the load
    doc.SetText(text(doc, 0), "A"); // before it
    doc.SetText(text(doc, 1), "B");
    doc.SetText(text(doc, 1), "b"); // taken back
    doc.SetText(text(doc, 1), "B2");
    // The import goes after segment 2, so p becomes the root's third child and z its fourth.
    doc.ImportFile(file("<p>&#65;</p>", "part.xml"), text(doc, 2));
    XMLDocument x = doc.Children().Item(1);
    XMLDocument p = doc.Children().Item(3);
    // "&X" is written escaped, as "&amp;X", in the expected file below.
    doc.SetText(text(x, 0), "&X");
    doc.SetText(text(p, 0), "P");
    XMLDocument z = doc.Children().Item(4);
    doc.RemoveNode(z); // the empty segment after p takes over "D"

    const std::vector<std::string> expected = {
        "element r", "text A", "element x", "text &X", "end", "text B2", "element y", "text <2",
        "end",       "text ",  "element p", "text P",  "end", "text D",  "end"};
    // content lists the document's items in order; the reload must give the same list, so every
    // edited text reached the file.
    EXPECT_EQ(content(doc), expected);
    EXPECT_EQ(saved(), "<r>A<x>&amp;X</x>B2<y>&lt;2</y><p>P</p>D</r>");
    XMLDocument again = XMLDocument::Create();
    again.LoadFile(dir.file("out.xml"));
    EXPECT_EQ(content(again), expected);
}

// Keys: r=1, segment 2 "one" plus the comment, a=3, 4, b=5, 6, a's last segment 7, segment 8
// "two". Removing a drops its subtree and segment 8, whose text joins segment 2.
TEST_F(Doc, RemoveNodeMergesSegmentsAndRaisesEventsInOrder)
{
    load("<r>one<!--c--><a><b/></a>two</r>");
    XMLDocument a = doc.Children().Item(1);
    log.lines.clear();
    doc.RemoveNode(a);
    // The handle used for the removal becomes empty.
    EXPECT_FALSE(a);
    EXPECT_EQ(log.lines, (std::vector<std::string>{"removed 3", "textremoved 8", "changed 2"}));
    EXPECT_EQ(doc.GetText(2), "onetwo");
    EXPECT_EQ(doc.Children().Count(), 0);
    EXPECT_FALSE(doc.GetNode(5));
    EXPECT_THROW(doc.GetText(8), XMLError);
    // The comment in segment 2 is kept; only the removed element's bytes are gone.
    EXPECT_EQ(saved(), "<r>one<!--c-->two</r>");
}

TEST_F(Doc, RemoveNodeWithoutTextAfterRaisesNoTextChanged)
{
    // Keys: r=1, segment 2 "x", a=3, 4, segment 5 "". Segment 5 is empty, so joining it leaves
    // segment 2's text as it was and no "changed" is raised.
    load("<r>x<a/></r>");
    XMLDocument a = doc.Children().Item(1);
    log.lines.clear();
    doc.RemoveNode(a);
    EXPECT_EQ(log.lines, (std::vector<std::string>{"removed 3", "textremoved 5"}));
}

// Handles to a removed element, its copies and its descendants throw instead of reaching freed
// items; the root cannot be removed, and a new load makes every older handle throw.
TEST_F(Doc, RemovedAndReplacedHandlesRaiseInsteadOfCrashing)
{
    load("<r><a><b/></a></r>");
    XMLDocument a = doc.Children().Item(1);
    XMLDocument b = a.Children().Item(1);
    XMLDocument copy = a;
    doc.RemoveNode(a);
    EXPECT_THROW(copy.Name(), XMLError);
    EXPECT_THROW(b.Children(), XMLError);
    EXPECT_THROW(doc.RemoveNode(copy), XMLError);

    XMLDocument root = doc;
    EXPECT_THROW(doc.RemoveNode(root), XMLError);
    EXPECT_TRUE(root);
    EXPECT_EQ(doc.Name(), "r");

    XMLDocument old = doc.GetNode(1);
    doc.LoadFile(file("<s/>", "other.xml"));
    EXPECT_THROW(old.Name(), XMLError);
    EXPECT_EQ(doc.Name(), "s");
}

TEST_F(Doc, KeysAreNeverReusedByOneDocument)
{
    load("<r><a/></r>");
    // A key handed out before a second load stays used: the new root's key lies above it.
    const XMLKey before = doc.NewKey();
    doc.LoadFile(file("<r/>", "second.xml"));
    EXPECT_GT(KeyFromText(doc.Key()), before);
}

TEST_F(Doc, ImportAfterSegmentInsertsElementAndExtraSegment)
{
    // Keys: r=1, segment 2 "a", x=3, 4, segment 5 "b".
    load("<r>a<x/>b</r>");
    const std::string part = file("<?xml version='1.0'?>\n<!--dropped--><p k='v'>in<q/></p>\n",
                                  "part.xml");
    log.lines.clear();
    // p gets key 6, its segments 7, 9 and 10 around q=8, and a new root segment 11 follows p, so
    // the root's segments become 2, 11, 5. The part's declaration, comment and trailing line feed
    // are not copied.
    doc.ImportFile(part, 2); // after segment 0
    EXPECT_EQ(log.lines, (std::vector<std::string>{"node 2 2 6 p", "text 6 4 7 abc...",
                                                   "node 6 4 8 q", "text 8 4 9 abc...",
                                                   "text 6 4 10 abc...", "text 6 2 11 abc..."}));
    EXPECT_EQ(doc.Children().Item(1).Name(), "p");
    EXPECT_EQ(doc.TextKey(1), "11");
    EXPECT_EQ(doc.TextKey(2), "5");
    EXPECT_EQ(saved(), "<r>a<p k='v'>in<q/></p><x/>b</r>");
}

// A segment's key is held as a step over the first key of its block of segments: keys handed out
// in between (NewKey, an import taken back) put the next segments' keys far above it.
TEST_F(Doc, KeysFarAboveTheirBlocksFindTheirItems)
{
    // The Mirror builds its own copy of the tree from the events, compared with a walk of the
    // document at the end.
    Mirror events;
    doc.SetListener(&events);
    doc.LoadFile(file("<r>a</r>"));
    // Keys handed out and never used, which leave a gap before the import's keys.
    for (int i = 0; i < 300; ++i)
        doc.NewKey();
    // Throws on every NodeAdded, so the first import fails at its first element; the keys it took
    // stay handed out, making a second gap.
    struct Failing : EventLog
    {
        void NodeAdded(const std::string&, int, XMLKey, const std::string&) override
        {
            throw std::runtime_error("listener failed");
        }
    } failing;
    doc.SetListener(&failing);
    const std::string part = file("<p>x<q/>y</p>", "part.xml");
    EXPECT_THROW(doc.ImportFile(part, 2), std::runtime_error);
    doc.SetListener(&events);
    doc.ImportFile(part, 2);

    const Mirror walked = Mirror::fromDocument(doc);
    EXPECT_EQ(events.failure, "");
    EXPECT_TRUE(walked == events);
    // r, its segment, p, p's two segments, q, q's segment and the new root segment after p.
    ASSERT_EQ(walked.nodes.size(), 8u);
    // Every key the walk found must lead back to its item: elements by GetNode, segments by
    // GetText.
    for (const auto& [key, node] : walked.nodes) {
        if (node.element)
            EXPECT_EQ(doc.GetNode(key).Name(), node.name) << key;
        else
            EXPECT_NO_THROW(doc.GetText(key)) << key;
    }
    EXPECT_EQ(doc.GetText(KeyFromText(doc.Children().Item(1).TextKey(1))), "y");
    EXPECT_EQ(saved(), "<r>a<p>x<q/>y</p></r>");
}

TEST_F(Doc, ImportIntoElementAppendsLastChild)
{
    // Keys: r=1, 2, x=3, x's segment 4, 5.
    load("<r><x/></r>");
    const std::string part = file("<p/>", "part.xml");
    log.lines.clear();
    // Importing into an element appends p as x's last child: p=6, its segment 7, and a new segment
    // 8 after p in x.
    doc.ImportFile(part, 3); // element x
    EXPECT_EQ(log.lines,
              (std::vector<std::string>{"node 3 4 6 p", "text 6 4 7 abc...", "text 3 4 8 abc..."}));
    EXPECT_EQ(saved(), "<r><x><p/></x></r>");
}

TEST_F(Doc, FailedImportChangesNothing)
{
    load("<r>a</r>");
    const std::string bad = file("<p><q></p>", "bad.xml");
    log.lines.clear();
    // The part is not well-formed; the next import names key 99, which does not exist. Neither
    // raises events or changes the file.
    EXPECT_THROW(doc.ImportFile(bad, 2), XMLError);
    EXPECT_THROW(doc.ImportFile(file("<p/>", "ok.xml"), 99), XMLError);
    EXPECT_TRUE(log.lines.empty());
    EXPECT_EQ(saved(), "<r>a</r>");
}

// From 255 on, an element's attribute count is kept beside its record: counts across that
// bound, reached by a load, Add, Remove or an import, read back and save whole.
TEST_F(Doc, AttributeCountsAcrossTheBoundOfTheRecord)
{
    // Builds a root holding one element e with the given number of attributes, a0='0' onward.
    const auto element = [](int attributes) {
        std::string xml = "<r><e";
        for (int i = 0; i < attributes; ++i)
            xml += " a" + std::to_string(i) + "='" + std::to_string(i) + "'";
        return xml + "/></r>";
    };
    // 254, 255 and 300 loaded attributes fall below, at and above the bound; for 255, Add makes
    // 256 and two removals leave 254 with b last.
    for (const int loaded : {254, 255, 300}) {
        SCOPED_TRACE(loaded);
        load(element(loaded));
        XMLProperties props = doc.Children().Item(1).Properties();
        EXPECT_EQ(props.Count(), loaded);
        // Items are 1-based, so Item(loaded) is the last attribute, whose value is loaded-1.
        EXPECT_EQ(props.Item(loaded).Value(), std::to_string(loaded - 1));
        props.Add("b", "x");
        EXPECT_EQ(props.Count(), loaded + 1);
        props.Remove(1);
        props.Remove(1);
        ASSERT_EQ(props.Count(), loaded - 1);
        EXPECT_EQ(props.Item(loaded - 1).Name(), "b");
        saved();

        // The saved file is imported into another document to check the count survives an import
        // as well.
        XMLDocument host = XMLDocument::Create();
        host.LoadFile(file("<h>t</h>", "host.xml"));
        host.ImportFile(dir.file("out.xml"), KeyFromText(host.TextKey(0)));
        const XMLProperties copied = host.Children().Item(1).Children().Item(1).Properties();
        ASSERT_EQ(copied.Count(), loaded - 1);
        // a0 and a1 were removed, so the first copied attribute is a2.
        EXPECT_EQ(copied.Item(1).Name(), "a2");
        EXPECT_EQ(copied.Item(loaded - 1).Value(), "x");
    }
}

TEST_F(Doc, PropertiesInDocumentOrder)
{
    // Namespace declarations are listed among the attributes, in the order they appear.
    load("<r xmlns:p='urn:p' b='2' a=\"1\" p:c='3'/>");
    XMLProperties props = doc.Properties();
    ASSERT_EQ(props.Count(), 4);
    std::vector<std::string> names;
    for (const XMLProperty& p : props)
        names.push_back(p.Name() + "=" + p.Value());
    EXPECT_EQ(names, (std::vector<std::string>{"xmlns:p=urn:p", "b=2", "a=1", "p:c=3"}));
    // Lookup is by the full name as written: "c" is not found, "p:c" is.
    EXPECT_TRUE(props.Exists("a"));
    EXPECT_FALSE(props.Exists("c"));
    EXPECT_EQ(props.Item("p:c").Value(), "3");
    EXPECT_THROW(props.Item("zz"), XMLError);
    // Adding a name that already exists is refused.
    EXPECT_THROW(props.Add("a", ""), XMLError);
    EXPECT_THROW(props.Remove(5), XMLError);
    // Indices start at 1, so 0 is refused.
    EXPECT_THROW(doc.SetPropertyValue(0, "x"), XMLError);
}

// Each edit changes only the bytes of what was edited.
struct EditCase
{
    // A case name, used as the test's name, the input file, the edit, and the exact bytes the save
    // must give.
    const char* name;
    const char* input;
    std::function<void(XMLDocument&)> edit;
    const char* expected;
};

// Runs each EditCase on the Doc fixture.
class Edits : public Doc, public ::testing::WithParamInterface<EditCase>
{};

TEST_P(Edits, ChangeOnlyTheEditedBytes)
{
    load(GetParam().input);
    GetParam().edit(doc);
    EXPECT_EQ(saved(), GetParam().expected);
}

// Unedited must give the input back byte for byte, declaration, DOCTYPE, entity reference, CDATA,
// spacing in the tag and trailing processing instruction included. In the attribute cases the new
// value takes its attribute's quote, escaping that quote, <, &, >, tab, LF and CR; an added
// attribute follows after one space in single quotes, so its apostrophe becomes &apos;.
const EditCase kEdits[] = {
    {"Unedited",
     "<?xml version='1.0'?>\n<!DOCTYPE r [\n<!ENTITY e \"E\">\n]>\n<!--c-->\n<r  a = 'x' "
     ">&e;&#65;<![CDATA[<]]><e/></r>\n<?pi?>\n",
     [](XMLDocument&) {},
     "<?xml version='1.0'?>\n<!DOCTYPE r [\n<!ENTITY e \"E\">\n]>\n<!--c-->\n<r  a = 'x' "
     ">&e;&#65;<![CDATA[<]]><e/></r>\n<?pi?>\n"},
    {"Rename", "<r><a  x='1' >t</a ></r>",
     [](XMLDocument& d) { d.Children().Item(1).SetName("b"); }, "<r><b  x='1' >t</b ></r>"},
    {"RenameEmptyTag", "<r><a x='1' /></r>",
     [](XMLDocument& d) { d.Children().Item(1).SetName("bb"); }, "<r><bb x='1' /></r>"},
    {"SetAttributeKeepsOthersAndQuote", "<r a='1'  b = \"2\"\tc='3'/>",
     [](XMLDocument& d) { d.SetPropertyValue(2, "v\"'<&>\t\n\r"); },
     "<r a='1'  b = \"v&quot;'&lt;&amp;&gt;&#9;&#10;&#13;\"\tc='3'/>"},
    {"AddAttribute", "<r a='1'/>", [](XMLDocument& d) { d.Properties().Add("n", "v'"); },
     "<r a='1' n='v&apos;'/>"},
    {"RemoveAttribute", "<r a='1' b='2' c='3'/>", [](XMLDocument& d) { d.Properties().Remove(2); },
     "<r a='1' c='3'/>"},
    {"SetTextKeepsCommentAndPI", "<r>x<!--c-->y<?p?>z<a/>w</r>",
     [](XMLDocument& d) { d.SetText(KeyFromText(d.TextKey(0)), "new"); },
     "<r>new<!--c--><?p?><a/>w</r>"},
    {"TypingKeepsCommentsInPlace", "<r>\n  <!--c-->hello<?p?> world\n<a/></r>",
     [](XMLDocument& d) {
         // The segment reads "\n  hello world\n", since the comment and PI add nothing. Three
         // edits add "!", add "." and then turn "hello!" into "hi"; the comment stays after the
         // leading spaces and the PI stays where the word ended, now after "hi".
         const XMLKey t = KeyFromText(d.TextKey(0));
         d.SetText(t, "\n  hello! world\n");
         d.SetText(t, "\n  hello! world.\n");
         d.SetText(t, "\n  hi world.\n");
     },
     "<r>\n  <!--c-->hi<?p?> world.\n<a/></r>"},
    {"EditAfterMergeKeepsBothSidesMarkup", "<r>a<!--1-->b<x/>c<!--2-->d</r>",
     [](XMLDocument& d) {
         // Removing x merges "a<!--1-->b" and "c<!--2-->d" into one segment reading "abcd";
         // appending "E" keeps both comments where they were.
         XMLDocument x = d.Children().Item(1);
         d.RemoveNode(x);
         d.SetText(KeyFromText(d.TextKey(0)), "abcdE");
     },
     "<r>a<!--1-->bc<!--2-->dE</r>"},
    {"EntityWithElementsStaysAReference",
     "<!DOCTYPE r [<!ENTITY e 'x<b>in</b>y<c/>z'>]><r>a&e;c<d/></r>",
     [](XMLDocument& d) {
         // The entity's elements b and c become r's children 1 and 2, and d is child 3; renaming
         // the root and editing d leave the reference &e; written as a reference.
         d.SetName("R");
         XMLDocument last = d.Children().Item(3);
         d.SetText(KeyFromText(last.TextKey(0)), "t");
         XMLDocument b = d.Children().Item(1);
         EXPECT_EQ(b.XML(), "<b>in</b>");
     },
     "<!DOCTYPE r [<!ENTITY e 'x<b>in</b>y<c/>z'>]><R>a&e;c<d>t</d></R>"},
    {"EditInsideEntityExpandsIt", "<!DOCTYPE r [<!ENTITY e 'x<b>in</b>y<c/>z'>]><r>a&e;c<d/></r>",
     [](XMLDocument& d) { d.SetText(KeyFromText(d.TextKey(1)), "Y"); },
     "<!DOCTYPE r [<!ENTITY e 'x<b>in</b>y<c/>z'>]><r>ax<b>in</b>Y<c/>zc<d/></r>"},
    {"RemovingAnEntityElementExpandsTheRest",
     "<!DOCTYPE r [<!ENTITY e 'x<b>in</b>y<c/>z'>]><r>a&e;c<d/></r>",
     [](XMLDocument& d) {
         // Removing b, which came from the entity, writes the entity's remaining content expanded
         // in place of the reference.
         XMLDocument b = d.Children().Item(1);
         d.RemoveNode(b);
     },
     "<!DOCTYPE r [<!ENTITY e 'x<b>in</b>y<c/>z'>]><r>axy<c/>zc<d/></r>"},
    {"RemovingAfterAnEntityKeepsIt",
     "<!DOCTYPE r [<!ENTITY e 'x<b>in</b>y<c/>z'>]><r>a&e;c<d/></r>",
     [](XMLDocument& d) {
         // d lies after the entity's content, so removing it keeps &e; as written.
         XMLDocument last = d.Children().Item(3);
         d.RemoveNode(last);
     },
     "<!DOCTYPE r [<!ENTITY e 'x<b>in</b>y<c/>z'>]><r>a&e;c</r>"},
    // The reference after the removed element loses its start: it is written expanded.
    {"RemovingBetweenTwoEntities", "<!DOCTYPE r [<!ENTITY e '<b/>'>]><r>&e;<x/>&e;</r>",
     [](XMLDocument& d) {
         // Children are b from the first reference, x, then b from the second.
         XMLDocument x = d.Children().Item(2);
         d.RemoveNode(x);
     },
     "<!DOCTYPE r [<!ENTITY e '<b/>'>]><r>&e;<b/></r>"},
    {"SetTextEscapes", "<r>x</r>",
     [](XMLDocument& d) { d.SetText(KeyFromText(d.TextKey(0)), "<&>]]>"); },
     "<r>&lt;&amp;&gt;]]&gt;</r>"},
    {"CDataStaysCData", "<r><![CDATA[old]]></r>",
     [](XMLDocument& d) { d.SetText(KeyFromText(d.TextKey(0)), "a]]>b<"); },
     "<r><![CDATA[a]]]]><![CDATA[>b<]]></r>"},
    {"SetTextInCrLfFile", "<r>\r\n<a/>x</r>\r\n",
     [](XMLDocument& d) { d.SetText(KeyFromText(d.TextKey(1)), "1\n2"); },
     "<r>\r\n<a/>1\r\n2</r>\r\n"},
    {"UnchangedSetTextKeepsBytes", "<r>&amp;<!--c--></r>",
     [](XMLDocument& d) { d.SetText(KeyFromText(d.TextKey(0)), "&"); }, "<r>&amp;<!--c--></r>"},
    {"ContentIntoEmptyTag", "<r><a  /></r>",
     [](XMLDocument& d) {
         // The empty-element tag gains content: its spacing is kept before ">" and an end tag is
         // added.
         XMLDocument a = d.Children().Item(1);
         d.SetText(KeyFromText(a.TextKey(0)), "t");
     },
     "<r><a  >t</a></r>"},
    {"RemoveKeepsReferencesAround", "<!DOCTYPE r [<!ENTITY e 'E'>]><r>&e;<a/>&#65;</r>",
     [](XMLDocument& d) {
         // The entity reference before a and the character reference after it keep their form when
         // the segments merge.
         XMLDocument a = d.Children().Item(1);
         d.RemoveNode(a);
     },
     "<!DOCTYPE r [<!ENTITY e 'E'>]><r>&e;&#65;</r>"},
};

// Each instantiation is named by its case's name field, so names must be unique and usable as test
// names.
INSTANTIATE_TEST_SUITE_P(Writer, Edits, ::testing::ValuesIn(kEdits),
                         [](const auto& param) { return std::string(param.param.name); });

TEST_F(Doc, LoadErrorsSayWhere)
{
    // A parse error gives "Line L, column C: " and expat's message.
    EXPECT_EQ(loadError(file("<r>\n  <a>\n</r>")), "Line 3, column 3: mismatched tag");
    EXPECT_EQ(loadError(dir.file("missing.xml")),
              "The file \"" + dir.file("missing.xml") + "\" does not exist.");
    EXPECT_EQ(loadError(dir.path().string()),
              "\"" + dir.path().string() + "\" is a folder, not a file.");
    EXPECT_EQ(loadError(file("", "empty.xml")),
              "The file \"" + dir.file("empty.xml") + "\" is empty.");
    const std::string fifo = dir.file("fifo");
    // A named pipe is neither a folder nor a regular file, and the load must name it as such.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(loadError(fifo), "\"" + fifo + "\" is not a regular file.");
    // Namespace errors carry a position too; "b" is not declared anywhere on the path to c.
    EXPECT_EQ(loadError(file("<r xmlns:a='urn:a'>\n <b:c/></r>")),
              "Line 2, column 2: the prefix \"b\" is not declared");
}

TEST_F(Doc, FailedLoadLeavesAFreshEmptyDocument)
{
    // A failed load does not keep the previous document: name, key, file name and children are all
    // empty afterwards.
    load("<r><a/></r>");
    EXPECT_THROW(doc.LoadFile(file("<r><a></r>", "bad.xml")), XMLError);
    EXPECT_EQ(doc.Name(), "");
    EXPECT_EQ(doc.Key(), "");
    EXPECT_EQ(doc.FileName(), "");
    EXPECT_EQ(doc.Children().Count(), 0);
}

// A listener that changes the document while it loads is refused; one that throws aborts the
// load, which leaves a fresh document.
TEST_F(Doc, ListenersDuringLoad)
{
    // Every TextAdded tries to edit the segment it was told of; when fail is set, the second
    // TextAdded throws.
    struct Meddler : EventLog
    {
        XMLDocument* doc = nullptr;
        int refused = 0;
        bool fail = false;
        int seen = 0;
        void TextAdded(const std::string& r, int rel, XMLKey key, const std::string& name) override
        {
            EventLog::TextAdded(r, rel, key, name);
            try {
                doc->SetText(key, "x");
            } catch (const XMLError&) {
                ++refused;
            }
            if (fail && ++seen == 2)
                throw std::runtime_error("listener failed");
        }
    } meddler;
    meddler.doc = &doc;
    doc.SetListener(&meddler);
    doc.LoadFile(file("<r><a/>t</r>"));
    // "<r><a/>t</r>" has three segments (before a, inside a, "t"), and each edit is refused while
    // loading.
    EXPECT_EQ(meddler.refused, 3);
    EXPECT_EQ(doc.GetText(5), "t");

    meddler.fail = true;
    // The listener's own exception comes out of LoadFile as it was thrown, not as an XMLError.
    EXPECT_THROW(doc.LoadFile(file("<r><a/>t</r>", "again.xml")), std::runtime_error);
    EXPECT_EQ(doc.Name(), "");
    EXPECT_EQ(doc.FileName(), "");
}

// Parsing on a second thread raises what parsing on the calling thread raises: the same events
// in the same order, the progress between the same events, then the same failure. A listener
// or a progress callback that throws stops the parse and leaves a fresh document. The files
// span several progress steps and many hand-overs between the threads.
TEST_F(Doc, SecondThreadRaisesWhatOneThreadRaises)
{
    // Logs events like EventLog and throws once the log reaches throwAt lines, progress lines
    // included.
    struct Recorder : EventLog
    {
        std::size_t throwAt = 0; // events or progress calls; 0: never
        void count()
        {
            if (lines.size() == throwAt)
                throw std::runtime_error("listener failed");
        }
        void NodeAdded(const std::string& r, int rel, XMLKey key, const std::string& n) override
        {
            EventLog::NodeAdded(r, rel, key, n);
            count();
        }
        void TextAdded(const std::string& r, int rel, XMLKey key, const std::string& n) override
        {
            EventLog::TextAdded(r, rel, key, n);
            count();
        }
    };
    // One load, logging events, progress calls and the outcome; after a failure it also logs the
    // name, file name and child count left behind.
    const auto run = [&](const std::string& path, bool secondThread, std::size_t throwAt) {
        XMLDocument d = XMLDocument::Create();
        Recorder recorder;
        recorder.throwAt = throwAt;
        d.SetListener(&recorder);
        d.SetProgress([&](std::uint64_t done, std::uint64_t total) {
            recorder.lines.push_back("progress " + std::to_string(done) + "/"
                                     + std::to_string(total));
            recorder.count();
        });
        d.SetParseOnSecondThread(secondThread);
        try {
            d.LoadFile(path);
            recorder.lines.push_back("loaded " + d.XML().substr(0, 40));
        } catch (const std::exception& error) {
            recorder.lines.push_back(std::string("failed: ") + error.what());
            recorder.lines.push_back("left: " + d.Name() + "|" + d.FileName() + "|"
                                     + std::to_string(d.Children().Count()));
        }
        return recorder.lines;
    };

    const std::string body = testdocs::repeated(6'500'000, [](int i) {
        return "<a x='" + std::to_string(i) + "'>t&amp;u<b/><p:c xmlns:p='u'>\xC3\xA9</p:c></a>\n";
    });
    const struct
    {
        const char* what;
        std::string content;
        std::size_t throwAt;
    } cases[] = {
        {"whole", "<r>\n" + body + "</r>", 0},
        {"fault near the end", "<r>\n" + body + "<z></r>", 0},
        {"namespace fault near the end", "<r>\n" + body + "<q:z/></r>", 0},
        {"listener fails part-way", "<r>\n" + body + "</r>", 400'000},
        {"progress fails", "<r>\n" + body + "</r>", 0},
    };
    for (const auto& c : cases) {
        const std::string path = file(c.content);
        std::size_t throwAt = c.throwAt;
        // Finds the first progress line in a run that does not throw; if it is at index 40,
        // throwAt is 41, so the run throws on the call that logs that line.
        if (std::string(c.what) == "progress fails") {
            const std::vector<std::string> lines = run(path, false, 0);
            const auto second = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
                return l.rfind("progress", 0) == 0;
            });
            ASSERT_NE(second, lines.end());
            throwAt = static_cast<std::size_t>(second - lines.begin()) + 1;
        }
        // The same throwAt on both runs, so a difference means the two threads raised something
        // different.
        const std::vector<std::string> one = run(path, false, throwAt);
        const std::vector<std::string> two = run(path, true, throwAt);
        ASSERT_GT(one.size(), 3u) << c.what;
        EXPECT_EQ(one.size(), two.size()) << c.what;
        EXPECT_TRUE(one == two) << c.what << ": first difference at line "
                                << std::mismatch(one.begin(), one.end(), two.begin(), two.end())
                                           .first
                                       - one.begin();
        // Only the whole file loads; the others end with the state left after the failure.
        const bool loads = std::string(c.what) == "whole";
        EXPECT_EQ(two.back().substr(0, 5), loads ? "loade" : "left:")
            << c.what << ": " << two.back();
    }
}

// A listener that takes a load's items by key gets exactly what NodeAdded and TextAdded would
// have announced, in the same order and under the same parents, on one thread and on two. The
// file has markup of every kind, and a root with thousands of children.
TEST_F(Doc, ItemsByKeyAreWhatTheLoadEventsAnnounce)
{
    // A listener taking items by key; ItemLoaded writes each item in EventLog's format, an empty
    // parent for the root, so both logs compare line by line.
    struct ByKey : EventLog
    {
        bool TakesLoadedItems() const override { return true; }
        void ItemLoaded(const XMLWalkItem& item) override
        {
            const std::string parent = item.parent == 0 ? "" : std::to_string(item.parent);
            if (item.element)
                lines.push_back("node " + parent + " 4 " + std::to_string(item.key) + " "
                                + std::string(item.name));
            else
                lines.push_back("text " + parent + " 4 " + std::to_string(item.key) + " "
                                + kTextSegmentLabel);
        }
    };
    std::string many;
    for (int i = 0; i < 5000; ++i)
        many += "<c>" + std::to_string(i % 10) + "</c>\n";
    // The first file has a declaration, an internal entity holding an element, an attribute,
    // comment, PI, CDATA, a prefixed element and a reference; the second has a root with 5000
    // children; the third a single empty element.
    const std::string files[] = {
        "<?xml version='1.0'?>\n<!DOCTYPE r [<!ENTITY e '<i>in</i>x'>]>\n<r a='1'>t<!--c--><?p d?>"
        "<s><![CDATA[<z>]]>&e;<n:q xmlns:n='u'/></s>&amp;<empty/></r>\n",
        "<r>" + many + "<last><deep><er/></deep></last></r>",
        "<only/>",
    };
    for (const std::string& content : files) {
        const std::string path = file(content);
        // Each file is loaded twice per thread mode: once with events, once with items by key.
        for (const bool secondThread : {false, true}) {
            XMLDocument events = XMLDocument::Create();
            EventLog eventLog;
            events.SetListener(&eventLog);
            events.SetParseOnSecondThread(secondThread);
            events.LoadFile(path);
            XMLDocument items = XMLDocument::Create();
            ByKey itemLog;
            items.SetListener(&itemLog);
            items.SetParseOnSecondThread(secondThread);
            items.LoadFile(path);
            ASSERT_GT(eventLog.lines.size(), 1u);
            EXPECT_EQ(itemLog.lines, eventLog.lines) << content.substr(0, 40);
        }
    }
}

// A root with more children than the load copies in one piece (their list is moved over a
// piece at a time) is edited, saved, undone and imported like any other element.
TEST_F(Doc, RootWithThousandsOfChildrenEditsSavesAndImports)
{
    std::string children;
    // Each child brings itself and the segment after it: 2 × 140,000 + the root's first segment =
    // 280,001 items.
    for (int i = 0; i < 140000; ++i) // 280,001 items: two pieces
        children += "<c>" + std::to_string(i) + "</c>\n";
    const std::string content = "<r>\n" + children + "</r>";
    load(content);
    EXPECT_TRUE(saved() == content);
    ASSERT_EQ(doc.Children().Count(), 140000);

    // Item(2) is "<c>1</c>"; its removal joins the "\n" before it and the "\n" after it.
    XMLDocument second = doc.Children().Item(2);
    doc.RemoveNode(second);
    EXPECT_EQ(doc.Children().Count(), 139999);
    // The texts on both sides of it join.
    EXPECT_TRUE(saved() == "<r>\n<c>0</c>\n\n" + children.substr(children.find("<c>2<")) + "</r>");
    // Undo brings the removed child back with its segments, so the save gives the original bytes
    // again.
    doc.Undo();
    EXPECT_TRUE(saved() == content);

    // Its root becomes the child of an element of a small document, and the import is undone.
    const std::string big = file(content, "big.xml");
    XMLDocument small = XMLDocument::Create();
    small.LoadFile(file("<top><x/></top>", "small.xml"));
    const std::string out = dir.file("small-out.xml");
    // Key gives a decimal string; stoi turns x's key into the number ImportFile takes.
    small.ImportFile(big, std::stoi(small.Children().Item(1).Key())); // into x
    small.SaveFile(out);
    EXPECT_TRUE(readFile(out) == "<top><x>" + content + "</x></top>");
    // Undo takes the imported subtree back out, leaving x an empty-element tag again.
    small.Undo();
    small.SaveFile(out);
    EXPECT_EQ(readFile(out), "<top><x/></top>");
}

// On a second thread the file is read while it is parsed. Bytes added to it meanwhile are not
// read: the document is the file as it was when opened, and shows the change.
TEST_F(Doc, SecondThreadReadsTheFileAsItWasWhenOpened)
{
    const std::string content = testdocs::largeDocument("r", 6'500'000,
                                                        [](int i) {
                                                            return "<a n='" + std::to_string(i)
                                                                   + "'>text</a>\n";
                                                        })
                                + "\n";
    const std::string path = file(content);
    // On the first NodeAdded only, appends a comment to the file while the second thread is still
    // reading it.
    struct Appender : EventLog
    {
        std::string path;
        void NodeAdded(const std::string& r, int rel, XMLKey key, const std::string& n) override
        {
            if (lines.empty())
                std::ofstream(path, std::ios::app) << "<!-- added while it loads -->\n";
            EventLog::NodeAdded(r, rel, key, n);
        }
    } appender;
    appender.path = path;
    XMLDocument d = XMLDocument::Create();
    d.SetListener(&appender);
    d.SetParseOnSecondThread(true);
    d.LoadFile(path);
    // The document reports the file changed since opening, yet saves exactly the content as it
    // was, without the appended comment.
    EXPECT_TRUE(d.FileChangedOnDisk());
    const std::string out = dir.file("out.xml");
    d.SaveFile(out);
    EXPECT_TRUE(readFile(out) == content);
}

// The parse of a file another thread is still reading waits for its bytes, however they come;
// a file cut short parses as the shorter file would; a failed read ends the parse with its
// message.
TEST_F(Doc, ParseTakesTheBytesAsTheyArrive)
{
    // Stands in for a reader that makes bytes available a piece at a time: waitFor raises the
    // available count by at least step and at least to what is wanted, capped at size, and reports
    // whether all of size has arrived.
    struct Trickle : xmldoc::ArrivingBytes
    {
        std::size_t in = 0;
        std::size_t step = 0;
        std::size_t size = 0;
        std::size_t failAt = std::string::npos;
        Ready waitFor(std::size_t wanted) override
        {
            if (wanted > failAt)
                throw XMLError("Cannot read \"x.xml\": Input/output error.");
            // With step 0 exactly the wanted bytes arrive; with in at 0 and step 1,536,007, a
            // request for 100 bytes makes 1,536,007 available, or size if smaller.
            if (wanted > in)
                in = std::min(size, std::max(in + step, wanted));
            return {in, in == size};
        }
    };
    // Builds a document state by hand with the whole content as its one source, so only the
    // Trickle decides how much of it the parse may see; it logs events and the source's final size
    // or the error.
    const auto parse = [](const std::string& bytes, Trickle trickle) {
        xmldoc::DocumentState st;
        EventLog events;
        st.listener = &events;
        st.sources.push_back(xmldoc::Source{bytes, xmldoc::Encoding::utf8(), {}, {}});
        xmldoc::EventRaiser raiser(st);
        try {
            xmldoc::parseArriving(st, trickle, &raiser);
            events.lines.push_back("loaded " + std::to_string(st.sources[0].bytes.size()));
        } catch (const XMLError& error) {
            events.lines.push_back(error.what());
        }
        return events.lines;
    };
    // Loads the same bytes from a real file; the error is cut to start at "Line " so it matches
    // the message from the hand-built parse, which names no file.
    const auto loadFile = [&](const std::string& bytes) {
        XMLDocument d = XMLDocument::Create();
        EventLog events;
        d.SetListener(&events);
        try {
            d.LoadFile(file(bytes, "whole.xml"));
            events.lines.push_back("loaded " + std::to_string(bytes.size()));
        } catch (const XMLError& error) {
            const std::string what = error.what();
            events.lines.push_back(what.substr(what.find("Line "))); // without the path
        }
        return events.lines;
    };

    const std::string content = "<?xml version='1.0'?>\n"
                                + testdocs::largeDocument("r", 5'000'000, [](int i) {
                                      return "<a n='" + std::to_string(i) + "'>t&amp;\r\n</a>";
                                  });
    const std::size_t k = 1024;
    const struct
    {
        std::size_t step, cut, failAt;
    } cases[] = {
        {0, content.size(), std::string::npos},            // just what it waits for
        {1500 * k + 7, content.size(), std::string::npos}, // more, in odd pieces
        {1000 * k, 4500 * k, std::string::npos},           // cut short after the start
        {1000 * k, 3000 * k, std::string::npos},           // cut short within the start
        {0, content.size(), 4700 * k},                     // the read fails
    };
    // With a cut, the parse must give what loading only the first cut bytes gives, events and
    // final line alike.
    for (const auto& c : cases) {
        Trickle trickle;
        trickle.step = c.step;
        trickle.size = c.cut;
        trickle.failAt = c.failAt;
        const std::vector<std::string> got = parse(content, trickle);
        if (c.failAt != std::string::npos) {
            // The read error ends the parse with its own message, after many events were raised.
            EXPECT_EQ(got.back(), "Cannot read \"x.xml\": Input/output error.");
            EXPECT_GT(got.size(), 1000u);
            continue;
        }
        const std::vector<std::string> want = loadFile(content.substr(0, c.cut));
        EXPECT_EQ(got.size(), want.size()) << c.step << " " << c.cut;
        EXPECT_TRUE(got == want) << c.step << " " << c.cut << ": " << got.back() << " / "
                                 << want.back();
    }
}

TEST_F(Doc, FailedSaveLeavesTargetUntouched)
{
    load("<r>a</r>");
    // The folder does not exist, so the save fails before anything is written.
    EXPECT_THROW(doc.SaveFile(dir.file("no/such/folder/x.xml")), XMLError);
    const std::string target = dir.file("target.xml");
    writeFile(target, "old");
    // The target's permissions are set so the test can check a successful save keeps them.
    chmod(target.c_str(), 0640);
    doc.Children(); // document untouched by the failure
    // "bad name" has a space, which no XML name can hold; the error quotes it and the target keeps
    // "old".
    doc.SetName("bad name");
    try {
        doc.SaveFile(target);
        ADD_FAILURE() << "saved an invalid name";
    } catch (const XMLError& error) {
        EXPECT_NE(std::string(error.what()).find("\"bad name\""), std::string::npos);
    }
    EXPECT_EQ(readFile(target), "old");
    doc.SetName("good");
    doc.SaveFile(target);
    EXPECT_EQ(readFile(target), "<good>a</good>");
    struct stat info = {};
    stat(target.c_str(), &info);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path()))
        ++files;
    // Only the loaded file and the target remain; nothing else was left in the folder.
    EXPECT_EQ(files, 2u); // in.xml and target.xml: no temporary left behind
}

// A write that fails half-way (here a file size limit, as a full disk would) leaves the old
// file and no temporary behind.
TEST_F(Doc, SaveThatFailsWhileWritingLeavesTheOldFile)
{
    const std::string target = dir.file("target.xml");
    writeFile(target, "old");
    load("<r>" + std::string(200000, 'x') + "</r>");
    doc.SetName("changed");
    // The size limit is set in a child process so it does not bind the test process; the child
    // reports by exit code: 0 for an error naming the target and "File too large", 2 for another
    // error, 1 if the save succeeded.
    const pid_t child = fork();
    if (child == 0) {
        const rlimit limit{50000, 50000};
        // 50,000 bytes is well below the file of over 200,000 characters, so the write fails
        // part-way.
        setrlimit(RLIMIT_FSIZE, &limit);
        try {
            doc.SaveFile(target);
        } catch (const XMLError& error) {
            const std::string what = error.what();
            // _exit ends the child at once, without running the test framework's exit handlers.
            _exit(what.find(target) != std::string::npos
                          && what.find("File too large") != std::string::npos
                      ? 0
                      : 2);
        }
        _exit(1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // Besides the right exit code, the target must still hold "old" and only two files may remain.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(readFile(target), "old");
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path()))
        ++files;
    EXPECT_EQ(files, 2u);
}

TEST_F(Doc, SaveRefusesWhatXmlCannotHold)
{
    // Each case makes an edit XML cannot hold and names what the error must mention.
    const struct
    {
        std::function<void(XMLDocument&)> edit;
        const char* mention;
    } cases[] = {
        {[](XMLDocument& d) { d.Properties().Add("1a", ""); }, "\"1a\""},
        {[](XMLDocument& d) { d.Properties().Add("p:a", ""); }, "\"p\""},
        {[](XMLDocument& d) { d.SetName("a:b:c"); }, "\"a:b:c\""},
        {[](XMLDocument& d) { d.SetPropertyValue(1, std::string("a\x01", 2)); }, "U+0001"},
        {[](XMLDocument& d) { d.SetText(KeyFromText(d.TextKey(0)), std::string("\x00", 1)); },
         "U+0000"},
        {[](XMLDocument& d) {
             d.Properties().Add("xmlns:a", "urn:x");
             d.Properties().Add("xmlns:b", "urn:x");
             d.Properties().Add("a:z", "");
             d.Properties().Add("b:z", "");
         },
         "\"z\""},
    };
    // Each case reloads the same file, saves to the same path, and must leave no file there.
    for (const auto& c : cases) {
        load("<r a='1'>t</r>");
        c.edit(doc);
        const std::string out = dir.file("refused.xml");
        try {
            doc.SaveFile(out);
            ADD_FAILURE() << "saved: " << c.mention;
        } catch (const XMLError& error) {
            EXPECT_NE(std::string(error.what()).find(c.mention), std::string::npos) << error.what();
        }
        EXPECT_FALSE(std::filesystem::exists(out));
    }
}

// Removing a namespace declaration that a descendant still uses would write an unreadable file.
TEST_F(Doc, SaveRefusesAnUnboundPrefix)
{
    load("<r xmlns:p='urn:p'><p:a/></r>");
    // Property 1 is the xmlns:p declaration, and p:a still uses p.
    doc.Properties().Remove(1);
    EXPECT_THROW(doc.SaveFile(dir.file("x.xml")), XMLError);
    doc.Properties().Add("xmlns:p", "urn:other");
    EXPECT_NO_THROW(doc.SaveFile(dir.file("x.xml")));
    // The re-added declaration is written after r's name in single quotes, and p:a is saved under
    // it.
    EXPECT_EQ(readFile(dir.file("x.xml")), "<r xmlns:p='urn:other'><p:a/></r>");
    // Setting the value of a prefixed declaration to empty is refused at save.
    doc.SetPropertyValue(1, "");
    EXPECT_THROW(doc.SaveFile(dir.file("y.xml")), XMLError);
}

// Walk lists a subtree as a tree rebuild needs it, and the visitor's answers skip exactly the
// rest of an element or stop.
TEST_F(Doc, WalkListsTheSubtreeParentsFirstAndSkipsAsAsked)
{
    // The walk visits r, t0, a, "in", b, b's empty segment, a's last empty segment, t1, c, c's
    // segment and t2: eleven items, each after its parent.
    load("<r>t0<a>in<b/></a>t1<c/>t2</r>");
    const XMLDocument a = doc.Children().Item(1);
    const XMLDocument b = a.Children().Item(1);
    const XMLDocument c = doc.Children().Item(2);
    const auto key = [](const XMLDocument& e) { return KeyFromText(e.Key()); };
    const auto text = [](const XMLDocument& e, int i) { return KeyFromText(e.TextKey(i)); };
    using Seen = std::vector<std::tuple<XMLKey, XMLKey, std::string>>; // key, parent, name
    // Records key, parent and name (empty for a segment) of each item and returns the visitor's
    // answer for that key.
    const auto walk = [](const XMLDocument& from, std::function<XMLWalkStep(XMLKey)> answer) {
        Seen seen;
        from.Walk([&](const XMLWalkItem& item) {
            seen.emplace_back(item.key, item.parent, item.element ? std::string(item.name) : "");
            return answer(item.key);
        });
        return seen;
    };
    const auto always = [](XMLKey) { return XMLWalkStep::Next; };
    const XMLKey r = key(doc);
    EXPECT_EQ(walk(doc, always), (Seen{{r, 0, "r"},
                                       {text(doc, 0), r, ""},
                                       {key(a), r, "a"},
                                       {text(a, 0), key(a), ""},
                                       {key(b), key(a), "b"},
                                       {text(b, 0), key(b), ""},
                                       {text(a, 1), key(a), ""},
                                       {text(doc, 1), r, ""},
                                       {key(c), r, "c"},
                                       {text(c, 0), key(c), ""},
                                       {text(doc, 2), r, ""}}));
    // From an element inside: its parent is the real one.
    EXPECT_EQ(walk(a, always).front(), std::make_tuple(key(a), r, std::string("a")));
    // From a: a, "in", b, b's segment and a's last segment.
    EXPECT_EQ(walk(a, always).size(), 5u);

    const struct
    {
        XMLKey at;
        XMLWalkStep step;
        std::size_t seen;
    } cases[] = {
        {key(a), XMLWalkStep::SkipRest, 7},       // a's content skipped, t1 goes on
        {text(a, 0), XMLWalkStep::SkipRest, 8},   // the rest of a (b, a's last text) skipped
        {text(doc, 1), XMLWalkStep::SkipRest, 8}, // the rest of the root skipped
        {key(b), XMLWalkStep::Stop, 5},           // nothing after b
    };
    for (const auto& answer : cases) {
        const Seen seen = walk(
            doc, [&](XMLKey k) { return k == answer.at ? answer.step : XMLWalkStep::Next; });
        EXPECT_EQ(seen.size(), answer.seen) << answer.at;
    }
}

TEST_F(Doc, XmlGivesTheSubtreeAsUtf8)
{
    // The file is declared ISO-8859-1, where byte E9 is é; XML must give it in UTF-8 as C3 A9.
    load("<?xml version='1.0' encoding='ISO-8859-1'?><r><a x='\xE9'>caf\xE9<b/></a></r>");
    EXPECT_EQ(doc.Children().Item(1).XML(), "<a x='\xC3\xA9'>caf\xC3\xA9<b/></a>");
    doc.Children().Item(1).SetName("z");
    // XML reflects an unsaved rename.
    EXPECT_EQ(doc.Children().Item(1).XML(), "<z x='\xC3\xA9'>caf\xC3\xA9<b/></z>");
}

// Namespace-aware expat's verdict on text standing on its own: "" when it parses, else the
// error.
std::string NamespaceParseError(const std::string& xml)
{
    // A namespace-aware parser; the separator joins namespace and local name in the names it
    // reports.
    XML_Parser parser = XML_ParserCreateNS(nullptr, ' ');
    // The final flag is set, so the whole text must be a complete document.
    const bool ok = XML_Parse(parser, xml.data(), static_cast<int>(xml.size()), 1) == XML_STATUS_OK;
    std::string error = ok ? std::string() : XML_ErrorString(XML_GetErrorCode(parser));
    XML_ParserFree(parser);
    return error;
}

// An element copied out of its document carries the declarations in scope that it and its
// descendants use, with their values there, and no other.
TEST_F(Doc, XmlDeclaresTheNamespacesTheSubtreeUses)
{
    // The root declares a default namespace, x, y, an unused prefix, and q with a value that needs
    // escaping.
    load("<r xmlns='urn:d' xmlns:x='urn:x' xmlns:y='urn:y' xmlns:unused='urn:u'"
         " xmlns:q='a&amp;b&quot;'>"
         "<x:note><y:i/><z:j xmlns:z='urn:z'/></x:note>"
         "<plain a='1'/>"
         "<x:deep><mid xmlns=''><x:leaf q:at='v'/></mid></x:deep>"
         "<x:same xmlns:x='urn:inner'/>"
         "<e xmlns:x='urn:x2'><x:k/></e>"
         "</r>");
    // Added declarations come first, in double quotes, before the element's own attributes, which
    // keep their quotes.
    const struct
    {
        int child;
        const char* xml;
    } cases[] = {
        {1, "<x:note xmlns:x=\"urn:x\" xmlns:y=\"urn:y\"><y:i/><z:j xmlns:z='urn:z'/></x:note>"},
        // Unprefixed: the default namespace in scope.
        {2, "<plain xmlns=\"urn:d\" a='1'/>"},
        // Declared inside: xmlns='' on mid; q used by an attribute, its value escaped.
        {3, "<x:deep xmlns:x=\"urn:x\" xmlns:q=\"a&amp;b&quot;\"><mid xmlns=''><x:leaf q:at='v'/>"
            "</mid></x:deep>"},
        // Its own declaration wins: nothing added.
        {4, "<x:same xmlns:x='urn:inner'/>"},
        {5, "<e xmlns=\"urn:d\" xmlns:x='urn:x2'><x:k/></e>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.xml);
        // Child 5 uses its own x but is unprefixed itself, so the default namespace in scope is
        // added for it.
        const std::string xml = doc.Children().Item(c.child).XML();
        EXPECT_EQ(xml, c.xml);
        EXPECT_EQ(NamespaceParseError(xml), "");
    }
    // The root has nothing above it; the nearest declaration counts for a nested element.
    EXPECT_EQ(NamespaceParseError(doc.XML()), "");
    // x:k takes x from e, the nearest declaration, not from the root.
    EXPECT_EQ(doc.Children().Item(5).Children().Item(1).XML(), "<x:k xmlns:x=\"urn:x2\"/>");
}

} // namespace

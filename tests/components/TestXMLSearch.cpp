// Find and replace over the document's records: names, attribute names and values, texts, as
// the panels show them.

#include "XMLSearch.h"
#include "XmlTestSupport.h"

#include <gtest/gtest.h>

#include <cctype>
#include <random>

using namespace xmltest;

namespace {

// References, CDATA, a comment, namespaces, ISO-8859-1.
const std::string kFixture = convert(
    "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"
    "<!DOCTYPE doc [<!ENTITY co \"ACME Sons\">]>\n"
    "<doc xmlns:x=\"urn:x\">\n"
    "  <x:item id=\"a1\" note=\"Caf&#233; &amp; bar\">Hello &co; world<!-- hidden cat --> "
    "caf\xC3\xA9</x:item>\n"
    "  <item id=\"b2\"><![CDATA[<cat> & dog]]> Cat</item>\n"
    "  <catalog x:cat=\"concat\"/>\n"
    "</doc>\n",
    "ISO-8859-1");

// Scope bits are set here, and every other field keeps its default from a default-constructed
// XMLSearchOptions, so matchCase, wholeWord and regularExpression stay off.
XMLSearchOptions only(bool names, bool attributeNames, bool values, bool texts)
{
    XMLSearchOptions o;
    o.elementNames = names;
    o.attributeNames = attributeNames;
    o.attributeValues = values;
    o.texts = texts;
    return o;
}

// Google Test makes a new fixture for each test, so each test loads its own copy of kFixture. A
// Replace or ReplaceAll in one test never reaches another.
class Search : public ::testing::Test
{
protected:
    TempDir dir;
    XMLDocument doc = XMLDocument::Create();
    void SetUp() override
    {
        writeFile(dir.file("in.xml"), kFixture);
        doc.LoadFile(dir.file("in.xml"));
    }
    // "field:matched text" for every match.
    std::vector<std::string> found(const std::string& pattern, const XMLSearchOptions& options)
    {
        XMLSearch search(doc, pattern, options);
        std::vector<std::string> out;
        // FieldText(m) is the whole field, and begin and end are offsets into it. The name
        // "catalog" matched by "cat" gives begin 0 and end 3, which prints as "0:cat".
        for (const XMLMatch& m : search.FindAll())
            out.push_back(std::to_string(static_cast<int>(m.field)) + ":"
                          + search.FieldText(m).substr(m.begin, m.end - m.begin));
        // Checks that the counting path agrees with the finding path on the same pattern and
        // options.
        EXPECT_EQ(search.CountAll(), out.size());
        return out;
    }
};

TEST_F(Search, FindsWhatThePanelsShow)
{
    // Matching case drops only "3:Cat", the one capitalised occurrence in the fixture.
    XMLSearchOptions caseSensitive;
    caseSensitive.matchCase = true;
    // Whole words keep "<cat>" and " Cat" in the second item's text and the name "x:cat", because
    // the colon is not a word character. They drop "catalog" and "concat".
    XMLSearchOptions word;
    word.wholeWord = true;
    // With "c[a-z]+t" in any case, "catalog" yields only "cat", since no later t follows. "concat"
    // matches whole, and "Caf" fails at the é, which is not in [a-z].
    XMLSearchOptions regex;
    regex.regularExpression = true;
    XMLSearchOptions regexCase = regex;
    regexCase.matchCase = true;
    struct Case
    {
        const char* pattern;
        XMLSearchOptions options;
        std::vector<std::string> expected; // 0 name, 1 attribute name, 2 value, 3 text
    };
    // Matches come in document order: the second item's text, then the catalog's name, attribute
    // name and value. The "cat" inside the comment is never found. "&" and the é are found in
    // their decoded form from references and the ISO-8859-1 bytes. "&co;" is searched as its
    // replacement text. The namespace declaration counts as an attribute: "xmlns:x" gives two
    // "1:x" and "urn:x" gives one "2:x".
    const std::vector<Case> cases = {
        {"cat", {}, {"3:cat", "3:Cat", "0:cat", "1:cat", "2:cat"}},
        {"cat", caseSensitive, {"3:cat", "0:cat", "1:cat", "2:cat"}},
        {"cat", word, {"3:cat", "3:Cat", "1:cat"}},
        {"&", {}, {"2:&", "3:&"}},
        {"\xC3\xA9", {}, {"2:\xC3\xA9", "3:\xC3\xA9"}},
        {"\xC3\x89", {}, {"2:\xC3\xA9", "3:\xC3\xA9"}},
        {"acme s", {}, {"3:ACME S"}},
        {"item", only(true, false, false, false), {"0:item", "0:item"}},
        {"item", only(false, true, false, false), {}},
        {"x", only(false, true, true, false), {"1:x", "1:x", "2:x", "1:x"}},
        {"c[a-z]+t", regex, {"3:cat", "3:Cat", "0:cat", "1:cat", "2:concat"}},
        {"C[a-z]+", regexCase, {"2:Caf", "3:Cat"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        EXPECT_EQ(found(c.pattern, c.options), c.expected);
    }
}

TEST_F(Search, ABadExpressionIsRefusedWithTheReason)
{
    XMLSearchOptions regex;
    regex.regularExpression = true;
    try {
        XMLSearch search(doc, "a(b", regex);
        FAIL() << "accepted";
    } catch (const XMLError& error) {
        EXPECT_NE(std::string(error.what())
                      .find("The expression is not valid: missing closing "
                            "parenthesis"),
                  std::string::npos)
            << error.what();
    }
}

TEST_F(Search, NextAndPreviousWalkTheMatchesInOrderAndWrap)
{
    // These are the same five matches of "cat" as in the first case. The first two lie in one text
    // field, so stepping must move on within a field as well as between fields.
    XMLSearch search(doc, "cat", {});
    const std::vector<XMLMatch> all = search.FindAll();
    ASSERT_EQ(all.size(), 5u);
    // Forward from nothing, then from each match: inside the same text too.
    std::optional<XMLMatch> at;
    for (const XMLMatch& expected : all) {
        // The second argument is the direction (true goes forward) and the third allows wrapping.
        // Starting from no match gives the first match, or the last when going backward.
        at = search.FindNext(at, true, false);
        ASSERT_TRUE(at);
        EXPECT_EQ(*at, expected);
    }
    EXPECT_FALSE(search.FindNext(at, true, false));
    EXPECT_EQ(search.FindNext(at, true, true), all.front());
    // Backward.
    at.reset();
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
        at = search.FindNext(at, false, false);
        ASSERT_TRUE(at);
        EXPECT_EQ(*at, *it);
    }
    EXPECT_FALSE(search.FindNext(at, false, false));
    EXPECT_EQ(search.FindNext(at, false, true), all.back());
    // A missing word is not found, with or without wrapping.
    XMLSearch missing(doc, "zebra", {});
    // A pattern with no match returns nothing even when wrapping is allowed, from nothing or from
    // a match in either direction.
    EXPECT_FALSE(missing.FindNext(std::nullopt, true, true));
    EXPECT_FALSE(missing.FindNext(all[2], false, true));
}

// Find Previous reads back from the match shown, not on from the start of the document: next
// to the match, it is done within a slice that reads a few fields.
TEST(SearchPrevious, ReadsBackFromTheMatchNotFromTheStart)
{
    TempDir dir;
    std::string xml = "<r>";
    for (int i = 0; i < 4000; ++i)
        xml += "<e a=\"v\">word " + std::to_string(i) + "</e>";
    xml += "</r>";
    writeFile(dir.file("many.xml"), xml);
    XMLDocument doc = XMLDocument::Create();
    doc.LoadFile(dir.file("many.xml"));
    XMLSearch search(doc, "word", {});
    const std::optional<XMLMatch> last = search.FindNext(std::nullopt, false, false);
    ASSERT_TRUE(last);
    EXPECT_EQ(search.FieldText(*last), "word 3999");
    // The document has 4000 elements, each with a name, an attribute name, a value and a text. A
    // search that began at the document's first field would read over 16000 fields before reaching
    // "word 3998". Finishing in one Work call shows it started next to the given match.
    search.StartFind(last, false, false);
    ASSERT_TRUE(search.Work(256));
    ASSERT_TRUE(search.Found());
    EXPECT_EQ(search.FieldText(*search.Found()), "word 3998");
}

// Any case: a letter's Unicode case variants outside ASCII (the Kelvin sign, the long s) match
// too, in a field that also holds ASCII matches.
TEST(SearchCase, AsciiLettersMatchTheirVariantsOutsideAscii)
{
    TempDir dir;
    writeFile(dir.file("k.xml"), "<r a=\"\xC5\xBF"
                                 "KY\">\xE2\x84\xAA"
                                 "elvin, kelvin, KELVIN</r>");
    XMLDocument doc = XMLDocument::Create();
    doc.LoadFile(dir.file("k.xml"));
    // "kelvin" matches the word that begins with the Kelvin sign, plus "kelvin" and "KELVIN",
    // giving 3. "sky" finds the attribute value only through the long s.
    EXPECT_EQ(XMLSearch(doc, "kelvin", {}).CountAll(), 3u);
    EXPECT_EQ(XMLSearch(doc, "sky", {}).CountAll(), 1u);
    XMLSearchOptions exact;
    exact.matchCase = true;
    // With case matched, only the all-ASCII lower-case "kelvin" is left.
    EXPECT_EQ(XMLSearch(doc, "kelvin", exact).CountAll(), 1u);
    // Other letters have no other case outside ASCII: the same count in a text that has some.
    EXPECT_EQ(XMLSearch(doc, "ELV", {}).CountAll(), 3u);
}

TEST_F(Search, WorkInSlicesEndsAsAtOnce)
{
    XMLSearch search(doc, "a", {});
    search.StartCount();
    int slices = 0;
    // Work returns true once the count is done. Eight per slice forces several slices over the
    // fixture.
    while (!search.Work(8))
        ++slices;
    EXPECT_GT(slices, 3);
    EXPECT_EQ(search.Count(), search.FindAll().size());
}

TEST_F(Search, ReplaceAllChangesOnlyTheMatchedBytes)
{
    XMLSearchOptions o = only(false, false, true, true);
    XMLSearch search(doc, "a", o);
    // "a" in any case, over values and texts, matches eight times. They are "a1", "Caf", "bar",
    // the A of the expanded "&co;", "café", the CDATA "cat", "Cat" and "concat". Names and
    // attribute names are out of scope.
    const XMLSearch::ReplaceAllResult result = search.ReplaceAll("\xC3\xA4<");
    EXPECT_EQ(result.replaced, 8u);
    EXPECT_EQ(result.refused, 0u);
    doc.SaveFile(dir.file("out.xml"));
    // The expected bytes show several rules. The é reference and "&amp;" keep their bytes. The
    // "&co;" reference is replaced by its edited expansion. "<" is escaped as "&lt;" outside CDATA
    // but written raw inside it. The comment is untouched. The ä is written in the file's own
    // encoding.
    const std::string expected = convert(
        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"
        "<!DOCTYPE doc [<!ENTITY co \"ACME Sons\">]>\n"
        "<doc xmlns:x=\"urn:x\">\n"
        "  <x:item id=\"\xC3\xA4&lt;1\" note=\"C\xC3\xA4&lt;f&#233; &amp; b\xC3\xA4&lt;r\">Hello "
        "\xC3\xA4&lt;CME Sons world<!-- hidden cat --> c\xC3\xA4&lt;f\xC3\xA9</x:item>\n"
        "  <item id=\"b2\"><![CDATA[<c\xC3\xA4<t> & dog]]> C\xC3\xA4&lt;t</item>\n"
        "  <catalog x:cat=\"conc\xC3\xA4&lt;t\"/>\n"
        "</doc>\n",
        "ISO-8859-1");
    EXPECT_EQ(readFile(dir.file("out.xml")), expected);
}

TEST_F(Search, ReplaceRefusesAnInvalidElementName)
{
    XMLSearch search(doc, "cat", only(true, false, false, false));
    const std::optional<XMLMatch> m = search.FindNext(std::nullopt, true, false);
    ASSERT_TRUE(m);
    // Replace returns the refusal as a sentence and leaves the name unchanged; an empty string
    // means the replacement was made.
    EXPECT_EQ(search.Replace(*m, "1"), "the element name \"1alog\" is not a valid XML name.");
    EXPECT_EQ(search.Replace(*m, "dog"), "");
    EXPECT_EQ(doc.GetNode(m->key).Name(), "dogalog");
    // Renaming "dogalog" to "-alog" is refused. ReplaceAll counts the refusal and keeps its
    // sentence rather than throwing.
    const XMLSearch::ReplaceAllResult all = XMLSearch(doc, "dog", only(true, false, false, false))
                                                .ReplaceAll("-");
    EXPECT_EQ(all.refused, 1u);
    EXPECT_EQ(all.refusal, "the element name \"-alog\" is not a valid XML name.");
}

// Attribute names are replaced like element names: every counted match is replaced or said to
// be left, the rest of the attribute keeps its bytes, and the whole is one undo step.
TEST(SearchReplace, AttributeNamesAreReplacedByteExactlyAsOneStep)
{
    TempDir dir;
    const std::string original = "<r xmlns:p=\"urn:p\">\n"
                                 "<e  id = 'x&amp;1'\tname=\"id\"/>\n"
                                 "<f p:id=\"2\" key=\"3\" ID='4'></f>\n"
                                 "</r>\n";
    struct Case
    {
        const char* with;
        XMLSearchOptions options;
        std::uint64_t replaced;
        std::string refusal;
        std::string saved;
    };
    // Each case searches "id". With names and values in scope there are four matches: id, the
    // value "id", p:id and ID. ID cannot become "key" beside the existing key, so three are
    // replaced and one is refused. "1d" is refused at all three names; the refusal quoted is from
    // element "e", the first in document order. "n" gives p:n and n side by side, two different
    // names, so f keeps both.
    const std::vector<Case> cases = {
        {"key", only(false, true, true, false), 3, "the element already has an attribute \"key\".",
         "<r xmlns:p=\"urn:p\">\n"
         "<e  key = 'x&amp;1'\tname=\"key\"/>\n"
         "<f p:key=\"2\" key=\"3\" ID='4'></f>\n"
         "</r>\n"},
        {"1d", only(false, true, false, false), 0,
         "the attribute name \"1d\" of the element \"e\" is not a valid XML name.", original},
        {"n", only(false, true, false, false), 3, "",
         "<r xmlns:p=\"urn:p\">\n"
         "<e  n = 'x&amp;1'\tname=\"id\"/>\n"
         "<f p:n=\"2\" key=\"3\" n='4'></f>\n"
         "</r>\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.with);
        writeFile(dir.file("in.xml"), original);
        XMLDocument doc = XMLDocument::Create();
        doc.LoadFile(dir.file("in.xml"));
        XMLSearch search(doc, "id", c.options);
        // Every counted match ends up either replaced or refused, which the next checks hold.
        const std::uint64_t counted = search.CountAll();
        const XMLSearch::ReplaceAllResult result = search.ReplaceAll(c.with);
        EXPECT_EQ(result.replaced, c.replaced);
        EXPECT_EQ(result.replaced + result.refused, counted);
        EXPECT_EQ(result.refusal, c.refusal);
        doc.SaveFile(dir.file("out.xml"));
        EXPECT_EQ(readFile(dir.file("out.xml")), c.saved);
        // When nothing was replaced, no undo step is recorded.
        if (result.replaced == 0) {
            EXPECT_FALSE(doc.CanUndo());
            continue;
        }
        EXPECT_EQ(doc.UndoName(), "Replace All");
        // One Undo restores the original bytes and leaves nothing to undo, so all the replacements
        // form a single step.
        doc.Undo();
        EXPECT_FALSE(doc.CanUndo());
        doc.SaveFile(dir.file("back.xml"));
        EXPECT_EQ(readFile(dir.file("back.xml")), original);
        doc.Redo();
        doc.SaveFile(dir.file("again.xml"));
        EXPECT_EQ(readFile(dir.file("again.xml")), c.saved);
    }
}

TEST_F(Search, ReplaceRenamesOneAttribute)
{
    XMLSearch search(doc, "note", only(false, true, false, false));
    const std::optional<XMLMatch> m = search.FindNext(std::nullopt, true, false);
    ASSERT_TRUE(m);
    // The element already has "id", so that rename is refused. The renamed attribute then keeps
    // its position (2) and its decoded value.
    EXPECT_EQ(search.Replace(*m, "id"), "the element already has an attribute \"id\".");
    EXPECT_EQ(search.Replace(*m, "title"), "");
    EXPECT_EQ(doc.GetNode(m->key).Properties().Item(2).Name(), "title");
    EXPECT_EQ(doc.GetNode(m->key).Properties().Item(2).Value(), "Caf\xC3\xA9 & bar");
    EXPECT_EQ(doc.UndoName(), "Replace");
}

TEST_F(Search, AnExpressionReplacementTakesTheGroups)
{
    XMLSearchOptions regex = only(false, false, true, false);
    regex.regularExpression = true;
    XMLSearch search(doc, "(\\w)(\\d)", regex);
    // Of the values, only "a1" and "b2" have a word character followed by a digit; "$2$1" swaps
    // the two groups.
    EXPECT_EQ(search.ReplaceAll("$2$1").replaced, 2u);
    EXPECT_EQ(doc.Children().Item(1).Properties().Item(1).Value(), "1a");
    EXPECT_EQ(doc.Children().Item(2).Properties().Item(1).Value(), "2b");
}

// --- The oracle: Find All against a plain walk through the public interface ------------------

struct Walked
{
    std::vector<std::pair<int, std::string>> fields; // kind, text, in document order
};

// Fields are listed in the order search reports them: the name, each attribute name then its
// value, then the text segments interleaved with the children. Segment i (0-based) comes before
// child i+1 (1-based), so n children give n+1 segments, even when a segment is empty.
void walk(const XMLDocument& e, Walked& out)
{
    out.fields.emplace_back(0, e.Name());
    for (const XMLProperty& p : e.Properties()) {
        out.fields.emplace_back(1, p.Name());
        out.fields.emplace_back(2, p.Value());
    }
    const int children = e.Children().Count();
    for (int i = 0; i <= children; ++i) {
        // TextKey returns the key as text, which is turned into an XMLKey with stoll.
        out.fields.emplace_back(3, e.GetText(static_cast<XMLKey>(std::stoll(e.TextKey(i)))));
        if (i < children)
            walk(e.Children().Item(i + 1), out);
    }
}

// Only ASCII letters, digits and underscore count as word characters here; every byte of a
// multi-byte UTF-8 character does not.
bool wordChar(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// Case is folded in ASCII only, which is enough because the generated content's only non-ASCII
// letters sit between spaces.
std::size_t plainMatches(const std::string& text, const std::string& pattern, bool matchCase,
                         bool wholeWord)
{
    std::string t = text;
    std::string p = pattern;
    if (!matchCase) {
        for (char& c : t)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        for (char& c : p)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    std::size_t n = 0;
    std::size_t at = 0;
    // After a match, the count moves past it, so "aa" counts once in "aaa". After a rejected
    // partial word it moves one byte, so a later overlapping occurrence can still count.
    while ((at = t.find(p, at)) != std::string::npos) {
        const bool word = !wholeWord
                          || ((at == 0 || !wordChar(t[at - 1]))
                              && (at + p.size() == t.size() || !wordChar(t[at + p.size()])));
        if (word) {
            ++n;
            at += p.size();
        } else {
            ++at;
        }
    }
    return n;
}

// Each level holds 0 to 4 items, and each item becomes an element about one time in three while
// depth is below 4. Element names include the prefix "x:", which the root declares. Word items mix
// references, including "&co;" from the DOCTYPE, CDATA, comments and CRLF.
std::string randomContent(std::mt19937& rng, int depth)
{
    static const std::vector<std::string> words = {
        "ab",
        "Ab",
        "b a",
        "a_b",
        "&amp;",
        "&co;",
        "<![CDATA[a<b]]>",
        "<!--ab-->",
        "\r\n",
        "ba",
        " \xC3\xA9 Ab \xE6\x97\xA5 bA "}; // spaced: word ends agree
    static const std::vector<std::string> names = {"a", "ab", "b", "x:ab", "bA"};
    std::string out;
    const int n = std::uniform_int_distribution<int>(0, 4)(rng);
    for (int i = 0; i < n; ++i) {
        if (depth < 4 && rng() % 3 == 0) {
            const std::string& name = names[rng() % names.size()];
            out += "<" + name;
            if (rng() % 2)
                out += " at=\"" + std::string(rng() % 2 ? "a&amp;b" : "Ab ab") + "\"";
            out += ">" + randomContent(rng, depth + 1) + "</" + name + ">";
        } else {
            out += words[rng() % words.size()];
        }
    }
    return out;
}

TEST(SearchOracle, FindAllAgreesWithAPlainWalk)
{
    // A fixed seed makes every run generate the same 60 documents.
    std::mt19937 rng(19);
    TempDir dir;
    const std::vector<std::string> patterns = {"a", "ab", "b a", "A", "ba", "a_b", "&", "x:"};
    for (int round = 0; round < 60; ++round) {
        const std::string xml = "<!DOCTYPE r [<!ENTITY co \"ab &amp; ba\">]><r xmlns:x=\"u\">"
                                + randomContent(rng, 0) + "</r>";
        writeFile(dir.file("r.xml"), xml);
        XMLDocument doc = XMLDocument::Create();
        doc.LoadFile(dir.file("r.xml"));
        if (round % 2) {
            // Edited texts are held apart from the file's bytes: the root's first and last.
            const int last = doc.Children().Count();
            // These are the first and last segments of the root. When the root has no children
            // both indices are 0, and that one segment gets " bA\r\nab a_b" appended twice.
            for (const int i : {0, last}) {
                const auto key = static_cast<XMLKey>(std::stoll(doc.TextKey(i)));
                doc.SetText(key, doc.GetText(key) + (i ? "ab" : " bA\r\nab a_b"));
            }
        }
        Walked walked;
        // The walk is done after the edits, so the oracle reads the edited texts.
        walk(doc, walked);
        for (const std::string& pattern : patterns) {
            for (int flags = 0; flags < 4; ++flags) {
                XMLSearchOptions o;
                o.matchCase = flags & 1;
                o.wholeWord = flags & 2;
                // Each field kind left out now and then.
                const unsigned scope = rng() % 3 ? 15u : static_cast<unsigned>(rng() % 16);
                o.elementNames = scope & 1;
                o.attributeNames = scope & 2;
                o.attributeValues = scope & 4;
                o.texts = scope & 8;
                XMLSearch search(doc, pattern, o);
                const std::vector<XMLMatch> all = search.FindAll();
                ASSERT_EQ(search.CountAll(), all.size());
                // The kinds of the matches in document order.
                std::vector<int> kinds;
                for (const XMLMatch& m : all)
                    kinds.push_back(static_cast<int>(m.field));
                std::vector<int> expected;
                for (const auto& [kind, text] : walked.fields) {
                    if (!(scope & (1u << kind)))
                        continue;
                    // Only the kinds are compared, so a field with n matches adds its kind n
                    // times.
                    expected.insert(expected.end(),
                                    plainMatches(text, pattern, o.matchCase, o.wholeWord), kind);
                }
                ASSERT_EQ(kinds, expected) << xml << "\n" << pattern << " flags " << flags;
                // Next from each match gives the next one, Previous the one before.
                std::optional<XMLMatch> at;
                for (const XMLMatch& m : all) {
                    at = search.FindNext(at, true, false);
                    ASSERT_TRUE(at && *at == m) << xml << "\n" << pattern;
                }
                at.reset();
                for (auto m = all.rbegin(); m != all.rend(); ++m) {
                    at = search.FindNext(at, false, false);
                    ASSERT_TRUE(at && *at == *m) << xml << "\n" << pattern;
                }
                if (all.empty())
                    continue;
                // Going backward from the first match without wrapping gives nothing. With a
                // single match, wrapping either way returns that match itself.
                ASSERT_FALSE(search.FindNext(all.front(), false, false));
                // Wrapping goes round to the other end (to the match itself when alone).
                ASSERT_EQ(search.FindNext(all.front(), false, true), all.back());
                ASSERT_EQ(search.FindNext(all.back(), true, true), all.front());
            }
        }
    }
}

} // namespace

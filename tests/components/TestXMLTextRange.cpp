// SetText with the changed range of a keystroke against SetText with the whole edited text, on
// twin documents: after every edit the two hold the same text, raise the same events, return
// the same answer and save the same bytes, and undo and redo take both through the same states.

#include "XMLDocument.h"
#include "XmlTestSupport.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using xmltest::EventLog;
using xmltest::utf16;

std::vector<XMLKey> segmentsOf(const XMLDocument& root)
{
    std::vector<XMLKey> out;
    std::vector<XMLDocument> elements{root};
    for (std::size_t i = 0; i < elements.size(); ++i) {
        const XMLNodes children = elements[i].Children();
        for (int c = 0; c <= children.Count(); ++c) {
            out.push_back(KeyFromText(elements[i].TextKey(c)));
            if (c >= 1)
                elements.push_back(children.Item(c));
        }
    }
    return out;
}

struct Fixture
{
    const char* name;
    std::string bytes;
};

const std::vector<Fixture>& fixtures()
{
    static const std::vector<Fixture> all{
        {"references", "<!DOCTYPE r [<!ENTITY e \"ent\">]>\n<r>t&#x41;&e;u&amp;v&#13;w&#x1F600;x"
                       "<c>&lt;&gt;&#233;</c>&e;aa&#97;a<c/>&#x1F600;&#x1F601;</r>\n"},
        {"cdata-comments", "<r><![CDATA[a<b]]><!--c1-->xx<?pi d?>y<![CDATA[]]>tail<!--c2-->"
                           "<![CDATA[z]]>\n<x>q</x></r>"},
        {"crlf", "<?xml version=\"1.0\"?>\r\n<r>\r\n  l1\r\nl2\r\n  <b>\r</b>\r\n</r>\r\n"},
        {"astral", "<r>\xF0\x9F\x98\x80\xF0\x9F\x98\x81 a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"
                   "<c>\xF0\x9F\x98\x80</c></r>"},
        {"windows-1252", "<?xml version=\"1.0\" encoding=\"windows-1252\"?>\n<r>"
                         "caf\xE9 \x80\x80 <s>\xE0</s>\n<s/></r>\n"},
        {"shift_jis", "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?>\n<r>"
                      "\x93\xfa\x96\x7b<s>\x8c\xea</s></r>\n"},
    };
    return all;
}

// Pieces of inserted text: plain and repeated characters, markup characters, line ends,
// characters of two and three UTF-8 bytes, of two UTF-16 units, and unpaired halves.
const std::vector<std::u16string>& insertions()
{
    static const std::vector<std::u16string> all{
        u"a",
        u"aa",
        u"x",
        u" ",
        u"&",
        u"<",
        u"]]>",
        u"\n",
        u"\r\n",
        u"\r",
        u"\u00E9",
        u"\u20AC",
        u"\U0001F600",
        u"\U0001F601",
        std::u16string(1, char16_t(0xD83D)),
        std::u16string(1, char16_t(0xDE00)),
        u"ent",
        u"l1",
    };
    return all;
}

class TextRange : public ::testing::Test
{
protected:
    xmltest::TempDir dir;

    // Saves both; the same bytes, or the same refusal.
    void expectSameSave(XMLDocument& ranged, XMLDocument& whole, std::string* bytes = nullptr)
    {
        std::string rangedError;
        std::string wholeError;
        try {
            ranged.SaveFile(dir.file("ranged.xml"));
        } catch (const XMLError& error) {
            rangedError = error.what();
        }
        try {
            whole.SaveFile(dir.file("whole.xml"));
        } catch (const XMLError& error) {
            wholeError = error.what();
        }
        ASSERT_EQ(rangedError, wholeError);
        if (!wholeError.empty())
            return;
        const std::string saved = xmltest::readFile(dir.file("whole.xml"));
        ASSERT_EQ(xmltest::readFile(dir.file("ranged.xml")), saved);
        if (bytes)
            *bytes = saved;
    }

    // Random range edits of the file's texts, each made as a range in one document and as the
    // whole edited text in its twin.
    void check(const std::string& path, unsigned seed, int edits)
    {
        SCOPED_TRACE(path + " seed " + std::to_string(seed));
        std::mt19937 random(seed);
        XMLDocument ranged = XMLDocument::Create();
        XMLDocument whole = XMLDocument::Create();
        EventLog rangedEvents;
        EventLog wholeEvents;
        ranged.SetListener(&rangedEvents);
        whole.SetListener(&wholeEvents);
        ranged.LoadFile(path);
        whole.LoadFile(path);
        const std::vector<XMLKey> segments = segmentsOf(ranged);
        ASSERT_EQ(segments, segmentsOf(whole));
        const std::string original = xmltest::readFile(path);
        const auto pick = [&](std::size_t n) {
            return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
        };
        XMLKey key = segments[pick(segments.size())];
        for (int edit = 0; edit < edits; ++edit) {
            if (pick(6) == 0) {
                key = segments[pick(segments.size())];
            } else if (pick(10) == 0) {
                ranged.EndTyping();
                whole.EndTyping();
            }
            std::u16string text = utf16(whole.GetText(key));
            ASSERT_EQ(utf16(ranged.GetText(key)), text);
            // Mostly a keystroke; sometimes a paste or a cut; the range may split a character
            // of two units.
            const std::size_t position = pick(text.size() + 1);
            const std::size_t removed = pick(4) == 0 ? pick(text.size() - position + 1)
                                                     : std::min<std::size_t>(
                                                         pick(2), text.size() - position);
            std::u16string inserted;
            for (std::size_t n = pick(4) == 0 ? pick(4) : 1; n > 0; --n)
                inserted += insertions()[pick(insertions().size())];
            text.replace(position, removed, inserted);
            rangedEvents.lines.clear();
            wholeEvents.lines.clear();
            const bool rangedStored = ranged.SetText(key, position, removed, inserted);
            const bool wholeStored = whole.SetText(key, std::u16string_view(text));
            SCOPED_TRACE("edit " + std::to_string(edit));
            ASSERT_EQ(rangedStored, wholeStored);
            ASSERT_EQ(ranged.GetText(key), whole.GetText(key));
            ASSERT_EQ(rangedEvents.lines, wholeEvents.lines);
            ASSERT_EQ(ranged.CanUndo(), whole.CanUndo());
            ASSERT_EQ(ranged.UndoName(), whole.UndoName());
            if (edit % 4 == 3 || edit == edits - 1) {
                ASSERT_NO_FATAL_FAILURE(expectSameSave(ranged, whole));
            }
        }
        // The same steps: undoing them all gives back the loaded bytes; redoing them all, the
        // save before the undo (none, when that save was refused).
        std::string edited;
        ASSERT_NO_FATAL_FAILURE(expectSameSave(ranged, whole, &edited));
        std::string saved;
        while (whole.CanUndo()) {
            ASSERT_TRUE(ranged.CanUndo());
            ASSERT_EQ(ranged.Undo().Name, whole.Undo().Name);
            ASSERT_NO_FATAL_FAILURE(expectSameSave(ranged, whole, &saved));
        }
        EXPECT_FALSE(ranged.CanUndo());
        EXPECT_EQ(saved, original);
        std::string redone;
        while (whole.CanRedo()) {
            ASSERT_EQ(ranged.Redo().Name, whole.Redo().Name);
            redone.clear();
            ASSERT_NO_FATAL_FAILURE(expectSameSave(ranged, whole, &redone));
        }
        EXPECT_FALSE(ranged.CanRedo());
        EXPECT_EQ(redone, edited) << "save after redoing all";
    }
};

} // namespace

TEST_F(TextRange, GivesWhatTheWholeEditedTextGives)
{
    for (const Fixture& fixture : fixtures()) {
        const std::string path = dir.file(std::string(fixture.name) + ".xml");
        xmltest::writeFile(path, fixture.bytes);
        for (unsigned seed = 1; seed <= 10; ++seed) {
            check(path, seed, 24);
            if (HasFatalFailure())
                return;
        }
    }
}

TEST_F(TextRange, ARangeOutsideTheTextIsRefused)
{
    const std::string path = dir.file("short.xml");
    xmltest::writeFile(path, "<r>abc</r>");
    XMLDocument doc = XMLDocument::Create();
    doc.LoadFile(path);
    const XMLKey key = KeyFromText(doc.TextKey(0));
    EXPECT_THROW(doc.SetText(key, 4, 0, u"x"), XMLError);
    EXPECT_THROW(doc.SetText(key, 2, 2, u"x"), XMLError);
    EXPECT_EQ(doc.GetText(key), "abc");
    EXPECT_FALSE(doc.SetText(key, 3, 0, u"d"));
    EXPECT_EQ(doc.GetText(key), "abcd");
}

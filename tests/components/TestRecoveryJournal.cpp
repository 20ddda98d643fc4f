// The recovery journal: edits journalled while a document is edited, replayed on the same file,
// give the same document (and the same save); typing is grouped; a damaged journal, an unknown
// entry or a file changed since the edits began is refused with nothing applied; and a process
// killed at random moments leaves a journal that replays to a state it had flushed.
#include "RecoveryJournal.h"
#include "SaveFaults.h"
#include "XmlTestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

using namespace faults;

namespace {

const std::string kOriginal = "<?xml version=\"1.0\"?>\n"
                              "<list a=\"1\" b=\"2\">\n"
                              "  <item>first</item>\n"
                              "  <item>second \xc3\xa9t\xc3\xa9</item>\n"
                              "  <gone>x</gone>\n"
                              "</list>\n";

XMLKey KeyOf(const XMLDocument& node)
{
    return KeyFromText(node.Key());
}

XMLKey TextKeyOf(const XMLDocument& node, int index)
{
    return KeyFromText(node.TextKey(index));
}

// A text box's keystroke: the document takes the new text, the journal the change.
void Type(XMLDocument& doc, RecoveryJournal& journal, XMLKey key, std::size_t at,
          std::size_t removed, const std::u16string& inserted)
{
    std::u16string text;
    for (const char c : doc.GetText(key))
        text += static_cast<char16_t>(static_cast<unsigned char>(c)); // ASCII texts here
    text.replace(at, removed, inserted);
    doc.SetText(key, std::u16string_view(text));
    journal.SetText(key, at, removed, inserted);
}

class RecoveryJournalTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        file = dir.file("doc.xml");
        testfiles::writeFile(file, kOriginal);
        folder = dir.file("state/recovery");
        testfiles::writeFile(dir.file("part.xml"), "<part kind=\"imported\">from a file</part>");
    }
    XMLDocument load() const
    {
        XMLDocument doc = XMLDocument::Create();
        doc.LoadFile(file);
        return doc;
    }
    // Every kind of edit, each journalled as the window does.
    void editEverything(XMLDocument& doc, RecoveryJournal& journal)
    {
        XMLDocument first = doc.Children().Item(1);
        first.SetName("entry");
        journal.SetName(KeyOf(first), "entry");
        doc.SetPropertyValue(2, "two");
        journal.SetPropertyValue(KeyOf(doc), 2, "two");
        first.Properties().Add("id", "e1");
        journal.AddProperty(KeyOf(first), "id", "e1");
        doc.Properties().Remove(1);
        journal.RemoveProperty(KeyOf(doc), 1);
        // Typing "abc", a backspace, "X" at the start, then a paste at the end.
        const XMLKey t = TextKeyOf(first, 0);
        Type(doc, journal, t, 5, 0, u"a");
        Type(doc, journal, t, 6, 0, u"b");
        Type(doc, journal, t, 7, 0, u"c");
        Type(doc, journal, t, 7, 1, u"");
        Type(doc, journal, t, 0, 0, u"X");
        const std::size_t end = doc.GetText(t).size();
        Type(doc, journal, t, end, 0, u" pasted <b>");
        XMLDocument gone = doc.Children().Item(3);
        journal.RemoveNode(KeyOf(gone));
        doc.RemoveNode(gone);
        const XMLKey after = TextKeyOf(doc, 1);
        const std::string bytes = testfiles::readFile(dir.file("part.xml"));
        doc.ImportFile(dir.file("part.xml"), after);
        journal.ImportFile(after, bytes);
        // The imported file changes afterwards: the journal holds the bytes imported.
        testfiles::writeFile(dir.file("part.xml"), "<other/>");
        XMLDocument part = doc.Children().Item(2);
        part.SetName("piece");
        journal.SetName(KeyOf(part), "piece");
    }

    xmltest::TempDir dir;
    std::string file;
    std::string folder;
};

} // namespace

TEST_F(RecoveryJournalTest, ReplayOnTheSameFileGivesTheEditedDocumentAndItsSave)
{
    XMLDocument edited = load();
    std::string journalPath;
    {
        RecoveryJournal journal(folder, file);
        journalPath = journal.Path();
        editEverything(edited, journal);
        journal.Flush();
    }
    ASSERT_EQ(ListRecoveryFiles(folder).size(), 1u);
    EXPECT_EQ(ListRecoveryFiles(folder)[0].origin.path, file);

    XMLDocument restored = load();
    ReplayRecoveryFile(journalPath, restored);
    EXPECT_EQ(restored.XML(), edited.XML());
    edited.SaveFile(dir.file("edited.xml"));
    restored.SaveFile(dir.file("restored.xml"));
    EXPECT_TRUE(testfiles::readFile(dir.file("restored.xml"))
                == testfiles::readFile(dir.file("edited.xml")))
        << testfiles::readFile(dir.file("restored.xml"));
}

// Undo, redo, typing pauses and named steps are journalled too: the replay has the same
// history, step for step, as the document that was edited.
TEST_F(RecoveryJournalTest, ReplayBuildsTheSameUndoHistory)
{
    XMLDocument edited = load();
    std::string journalPath;
    {
        RecoveryJournal journal(folder, file);
        journalPath = journal.Path();
        const XMLKey t = TextKeyOf(edited.Children().Item(1), 0);
        Type(edited, journal, t, 0, 0, u"a");
        Type(edited, journal, t, 1, 0, u"b");
        edited.EndTyping();
        journal.EndTyping();
        journal.EndTyping(); // a second pause writes nothing more
        Type(edited, journal, t, 2, 0, u"c");
        XMLDocument first = edited.Children().Item(1);
        first.SetName("entry");
        journal.SetName(KeyOf(first), "entry");
        edited.BeginStep("Drop");
        journal.BeginStep("Drop");
        const XMLKey after = TextKeyOf(edited, 1);
        edited.ImportFile(dir.file("part.xml"), after);
        journal.ImportFile(after, testfiles::readFile(dir.file("part.xml")));
        edited.ImportFile(dir.file("part.xml"), after);
        journal.ImportFile(after, testfiles::readFile(dir.file("part.xml")));
        edited.EndStep();
        journal.EndStep();
        for (int i = 0; i < 3; ++i) {
            ASSERT_FALSE(edited.Undo().Name.empty());
            journal.Undo();
        }
        ASSERT_FALSE(edited.Redo().Name.empty());
        journal.Redo();
        journal.Flush();
    }
    XMLDocument restored = load();
    ReplayRecoveryFile(journalPath, restored);
    // Step for step: the same content, the same names, back to the loaded file and forward.
    for (;;) {
        ASSERT_EQ(restored.XML(), edited.XML());
        ASSERT_EQ(restored.UndoName(), edited.UndoName());
        ASSERT_EQ(restored.RedoName(), edited.RedoName());
        if (edited.Undo().Name.empty())
            break;
        restored.Undo();
    }
    EXPECT_FALSE(restored.CanUndo());
    EXPECT_EQ(restored.XML(), load().XML());
    while (!edited.Redo().Name.empty()) {
        restored.Redo();
        ASSERT_EQ(restored.XML(), edited.XML());
    }
    EXPECT_FALSE(restored.CanRedo());
}

// A journal restored into a window goes on in a new file: its entries, then the new ones.
TEST_F(RecoveryJournalTest, ContinueFromCopiesTheEntriesAndClosesAnOpenStep)
{
    XMLDocument edited = load();
    std::string oldPath;
    {
        RecoveryJournal journal(folder, file);
        oldPath = journal.Path();
        XMLDocument first = edited.Children().Item(1);
        edited.BeginStep("Drop"); // the process died inside the step
        journal.BeginStep("Drop");
        first.SetName("entry");
        journal.SetName(KeyOf(first), "entry");
        journal.Flush();
        edited.EndStep();
    }
    std::unique_ptr<RecoveryJournal> next = RecoveryJournal::ContinueFrom(folder, oldPath);
    EXPECT_NE(next->Path(), oldPath);
    struct stat info = {};
    EXPECT_NE(::stat(oldPath.c_str(), &info), 0) << "the old journal is gone";
    edited.SetPropertyValue(1, "one");
    next->SetPropertyValue(KeyOf(edited), 1, "one");
    next->Flush();
    const std::string nextPath = next->Path();
    next.reset();
    XMLDocument restored = load();
    ReplayRecoveryFile(nextPath, restored);
    EXPECT_EQ(restored.XML(), edited.XML());
    EXPECT_EQ(restored.UndoName(), "Edit Value");
    restored.Undo();
    EXPECT_EQ(restored.UndoName(), "Drop");
}

// Keystrokes that touch each other are one entry; an edit elsewhere starts another.
TEST_F(RecoveryJournalTest, TypingIsGrouped)
{
    XMLDocument doc = load();
    RecoveryJournal journal(folder, file);
    const XMLKey t = TextKeyOf(doc.Children().Item(1), 0);
    std::size_t at = 2;
    for (int i = 0; i < 5000; ++i) {
        if (i % 7 == 6) {
            Type(doc, journal, t, --at, 1, u""); // backspace
        } else {
            Type(doc, journal, t, at++, 0, u"w");
        }
    }
    EXPECT_EQ(journal.EntryCount(), 1u);
    Type(doc, journal, t, 0, 0, u"<"); // not touching the group
    EXPECT_EQ(journal.EntryCount(), 2u);
    journal.Flush();
    struct stat info = {};
    ASSERT_EQ(::stat(journal.Path().c_str(), &info), 0);
    EXPECT_LT(info.st_size, 5000 + 400) << "the journal grows with the keystrokes";
    XMLDocument restored = load();
    ReplayRecoveryFile(journal.Path(), restored);
    EXPECT_EQ(restored.XML(), doc.XML());
}

// Each way a journal can be unusable: refused with a sentence that says why, nothing applied.
TEST_F(RecoveryJournalTest, UnusableJournalsAreRefusedWithNothingApplied)
{
    const struct
    {
        const char* name;
        std::function<void(const std::string& journal, const std::string& file)> spoil;
        const char* says;
    } cases[] = {
        {"a byte changed in an entry",
         [](const std::string& j, const std::string&) {
             std::string bytes = testfiles::readFile(j);
             bytes[bytes.size() - 4] ^= 0x20;
             testfiles::writeFile(j, bytes);
         },
         "is damaged at byte"},
        {"not a journal",
         [](const std::string& j, const std::string&) { testfiles::writeFile(j, "hello"); },
         "is not a recovery file"},
        {"an entry of a later version",
         [](const std::string& j, const std::string&) {
             const std::string payload = "4:sort";
             char head[32];
             std::snprintf(head, sizeof head, "E%08zx", payload.size());
             // The checksum of "4:sort" (CRC-32).
             std::ofstream(j, std::ios::app) << head << "b5d86901\n" << payload << "\n";
         },
         "does not know (sort)"},
        {"the file changed since",
         [](const std::string&, const std::string& f) {
             testfiles::writeFile(f, "<list a=\"9\"/>");
         },
         "the file was changed since they were made"},
        {"the file touched, same bytes",
         [](const std::string&, const std::string& f) {
             const timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
             ::utimensat(AT_FDCWD, f.c_str(), times, 0);
         },
         "the file was changed since they were made"},
        {"the file gone", [](const std::string&, const std::string& f) { ::unlink(f.c_str()); },
         "the file is gone"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testfiles::writeFile(file, kOriginal);
        XMLDocument edited = load();
        std::string journalPath;
        {
            RecoveryJournal journal(folder, file);
            journalPath = journal.Path();
            editEverything(edited, journal);
        }
        XMLDocument restored = load();
        const std::string before = restored.XML();
        c.spoil(journalPath, file);
        std::string message;
        try {
            ReplayRecoveryFile(journalPath, restored);
        } catch (const RecoveryError& error) {
            message = error.what();
        }
        EXPECT_NE(message.find(c.says), std::string::npos) << message;
        EXPECT_EQ(restored.XML(), before);
        const std::string aside = SetRecoveryFileAside(journalPath);
        EXPECT_EQ(aside, journalPath + ".damaged");
        EXPECT_TRUE(ListRecoveryFiles(folder).empty());
        ::unlink(aside.c_str());
    }
}

// A replace is done again by the search that made it: one that finds other matches, or none
// where it found one, is refused rather than giving another document.
TEST_F(RecoveryJournalTest, AReplaceThatDoesNotFitIsRefused)
{
    const XMLDocument doc = load();
    const XMLSearch names(doc, "item", {});
    const std::vector<XMLMatch> matches = XMLSearch(doc, "item", {}).FindAll();
    ASSERT_EQ(matches.size(), 2u);
    XMLMatch moved = matches[0];
    ++moved.begin;
    ++moved.end;
    XMLMatch unknown = matches[1];
    unknown.key += 1000;
    const struct
    {
        const char* name;
        std::function<void(RecoveryJournal&)> write;
    } cases[] = {
        {"another number replaced",
         [&](RecoveryJournal& j) { j.ReplaceAll(names, "entry", std::nullopt, 3); }},
        {"stopped at a field the file has not",
         [&](RecoveryJournal& j) { j.ReplaceAll(names, "entry", unknown, 1); }},
        {"no match where it was", [&](RecoveryJournal& j) { j.Replace(names, moved, "entry"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string journalPath;
        {
            RecoveryJournal journal(folder, file);
            journalPath = journal.Path();
            c.write(journal);
        }
        XMLDocument restored = load();
        std::string message;
        try {
            ReplayRecoveryFile(journalPath, restored);
        } catch (const RecoveryError& error) {
            message = error.what();
        }
        EXPECT_NE(message.find("does not fit the document"), std::string::npos) << message;
        ::unlink(journalPath.c_str());
    }
}

// An entry cut short at the end (killed while appending) ends the journal: what came before it
// replays.
TEST_F(RecoveryJournalTest, EntryCutShortAtTheEndEndsTheJournal)
{
    XMLDocument doc = load();
    RecoveryJournal journal(folder, file);
    XMLDocument first = doc.Children().Item(1);
    first.SetName("kept");
    journal.SetName(KeyOf(first), "kept");
    journal.Flush();
    const std::string expected = doc.XML();
    journal.SetName(KeyOf(first), "lost-in-the-crash");
    journal.Flush();
    const std::string bytes = testfiles::readFile(journal.Path());
    testfiles::writeFile(journal.Path(), bytes.substr(0, bytes.size() - 12));
    XMLDocument restored = load();
    ReplayRecoveryFile(journal.Path(), restored);
    EXPECT_EQ(restored.XML(), expected);
}

TEST_F(RecoveryJournalTest, DiscardRemovesTheFileAndTheFolderFollowsXdgStateHome)
{
    {
        RecoveryJournal journal(folder, file);
        // Locked while it lives: another window must not offer to restore it.
        EXPECT_TRUE(ListRecoveryFiles(folder).empty());
        journal.Discard();
    }
    EXPECT_TRUE(ListRecoveryFiles(folder).empty());
    const char* saved = std::getenv("XDG_STATE_HOME");
    const std::string keep = saved != nullptr ? saved : "";
    ::setenv("XDG_STATE_HOME", dir.file("xdg").c_str(), 1);
    EXPECT_EQ(RecoveryJournal::Folder(), dir.file("xdg") + "/tarvo-xmlviewer/recovery");
    struct stat info = {};
    EXPECT_EQ(::stat(RecoveryJournal::Folder().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    if (saved != nullptr)
        ::setenv("XDG_STATE_HOME", keep.c_str(), 1);
    else
        ::unsetenv("XDG_STATE_HOME");
}

// A child edits at random and flushes at random; after each flush it reports the document it
// then had. Killed with SIGKILL at a random moment, its journal replays to the last state it
// reported, or to one it flushed but had no time to report.
TEST_F(RecoveryJournalTest, ProcessKilledAtRandomLeavesAJournalOfAFlushedState)
{
    std::mt19937 random(20261213);
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string roundFolder = folder + std::to_string(round);
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const unsigned seed = random();
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            std::mt19937 r(seed);
            XMLDocument doc = load();
            RecoveryJournal journal(roundFolder, file);
            const XMLKey t = TextKeyOf(doc.Children().Item(1), 0);
            std::size_t at = 0;
            for (int i = 0;; ++i) {
                if (r() % 3 == 0) {
                    XMLDocument item = doc.Children().Item(2);
                    const std::string name = "n" + std::to_string(i);
                    item.SetName(name);
                    journal.SetName(KeyOf(item), name);
                } else {
                    Type(doc, journal, t, at++, 0, u"k");
                }
                if (r() % 5 == 0) {
                    journal.Flush();
                    const std::string state = doc.XML();
                    const std::string record = std::to_string(state.size()) + ":" + state;
                    if (::write(fds[1], record.data(), record.size()) < 0)
                        ::_exit(1);
                }
            }
        }
        ::close(fds[1]);
        std::vector<std::string> reported;
        std::string stream;
        const auto readSome = [&] {
            char buffer[65536];
            const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
            if (n == 0)
                return false; // the child ended by itself
            if (n > 0)
                stream.append(buffer, static_cast<std::size_t>(n));
            for (std::size_t colon; (colon = stream.find(':')) != std::string::npos;) {
                const std::size_t size = std::stoul(stream.substr(0, colon));
                if (stream.size() < colon + 1 + size)
                    break;
                reported.push_back(stream.substr(colon + 1, size));
                stream.erase(0, colon + 1 + size);
            }
            return true;
        };
        const std::size_t wanted = 5 + random() % 200;
        bool running = true;
        while (running && reported.size() < wanted)
            running = readSome();
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ::close(fds[0]);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child ended first";
        ASSERT_FALSE(reported.empty());

        const std::vector<RecoveryFile> left = ListRecoveryFiles(roundFolder);
        ASSERT_EQ(left.size(), 1u);
        XMLDocument restored = load();
        ReplayRecoveryFile(left[0].path, restored);
        const std::string state = restored.XML();
        // A state flushed after the last report is a longer one with the same beginning.
        const bool reportedState = state == reported.back();
        const bool later = state.size() >= reported.back().size()
                           && std::find(reported.begin(), reported.end(), state) == reported.end();
        EXPECT_TRUE(reportedState || later) << state;
    }
}

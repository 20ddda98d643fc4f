// Out of memory during a load or an import, wherever it happens (expat, the document, a
// listener such as the viewer's tree): the whole operation is abandoned with one sentence, the
// document is as before (fresh after a load, unchanged after an import), its memory is given
// back and it goes on working. Real shortages come from RLIMIT_AS in a child process.

#include "LargeDocuments.h"
#include "MemoryLimit.h"
#include "XMLDocument.h"
#include "XmlTestSupport.h"

#include <gtest/gtest.h>

#include <new>

using namespace xmltest;

namespace {

constexpr std::size_t kMB = std::size_t(1) << 20;

// Runs fail at the n-th add event (counted from 1).
class FailingListener : public Mirror
{
public:
    FailingListener(int failAt, std::function<void()> fail)
        : m_failAt(failAt)
        , m_fail(std::move(fail))
    {}
    int seen = 0;
    void NodeAdded(const std::string& relative, int relationship, XMLKey key,
                   const std::string& name) override
    {
        count();
        Mirror::NodeAdded(relative, relationship, key, name);
    }
    void TextAdded(const std::string& relative, int relationship, XMLKey key,
                   const std::string& name) override
    {
        count();
        Mirror::TextAdded(relative, relationship, key, name);
    }

private:
    void count()
    {
        if (++seen == m_failAt)
            m_fail();
    }
    int m_failAt;
    std::function<void()> m_fail;
};

// Keeps a copy of every name it is told, as a tree does: it needs memory for each event.
class Hoarder : public XMLDocumentEvents
{
public:
    std::vector<std::string> labels;
    void NodeAdded(const std::string&, int, XMLKey, const std::string& name) override
    {
        labels.push_back(name + std::string(40, ' '));
    }
    void TextAdded(const std::string&, int, XMLKey, const std::string& name) override
    {
        labels.push_back(name + std::string(40, ' '));
    }
    void NodeRemoved(XMLKey) override {}
    void TextChanged(XMLKey) override {}
    void TextRemoved(XMLKey) override {}
    void Error(const std::string&) override {}
};

const char* const kSmall = "<r a='1'>one<b>two</b>three</r>";

TEST(OutOfMemory, ListenerRunningOutAbandonsTheLoadAtEveryEvent)
{
    TempDir dir;
    writeFile(dir.file("a.xml"), kSmall);
    writeFile(dir.file("b.xml"), "<s>x</s>");
    for (int failAt = 1; failAt <= 5; ++failAt) {
        FailingListener listener(failAt, [] { throw std::bad_alloc(); });
        XMLDocument doc = XMLDocument::Create();
        doc.SetListener(&listener);
        try {
            doc.LoadFile(dir.file("a.xml"));
            ADD_FAILURE() << "loaded, failing at event " << failAt;
        } catch (const XMLError& error) {
            EXPECT_EQ(std::string(error.what()),
                      "There is not enough memory to open \"" + dir.file("a.xml") + "\".");
        }
        EXPECT_EQ(listener.seen, failAt) << "the load went on after the listener failed";
        EXPECT_EQ(doc.Name(), "");
        EXPECT_EQ(doc.FileName(), "");
        doc.SetListener(nullptr);
        doc.LoadFile(dir.file("b.xml"));
        EXPECT_EQ(doc.XML(), "<s>x</s>");
    }
}

// An import that fails part-way through its events leaves the document exactly as it was: its
// content, its saved bytes, and keys that later events still agree on.
TEST(OutOfMemory, FailedImportIsTakenBackOut)
{
    struct Failure
    {
        const char* name;
        std::function<void()> raise;
        std::string message; // "" : the listener's own exception comes through
    };
    TempDir dir;
    const std::string base = "<?xml version='1.0'?>\n<r a='1'>one<b>two</b>three</r>\n";
    writeFile(dir.file("base.xml"), base);
    writeFile(dir.file("in.xml"), "<i k='v'>x<j/>y<j>z</j></i>");
    const Failure failures[] = {
        {"memory", [] { throw std::bad_alloc(); },
         "There is not enough memory to open \"" + dir.file("in.xml") + "\"."},
        {"other", [] { throw std::runtime_error("listener"); }, ""},
    };
    for (const Failure& failure : failures) {
        for (int failAt = 1; failAt <= 7; ++failAt) { // the import raises 7 add events
            XMLDocument doc = XMLDocument::Create();
            doc.LoadFile(dir.file("base.xml"));
            const auto before = content(doc);
            XMLDocument b = doc.Children().Item(1);
            const XMLKey at = KeyFromText(b.TextKey(0));
            FailingListener listener(failAt, failure.raise);
            doc.SetListener(&listener);
            try {
                doc.ImportFile(dir.file("in.xml"), at);
                ADD_FAILURE() << "imported";
            } catch (const XMLError& error) {
                EXPECT_EQ(error.what(), failure.message) << failure.name;
            } catch (const std::runtime_error& error) {
                EXPECT_TRUE(failure.message.empty()) << error.what();
            }
            SCOPED_TRACE(std::string(failure.name) + " at event " + std::to_string(failAt));
            EXPECT_EQ(content(doc), before);
            doc.SaveFile(dir.file("same.xml"));
            EXPECT_EQ(readFile(dir.file("same.xml")), base);

            Mirror mirror = Mirror::fromDocument(doc);
            doc.SetListener(&mirror);
            doc.ImportFile(dir.file("in.xml"), at);
            EXPECT_TRUE(mirror.failure.empty()) << mirror.failure;
            EXPECT_TRUE(mirror == Mirror::fromDocument(doc));
            doc.SaveFile(dir.file("imported.xml"));
            EXPECT_EQ(readFile(dir.file("imported.xml")),
                      "<?xml version='1.0'?>\n<r a='1'>one<b>two<i k='v'>x<j/>y<j>z</j></i></b>"
                      "three</r>\n");
        }
    }
}

// A text edited before a failed import and then given its loaded text again is still written as
// it was loaded.
TEST(OutOfMemory, FailedImportKeepsTheLoadedSpellingOfEditedTexts)
{
    TempDir dir;
    const std::string base = "<r>&#65;<b/>x</r>";
    writeFile(dir.file("base.xml"), base);
    writeFile(dir.file("in.xml"), "<i/>");
    XMLDocument doc = XMLDocument::Create();
    doc.LoadFile(dir.file("base.xml"));
    const XMLKey text = KeyFromText(doc.TextKey(0));
    doc.SetText(text, "B");
    FailingListener listener(1, [] { throw std::bad_alloc(); });
    doc.SetListener(&listener);
    EXPECT_THROW(doc.ImportFile(dir.file("in.xml"), text), XMLError);
    doc.SetListener(nullptr);
    doc.SetText(text, "A");
    doc.SaveFile(dir.file("out.xml"));
    EXPECT_EQ(readFile(dir.file("out.xml")), base);
}

// A listener that renamed the imported element and changed its attribute before the import failed
// leaves nothing behind: a later import's element given that name and value is saved with them.
TEST(OutOfMemory, FailedImportForgetsEditsOfItsElements)
{
    struct Renamer : FailingListener
    {
        XMLDocument* doc = nullptr;
        using FailingListener::FailingListener;
        void NodeAdded(const std::string& relative, int relationship, XMLKey key,
                       const std::string& name) override
        {
            XMLDocument element = doc->GetNode(key);
            element.SetName("z");
            element.SetPropertyValue(1, "2");
            FailingListener::NodeAdded(relative, relationship, key, name);
        }
    };
    TempDir dir;
    writeFile(dir.file("base.xml"), "<r>t</r>");
    writeFile(dir.file("i.xml"), "<i a='1'>a</i>");
    writeFile(dir.file("j.xml"), "<j a='3'>a</j>");
    XMLDocument doc = XMLDocument::Create();
    doc.LoadFile(dir.file("base.xml"));
    const XMLKey text = KeyFromText(doc.TextKey(0));
    Renamer renamer(2, [] { throw std::runtime_error("listener"); });
    renamer.doc = &doc;
    doc.SetListener(&renamer);
    EXPECT_THROW(doc.ImportFile(dir.file("i.xml"), text), std::runtime_error);
    doc.SetListener(nullptr);
    doc.ImportFile(dir.file("j.xml"), text);
    XMLDocument imported = doc.Children().Item(1);
    imported.SetName("i");
    imported.SetPropertyValue(1, "1");
    doc.SaveFile(dir.file("out.xml"));
    EXPECT_EQ(readFile(dir.file("out.xml")), "<r>t<i a='1'>a</i></r>");
}

std::string manyElements(std::size_t bytes)
{
    return testdocs::largeDocument("r", bytes, [](int) { return "<a>t</a>"; });
}

// Loads the file in a child limited to budget more bytes. "" when the load either worked or
// failed with the one sentence and gave its memory back; otherwise what went wrong.
std::string loadLimited(const std::string& path, bool hoard, std::size_t budget,
                        const std::string& small, bool* loaded)
{
    const std::string result = memorylimit::runLimited(budget, [&]() -> std::string {
        Hoarder hoarder;
        XMLDocument doc = XMLDocument::Create();
        if (hoard)
            doc.SetListener(&hoarder);
        const std::size_t before = memorylimit::heapInUse();
        try {
            doc.LoadFile(path);
            return "loaded";
        } catch (const XMLError& error) {
            if (error.what() != NotEnoughMemoryToOpen(path))
                return std::string("message: ") + error.what();
        }
        std::vector<std::string>().swap(hoarder.labels); // the listener's, not the document's
        if (doc.Name() != "")
            return "the document is not fresh";
        const std::size_t after = memorylimit::heapInUse();
        if (after > before + kMB)
            return "memory kept: " + std::to_string((after - before) / 1024) + " KiB";
        doc.LoadFile(small);
        return doc.XML() == kSmall ? "refused" : "the next load failed";
    });
    *loaded = result == "loaded";
    return result == "loaded" || result == "refused" ? std::string() : result;
}

// The same file under growing limits: each load either works or is refused cleanly, and the
// shortage comes at different places (reading the file, expat, the records, the listener).
TEST(OutOfMemory, LoadsUnderAddressSpaceLimits)
{
    if (!memorylimit::kUsable)
        GTEST_SKIP() << "AddressSanitizer: no address space limit applies";
    TempDir dir;
    writeFile(dir.file("small.xml"), kSmall);
    struct Case
    {
        const char* name;
        std::string content;
        bool hoard;
    };
    const Case cases[] = {
        {"ManyElements", manyElements(8 * kMB), false},
        {"ManyElementsListenerHoards", manyElements(8 * kMB), true},
        // One long comment: expat holds all of it in its own buffers.
        {"LongComment", "<r><!--" + std::string(48 * kMB, 'c') + "--></r>", false},
        {"LongAttribute", "<r a='" + std::string(48 * kMB, 'v') + "'/>", false},
    };
    for (const Case& c : cases) {
        const std::string path = dir.file(std::string(c.name) + ".xml");
        writeFile(path, c.content);
        int refused = 0, loaded = 0;
        for (std::size_t budget = 8 * kMB; budget <= 1024 * kMB && loaded < 1; budget *= 2) {
            for (const std::size_t step : {budget, budget + budget / 2}) {
                bool ok = false;
                EXPECT_EQ(loadLimited(path, c.hoard, step, dir.file("small.xml"), &ok), "")
                    << c.name << " with " << step / kMB << " MB";
                ++(ok ? loaded : refused);
            }
        }
        EXPECT_GE(refused, 3) << c.name;
        EXPECT_GE(loaded, 1) << c.name;
    }
}

} // namespace

// Out of memory while the window loads a file (Open, the command line, a drop), wherever it runs
// out (expat, the document, the tree): the load is abandoned, one message names the file, the
// memory goes back, the tree is empty (or, after a drop, as before), and the window goes on
// working. Any other command that runs out of memory says so in plain words. Each runs in a
// child process under a real address-space limit.

#include "LargeDocuments.h"
#include "MemoryLimit.h"
#include "TreeControl.h"
#include "ViewerFixture.h"

#include <QClipboard>
#include <QDropEvent>
#include <QGuiApplication>
#include <QMimeData>
#include <QUrl>

#include <malloc.h>
#include <pthread.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

// One malloc arena for every thread, set before any thread starts. The window parses a file on
// a second thread, whose own arena would keep the memory that thread freed: a later command
// could take it without the address space growing, and no limit would bite.
const int kOneArena = mallopt(M_ARENA_MAX, 1);

// Thread stacks of 1 MiB instead of the 8 MiB glibc reserves by default. The limit is on address
// space, where an unused stack reservation counts in full, though it takes no memory: an 8 MiB
// stack for the parse thread would eat most of a small budget and decide alone where a load
// fails.
const int kSmallStacks = [] {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, std::size_t(1) << 20);
    const int result = pthread_setattr_default_np(&attributes);
    pthread_attr_destroy(&attributes);
    return result;
}();

constexpr std::size_t kMB = std::size_t(1) << 20;

class OutOfMemory : public ViewerFixture
{
protected:
    void SetUp() override
    {
        ViewerFixture::SetUp();
        if (!memorylimit::kUsable)
            GTEST_SKIP() << "AddressSanitizer: no address space limit applies";
        bigXml = QByteArray::fromStdString(
            testdocs::largeDocument("r", 2 * kMB, [](int) { return "<a x='1'>t</a>"; }));
        bigPath = writeFile(QStringLiteral("big.xml"), bigXml);
        smallPath = writeFile(QStringLiteral("small.xml"), "<s>x<t/>y</s>");
    }

    QString sentence(const QString& file) const
    {
        return QString::fromStdString(NotEnoughMemoryToOpen(file.toStdString()));
    }

    // After a load that was refused: one message, nothing left of the load, flags down, and
    // the window opens the next file.
    std::string afterRefusal(std::size_t before, const QString& file,
                             const std::vector<TreeRow>& treeBefore)
    {
        if (messageTexts() != QStringList{sentence(file)})
            return "messages: " + messageTexts().join(QStringLiteral(" | ")).toStdString();
        if (treeRows() != treeBefore)
            return "the tree holds " + std::to_string(treeRows().size()) + " nodes";
        if (window->mUpdating || window->mBuilding)
            return "a flag stayed up";
        const std::size_t after = memorylimit::heapInUse();
        if (after > before + 4 * kMB)
            return "memory kept: " + std::to_string((after - before) / 1024) + " KiB";
        window->OpenFile(smallPath);
        if (treeRows().size() != 5 || messageTexts().size() != 1)
            return "the next file did not open";
        return "refused";
    }

    // Runs load in children with growing limits until one loads. "" when every child either
    // loaded or was refused cleanly, at least twice refused.
    std::string underLimits(const std::function<std::string()>& load, std::size_t from = 8 * kMB)
    {
        int refused = 0;
        for (std::size_t budget = from; budget <= 2048 * kMB; budget *= 2) {
            const std::string result = memorylimit::runLimited(budget, load);
            if (result == "loaded")
                return refused >= 2 ? std::string() : "refused only " + std::to_string(refused);
            if (result != "refused")
                return "with " + std::to_string(budget / 1024) + " KiB: " + result;
            ++refused;
        }
        return "never loaded";
    }

    QByteArray bigXml;
    QString bigPath;
    QString smallPath;
};

TEST_F(OutOfMemory, OpenIsAbandonedWithOneMessage)
{
    EXPECT_EQ(underLimits([&]() -> std::string {
                  const std::size_t before = memorylimit::heapInUse();
                  window->OpenFile(bigPath);
                  if (messageTexts().isEmpty() && window->TreeView1->Nodes().Count() > 100000)
                      return "loaded";
                  return afterRefusal(before, bigPath, {});
              }),
              "");
}

TEST_F(OutOfMemory, CommandLineLoadIsAbandonedWithOneMessage)
{
    EXPECT_EQ(underLimits([&]() -> std::string {
                  releaseWindow();
                  const std::size_t before = memorylimit::heapInUse();
                  startWindow(QLatin1Char('"') + bigPath + QLatin1Char('"'));
                  if (messageTexts().isEmpty() && window->TreeView1->Nodes().Count() > 100000)
                      return "loaded";
                  return afterRefusal(before, bigPath, {});
              }),
              "");
}

TEST_F(OutOfMemory, DropIsTakenBackWithOneMessage)
{
    window->OpenFile(smallPath);
    const std::vector<TreeRow> tree = treeRows();
    const std::string xml = window->mXML.XML();
    clickNode(tree[1].key); // a text segment: the drop imports after it
    EXPECT_EQ(underLimits([&]() -> std::string {
                  const std::size_t before = memorylimit::heapInUse();
                  QMimeData data;
                  data.setUrls({QUrl::fromLocalFile(bigPath)});
                  window->txtText_OLEDragDrop(&data);
                  if (messageTexts().isEmpty() && window->TreeView1->Nodes().Count() > 100000)
                      return "loaded";
                  if (window->mXML.XML() != xml || window->mDirty)
                      return "the document changed";
                  return afterRefusal(before, bigPath, tree);
              }),
              "");
}

// A command that runs out of memory says so plainly, not with the exception's name: Cut Node of
// an element of 2 MB, whose XML text goes to the clipboard before the element goes.
TEST_F(OutOfMemory, CommandSaysPlainlyThatMemoryRanOut)
{
    window->OpenFile(writeFile(QStringLiteral("wrapped.xml"), "<top>" + bigXml + "</top>"));
    ASSERT_TRUE(messageTexts().isEmpty());
    const std::vector<TreeRow> rows = treeRows();
    const auto big = std::find_if(rows.begin(), rows.end(),
                                  [](const TreeRow& row) { return row.text == "r"; });
    ASSERT_NE(big, rows.end());
    clickNode(big->key);
    EXPECT_EQ(underLimits(
                  [&]() -> std::string {
                      window->mnuCut_Click();
                      const QStringList messages = messageTexts();
                      if (messages.isEmpty())
                          return window->mXML.XML() == "<top></top>" ? "loaded" : "nothing cut";
                      for (const QString& message : messages) {
                          if (message != QString::fromUtf8(kNotEnoughMemory))
                              return "said: " + message.toStdString();
                      }
                      return "refused";
                  },
                  kMB / 4),
              "");
}

// Copy Node of an element of 2 MB that runs out of memory says so and leaves the clipboard as it
// was, rather than emptied.
TEST_F(OutOfMemory, CopyNodeSaysSoAndKeepsTheClipboard)
{
    window->OpenFile(writeFile(QStringLiteral("wrapped.xml"), "<top>" + bigXml + "</top>"));
    ASSERT_TRUE(messageTexts().isEmpty());
    const std::vector<TreeRow> rows = treeRows();
    const auto big = std::find_if(rows.begin(), rows.end(),
                                  [](const TreeRow& row) { return row.text == "r"; });
    ASSERT_NE(big, rows.end());
    clickNode(big->key);
    const QString before = QStringLiteral("copied earlier");
    EXPECT_EQ(underLimits(
                  [&]() -> std::string {
                      QGuiApplication::clipboard()->setText(before);
                      window->mnuCopyNode_Click();
                      const QStringList messages = messageTexts();
                      const QString now = QGuiApplication::clipboard()->text();
                      if (messages.isEmpty())
                          return now.startsWith(QStringLiteral("<r>")) ? "loaded" : "not copied";
                      if (messages != QStringList{QString::fromUtf8(kNotEnoughMemory)})
                          return "said: " + messages.join(QStringLiteral(" | ")).toStdString();
                      if (now != before)
                          return "the clipboard holds " + std::to_string(now.size())
                                 + " characters";
                      return "refused";
                  },
                  kMB / 4),
              "");
}

// Refresh Tree that runs out of memory part-way stops with one message, not one per element
// still to add, and the window goes on working.
TEST_F(OutOfMemory, TreeRebuildStopsWithOneMessage)
{
    window->OpenFile(bigPath);
    ASSERT_TRUE(messageTexts().isEmpty());
    const int nodes = window->TreeView1->Nodes().Count();
    int refused = 0;
    std::string result;
    for (std::size_t spare = kMB / 4; spare <= 1024 * kMB && result != "rebuilt"; spare *= 2) {
        result = memorylimit::runLimited(kMB, [&]() -> std::string {
            // The rebuild would reuse the memory of the tree it replaces: empty the tree, take
            // every byte the limit leaves, then give back only the spare bytes.
            window->TreeView1->Nodes().Clear();
            std::vector<std::unique_ptr<char[]>> ballast;
            try {
                for (;;)
                    ballast.emplace_back(new char[64 * 1024]);
            } catch (const std::bad_alloc&) {
            }
            for (std::size_t freed = 0; freed < spare && !ballast.empty(); freed += 64 * 1024)
                ballast.pop_back();
            window->mnuRefreshTree_Click();
            ballast.clear();
            const QStringList messages = messageTexts();
            if (messages.isEmpty())
                return window->TreeView1->Nodes().Count() == nodes ? "rebuilt" : "nodes missing";
            if (messages != QStringList{QString::fromUtf8(kNotEnoughMemory)})
                return std::to_string(messages.size())
                       + " messages, the first: " + messages[0].toStdString();
            if (window->mUpdating || window->mBuilding)
                return "a flag stayed up";
            window->mnuRefreshTree_Click();
            if (window->TreeView1->Nodes().Count() != nodes || messageTexts().size() != 1)
                return "the next rebuild failed";
            return "refused";
        });
        if (result == "refused")
            ++refused;
        else if (result != "rebuilt")
            break;
    }
    EXPECT_EQ(result, "rebuilt");
    EXPECT_GE(refused, 2);
}

} // namespace

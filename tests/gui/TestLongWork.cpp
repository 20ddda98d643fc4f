// Long work shows itself: opening a large file and rebuilding a large tree show a progress
// window that moves forward and reaches the end, under the busy pointer; quick work shows none.
#include "ViewerFixture.h"

#include "LargeDocuments.h"
#include "LongWork.h"
#include "TreeControl.h"
#include "XMLKey.h"

#include <QApplication>
#include <QGroupBox>
#include <QMimeData>
#include <QUrl>

namespace {

// Some 3 MB of records: a few megabytes of parsing, reported a chunk at a time.
QByteArray ManyRecords()
{
    return QByteArray::fromStdString(
        "<records>\n"
        + testdocs::times(40000,
                          [](int i) {
                              return "  <record id=\"" + std::to_string(i) + "\"><name>n</name><v>"
                                     + std::to_string(i * 7) + "</v></record>\n";
                          })
        + "</records>\n");
}

class LongWorkProgress : public ViewerFixture
{
protected:
    void TearDown() override
    {
        LongWork::setShowDelay(500);
        ViewerFixture::TearDown();
    }

    // The percentages shown with caption, in order.
    std::vector<int> shown(const QString& caption) const
    {
        std::vector<int> percents;
        for (const ScriptedPlatform::ShownProgress& p : platform->progress)
            if (p.caption == caption)
                percents.push_back(p.percent);
        return percents;
    }
};

TEST_F(LongWorkProgress, OpenAndRefreshShowProgressToTheEnd)
{
    LongWork::setShowDelay(0); // every file counts as large here
    platform->mousePointers.clear();
    openXml("big.xml", ManyRecords());
    ASSERT_TRUE(platform->messages.empty()) << messageTexts().join('|').toStdString();
    ASSERT_EQ(window->TreeView1->Nodes().Count(), 360002);

    for (const QString& caption :
         {QStringLiteral("Opening big.xml..."), QStringLiteral("Rebuilding the tree...")}) {
        SCOPED_TRACE(caption.toStdString());
        if (caption.startsWith("Rebuilding")) {
            platform->progress.clear();
            platform->progressHidden = 0;
            platform->mousePointers.clear();
            trigger("mnuRefreshTree");
            ASSERT_EQ(window->TreeView1->Nodes().Count(), 360002);
        }
        const std::vector<int> percents = shown(caption);
        ASSERT_GE(percents.size(), 2u);
        EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
        EXPECT_LT(percents.front(), 100);
        EXPECT_EQ(percents.back(), 100);
        EXPECT_EQ(platform->progressHidden, 1);
        // Under the hourglass, which is back to normal afterwards.
        ASSERT_FALSE(platform->mousePointers.empty());
        EXPECT_EQ(platform->mousePointers.front(), 11);
        EXPECT_EQ(platform->mousePointers.back(), 0);
    }
    EXPECT_FALSE(window->mBuilding);
    EXPECT_FALSE(window->mUpdating);
}

TEST_F(LongWorkProgress, DroppedFileShowsProgressWhileItIsImported)
{
    openXml("small.xml", "<r><a/></r>");
    clickNode(QString::fromStdString(TreeKeyFromKey(KeyFromText(window->mXML.TextKey(0)))));
    writeFile("big.xml", ManyRecords());
    LongWork::setShowDelay(0);
    platform->mousePointers.clear();
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(path("big.xml"))});
    window->txtText_OLEDragDrop(&data);
    ASSERT_TRUE(platform->messages.empty()) << messageTexts().join('|').toStdString();
    const int imported = window->TreeView1->Nodes().Count();
    EXPECT_GT(imported, 360000);

    const std::vector<int> percents = shown("Importing big.xml...");
    ASSERT_GE(percents.size(), 2u);
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
    EXPECT_EQ(percents.back(), 100);
    EXPECT_EQ(platform->progressHidden, 1);
    ASSERT_FALSE(platform->mousePointers.empty());
    EXPECT_EQ(platform->mousePointers.front(), 11);
    EXPECT_EQ(platform->mousePointers.back(), 0);
    // Every imported node reached the tree: a rebuild from the document finds the same.
    trigger("mnuRefreshTree");
    EXPECT_EQ(window->TreeView1->Nodes().Count(), imported);
}

// The window system can ask the window to close while progress repaints: the work finishes
// first, and only then is the question about unsaved changes asked and the window closed.
TEST_F(LongWorkProgress, CloseAskedDuringTheWorkWaitsForItsEnd)
{
    LongWork::setShowDelay(0);
    bool closedDuringWork = false;
    std::size_t messagesDuringWork = 0;
    int closes = 0;
    platform->duringProgress = [&] {
        if (closes++ > 0)
            return;
        window->close();
        closedDuringWork = !window->isVisible();
        messagesDuringWork = platform->messages.size();
    };

    openXml("big.xml", ManyRecords());
    EXPECT_FALSE(closedDuringWork);
    EXPECT_EQ(window->TreeView1->Nodes().Count(), 360002);
    EXPECT_TRUE(window->isVisible());
    QApplication::processEvents();
    EXPECT_FALSE(window->isVisible()); // nothing to save: closed once the open ended

    // With changes to save: the question comes after the rebuild; "Cancel" keeps the window.
    window->show();
    window->mDirty = true;
    closes = 0;
    platform->queueMessageBoxAnswer(MsgAnswer::Cancel);
    trigger("mnuRefreshTree");
    EXPECT_FALSE(closedDuringWork);
    EXPECT_EQ(messagesDuringWork, 0u);
    EXPECT_EQ(window->TreeView1->Nodes().Count(), 360002);
    EXPECT_TRUE(platform->messages.empty());
    QApplication::processEvents();
    ASSERT_EQ(platform->messages.size(), 1u);
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(window->mDirty);
    platform->duringProgress = nullptr;
}

TEST_F(LongWorkProgress, QuickWorkShowsNothingAndAFailedOpenHidesIt)
{
    openXml("small.xml", "<r><a/></r>");
    trigger("mnuRefreshTree");
    EXPECT_TRUE(platform->progress.empty());

    LongWork::setShowDelay(0);
    QByteArray broken = ManyRecords();
    broken.chop(3); // no end tag for the root
    openXml("broken.xml", broken);
    ASSERT_EQ(platform->messages.size(), 1u);
    EXPECT_FALSE(shown("Opening broken.xml...").empty());
    EXPECT_EQ(platform->progressHidden, 1);
    EXPECT_EQ(window->TreeView1->Nodes().Count(), 0);
}

// Cancel in the progress window of an Open stops the load: the window is left as after a
// failed Open (empty tree, no panel, plain title) without a message, and works on as usual.
TEST_F(LongWorkProgress, CancelStopsTheOpenLikeAFailedOne)
{
    openXml("small.xml", "<r><a/></r>");
    LongWork::setShowDelay(0);
    writeFile("big.xml", ManyRecords());
    // The user presses Cancel while the first progress shows.
    platform->duringProgress = [&] { platform->cancelProgress = true; };
    platform->mousePointers.clear();
    window->OpenFile(path("big.xml"));
    platform->duringProgress = nullptr;
    platform->cancelProgress = false;

    EXPECT_TRUE(platform->messages.empty()) << messageTexts().join('|').toStdString();
    // The load stopped at the first progress shown after Cancel (how far the parse had got by
    // then depends on the machine's load).
    EXPECT_EQ(shown("Opening big.xml...").size(), 1u);
    EXPECT_TRUE(platform->progress.front().cancellable);
    EXPECT_EQ(platform->progressHidden, 1);
    EXPECT_EQ(platform->mousePointers.back(), 0);
    EXPECT_EQ(window->TreeView1->Nodes().Count(), 0);
    EXPECT_FALSE(window->TreeView1->SelectedItem());
    EXPECT_FALSE(window->txtText->isVisibleTo(window.get()));
    EXPECT_FALSE(window->fraProperties->isVisibleTo(window.get()));
    EXPECT_EQ(window->windowTitle(), "XML Viewer");
    EXPECT_TRUE(window->mXML.Key().empty());
    EXPECT_FALSE(window->mBuilding);
    EXPECT_FALSE(window->mUpdating);

    // A rebuild cannot be cancelled half way: it offers no Cancel.
    openXml("big.xml", ManyRecords());
    platform->progress.clear();
    platform->cancelProgress = true;
    trigger("mnuRefreshTree");
    platform->cancelProgress = false;
    EXPECT_EQ(window->TreeView1->Nodes().Count(), 360002);
    for (const ScriptedPlatform::ShownProgress& p : platform->progress)
        EXPECT_FALSE(p.cancellable);
    EXPECT_TRUE(platform->messages.empty()) << messageTexts().join('|').toStdString();
}

} // namespace

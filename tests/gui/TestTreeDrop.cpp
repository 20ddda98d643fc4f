// Files dropped onto the tree open, as Open does, with the unsaved-changes question; the drop
// events are real ones delivered to the tree's viewport, as a drag from a file manager ends.
#include "ViewerFixture.h"

#include "Globals.h"
#include "LongWork.h"
#include "TreeControl.h"

#include <QApplication>
#include <QDir>
#include <QDropEvent>
#include <QFileInfo>
#include <QMimeData>
#include <QUrl>

namespace {

struct DropOutcome
{
    bool entered = false; // the tree took the drag
    bool dropped = false; // and the drop
};

class TreeDrop : public ViewerFixture
{
protected:
    void TearDown() override
    {
        LongWork::setShowDelay(500);
        ViewerFixture::TearDown();
    }

    // A drag entering the tree, moving over it and dropping there; then the events posted
    // meanwhile run, as they would once the drop is over.
    DropOutcome drop(const QMimeData& data, bool thenRunPosted = true)
    {
        QWidget* target = window->TreeView1->viewport();
        const QPoint at = target->rect().center();
        DropOutcome outcome;
        QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &enter);
        outcome.entered = enter.isAccepted();
        QDragMoveEvent move(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &move);
        QDropEvent dropped(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &dropped);
        outcome.dropped = dropped.isAccepted();
        if (thenRunPosted)
            QCoreApplication::processEvents();
        return outcome;
    }

    DropOutcome dropUrls(const QList<QUrl>& urls, bool thenRunPosted = true)
    {
        QMimeData data;
        data.setUrls(urls);
        return drop(data, thenRunPosted);
    }

    DropOutcome dropFile(const QString& name, bool thenRunPosted = true)
    {
        return dropUrls({QUrl::fromLocalFile(path(name))}, thenRunPosted);
    }

    int prompts() const
    {
        int n = 0;
        for (const MessageBoxRequest& request : platform->messages)
            n += request.text == QLatin1String("Save Changes?");
        return n;
    }
};

} // namespace

// Any name opens, as with Open's "All Files": XML comes as .xsd, .svg, .config and more.
TEST_F(TreeDrop, DroppedFileOpensOnceTheDropIsOver)
{
    const QString file = writeFile("schema.xsd", "<schema><element/></schema>");
    const DropOutcome outcome = dropFile("schema.xsd", false);
    EXPECT_TRUE(outcome.entered);
    EXPECT_TRUE(outcome.dropped);
    // The program the file came from waits for the drop to end: nothing is opened, nor asked,
    // inside it.
    EXPECT_EQ(title(), "XML Viewer");
    EXPECT_TRUE(window->mXML.FileName().empty());

    QCoreApplication::processEvents();
    EXPECT_EQ(title(), "XML Viewer [schema.xsd]");
    EXPECT_EQ(window->mXML.FileName(), file.toStdString());
    EXPECT_EQ(treeOutline(),
              QStringList({"schema", "  abc...", "  element", "    abc...", "  abc..."}));
    EXPECT_EQ(gLastPathOpened, QFileInfo(file).absolutePath() + QLatin1Char('/'));
    EXPECT_FALSE(window->mDirty);
    EXPECT_TRUE(platform->messages.empty()) << messageTexts().join('|').toStdString();
    EXPECT_TRUE(platform->fileDialogs.empty());
}

// The usual question, and each answer does what it does for Open.
TEST_F(TreeDrop, UnsavedChangesAreAskedAbout)
{
    struct Case
    {
        MsgAnswer answer;
        bool opens;
        bool saves;
    };
    for (const Case& c : {Case{MsgAnswer::Cancel, false, false}, Case{MsgAnswer::No, true, false},
                          Case{MsgAnswer::Yes, true, true}}) {
        SCOPED_TRACE(static_cast<int>(c.answer));
        startWindow();
        platform->messages.clear();
        const QString edited = openXml("edited.xml", "<old/>");
        window->mXML.SetName("new");
        window->mDirty = true;
        writeFile("dropped.xml", "<dropped/>");

        platform->queueMessageBoxAnswer(c.answer);
        dropFile("dropped.xml");

        EXPECT_EQ(prompts(), 1);
        EXPECT_EQ(readFile(edited), c.saves ? QByteArray("<new/>") : QByteArray("<old/>"));
        if (c.opens) {
            EXPECT_EQ(title(), "XML Viewer [dropped.xml]");
            EXPECT_FALSE(window->mDirty);
        } else {
            EXPECT_EQ(title(), "XML Viewer [edited.xml]");
            EXPECT_EQ(window->mXML.Name(), "new");
            EXPECT_TRUE(window->mDirty);
        }
    }
}

// A window holds one document: the first local file of the drop opens; what the tree cannot
// open is not taken at all, so the pointer shows that while dragging.
TEST_F(TreeDrop, OnlyTheFirstLocalFileOpens)
{
    writeFile("first.xml", "<first/>");
    writeFile("second.xml", "<second/>");
    ASSERT_TRUE(QDir(tempDir->path()).mkdir("folder"));
    const DropOutcome outcome = dropUrls(
        {QUrl("https://example.org/remote.xml"), QUrl::fromLocalFile(path("folder")),
         QUrl::fromLocalFile(path("first.xml")), QUrl::fromLocalFile(path("second.xml"))});
    EXPECT_TRUE(outcome.entered);
    EXPECT_EQ(title(), "XML Viewer [first.xml]");
    EXPECT_TRUE(platform->messages.empty()) << messageTexts().join('|').toStdString();
}

TEST_F(TreeDrop, TextFoldersAndRemoteFilesAreRefused)
{
    ASSERT_TRUE(QDir(tempDir->path()).mkdir("folder"));
    window->mDirty = true; // a drop that opened anything would ask first
    QMimeData text;
    text.setText(QStringLiteral("<dropped/>"));
    QMimeData folder;
    folder.setUrls({QUrl::fromLocalFile(path("folder"))});
    QMimeData remote;
    remote.setUrls({QUrl("https://example.org/remote.xml")});
    for (const QMimeData* data : {&text, &folder, &remote}) {
        const DropOutcome outcome = drop(*data);
        EXPECT_FALSE(outcome.entered);
        EXPECT_FALSE(outcome.dropped);
    }
    EXPECT_EQ(treeOutline(), QStringList({"XML Node", "  abc..."}));
    EXPECT_TRUE(platform->messages.empty()) << messageTexts().join('|').toStdString();
}

// While a file is being read the window still takes window-system events, a drop among them:
// it must not open another file in the middle of the first, nor after it unasked.
TEST_F(TreeDrop, DropDuringAnOpenIsIgnored)
{
    QByteArray big = "<records>\n";
    for (int i = 0; i < 5000; ++i)
        big += "  <record id=\"" + QByteArray::number(i) + "\"/>\n";
    big += "</records>\n";
    const QString first = writeFile("big.xml", big);
    writeFile("other.xml", "<other/>");
    LongWork::setShowDelay(0);
    int dropsDuringWork = 0;
    platform->duringProgress = [&] {
        if (dropsDuringWork++ == 0)
            dropFile("other.xml", false);
    };
    window->OpenFile(first);
    platform->duringProgress = nullptr;
    QCoreApplication::processEvents();

    ASSERT_GE(dropsDuringWork, 1);
    EXPECT_EQ(title(), "XML Viewer [big.xml]");
    EXPECT_EQ(window->mXML.FileName(), first.toStdString());
    EXPECT_TRUE(platform->messages.empty()) << messageTexts().join('|').toStdString();
}

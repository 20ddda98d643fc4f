// File commands, the unsaved-changes prompt, titles and the remembered folder, driven through
// the window's menu items with the dialogs answered by the platform double.
#include "ViewerFixture.h"

#include "Globals.h"
#include "TreeControl.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QTimer>

#include <csignal>
#include <sys/resource.h>

#include "frmAbout.h"

namespace {

// After the XML and HTML filters, any name: XML comes as .xsd, .svg, .xslt, .config and more.
const char* const kFilter = "XML Files|*.xml|HTML Files|*.html;*.htm|All Files|*";

// Returns the absolute folder with a trailing slash, the form gLastPathOpened is compared in. For
// example, "/tmp/x/first.xml" gives "/tmp/x/".
QString Folder(const QString& filePath)
{
    return QFileInfo(filePath).absolutePath() + QLatin1Char('/');
}

} // namespace

class DocumentCommands : public ViewerFixture
{
protected:
    // An unsaved change, made the way an edit makes it: into the document, and mDirty set.
    void edit(const std::string& rootName = "changed")
    {
        // Changes the document as well as the flag, so a save shows in the written file and a
        // discard shows in rootName().
        window->mXML.SetName(rootName);
        window->mDirty = true;
    }
    QString rootName() const { return QString::fromStdString(window->mXML.Name()); }
    int prompts() const
    {
        // Counts only the "Save Changes?" prompts among all recorded messages, so an error message
        // that follows a prompt does not count.
        int n = 0;
        for (const MessageBoxRequest& request : platform->messages)
            n += request.text == QLatin1String("Save Changes?");
        return n;
    }
};

TEST_F(DocumentCommands, NewDocumentShowsRootAndOneTextNode)
{
    const std::vector<TreeRow> rows = treeRows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].text, "XML Node");
    EXPECT_EQ(rows[0].image, "Node");
    EXPECT_EQ(rows[0].parentKey, "");
    // Tree keys are the document's own keys with a "k" prefix, for the root and for its text node
    // alike.
    EXPECT_EQ(rows[0].key, "k" + QString::fromStdString(window->mXML.Key()));
    EXPECT_EQ(rows[1].text, "abc...");
    EXPECT_EQ(rows[1].image, "Text");
    EXPECT_EQ(rows[1].parentKey, rows[0].key);
    EXPECT_EQ(rows[1].key, "k" + QString::fromStdString(window->mXML.TextKey(0)));
    EXPECT_NE(rows[0].key, rows[1].key);
    EXPECT_EQ(title(), "XML Viewer");
    EXPECT_FALSE(window->mDirty);
    EXPECT_TRUE(window->mXML.FileName().empty());
    EXPECT_FALSE(window->TreeView1->SelectedItem());
    EXPECT_TRUE(platform->messages.empty());
}

TEST_F(DocumentCommands, OpenShowsDialogInLastFolderAndOpensChosenFile)
{
    const QString file = writeFile("first.xml", "<root><child/></root>");
    // The folder need not exist; the test only checks that it is passed on as the dialog's
    // initDir.
    gLastPathOpened = "/some/folder/";
    // Queued answers are used by the next file dialogs in order.
    platform->queueFileName(file);
    trigger("mnuOpen");

    ASSERT_EQ(platform->fileDialogs.size(), 1u);
    const FileDialogRequest& request = platform->fileDialogs[0];
    EXPECT_EQ(request.mode, FileDialogRequest::Open);
    EXPECT_EQ(request.initDir, "/some/folder/");
    EXPECT_EQ(request.filter, kFilter);
    EXPECT_EQ(request.fileName, "");

    EXPECT_EQ(title(), "XML Viewer [first.xml]");
    // After a successful open, the remembered folder becomes the opened file's folder.
    EXPECT_EQ(gLastPathOpened, Folder(file));
    EXPECT_EQ(window->mXML.FileName(), file.toStdString());
    // Although the source has no text, the outline shows "abc..." rows inside and beside child,
    // with two spaces of indent per level.
    EXPECT_EQ(treeOutline(),
              QStringList({"root", "  abc...", "  child", "    abc...", "  abc..."}));
    EXPECT_FALSE(window->mDirty);
    EXPECT_TRUE(platform->messages.empty());

    // The dialog keeps its file name from the last use; the new folder is the initial one.
    const QString second = writeFile("second.xml", "<other/>");
    platform->queueFileName(second);
    trigger("mnuOpen");
    ASSERT_EQ(platform->fileDialogs.size(), 2u);
    // The second dialog is prefilled with the file chosen the first time.
    EXPECT_EQ(platform->fileDialogs[1].fileName, file);
    EXPECT_EQ(platform->fileDialogs[1].initDir, Folder(file));
    EXPECT_EQ(title(), "XML Viewer [second.xml]");
}

TEST_F(DocumentCommands, CancelledOpenChangesNothing)
{
    openXml("a.xml", "<a><b/></a>");
    const QStringList before = treeKeys();
    // An empty file name is how the platform double reports a cancelled dialog.
    platform->queueFileName("");
    trigger("mnuOpen");
    EXPECT_EQ(platform->fileDialogs.size(), 1u);
    // Unchanged keys show that nothing was reloaded.
    EXPECT_EQ(treeKeys(), before);
    EXPECT_EQ(title(), "XML Viewer [a.xml]");
}

TEST_F(DocumentCommands, FailedOpenReportsAndLeavesFolderAndFlag)
{
    openXml("good.xml", "<good/>");
    const QString folder = gLastPathOpened;
    const QString bad = path("missing/bad.xml");
    // The flag is set before the failed open, to show that the failure does not clear it.
    window->mDirty = true;
    window->OpenFile(bad);
    ASSERT_EQ(platform->messages.size(), 1u);
    EXPECT_EQ(platform->messages[0].buttons, MsgButtons::OK);
    EXPECT_EQ(platform->messages[0].title, App::Title());
    // Named once: the message names the file already.
    EXPECT_EQ(platform->messages[0].text.count(bad), 1) << platform->messages[0].text.toStdString();
    EXPECT_EQ(title(), "XML Viewer");
    EXPECT_EQ(gLastPathOpened, folder);
    EXPECT_TRUE(window->mDirty);
    EXPECT_TRUE(window->mXML); // the new, empty document
}

TEST_F(DocumentCommands, MalformedFileIsReportedWithTitleXMLViewer)
{
    // The mismatch is found at the closing tag on the third line, where b is still open.
    writeFile("broken.xml", "<a>\n <b>\n</a>");
    window->OpenFile(path("broken.xml"));
    ASSERT_EQ(platform->messages.size(), 1u);
    // The file first, then where in it and why.
    EXPECT_EQ(platform->messages[0].text,
              "\"" + path("broken.xml") + "\": Line 3, column 3: mismatched tag");
    EXPECT_EQ(title(), "XML Viewer");
    EXPECT_FALSE(window->mDirty);
}

// The parser announces elements as it meets them; a fault further on must not leave those of
// the refused file in the tree, where no document stands behind them.
TEST_F(DocumentCommands, MalformedFileLeavesAnEmptyTree)
{
    // A good file is opened first so the tree has rows. After the failure, neither its rows nor
    // any partial rows of the broken file may remain.
    openXml("good.xml", "<good><x/></good>");
    writeFile("broken.xml", "<a>text<b><c/></b><d></a>");
    window->OpenFile(path("broken.xml"));
    ASSERT_EQ(platform->messages.size(), 1u);
    EXPECT_EQ(window->TreeView1->Nodes().Count(), 0);
    EXPECT_EQ(window->TreeView1->SelectedItem(), TreeNode());
}

TEST_F(DocumentCommands, OpenAndSaveShowTheHourglassBalanced)
{
    // The layout pass when the window is shown has an hourglass of its own.
    platform->mousePointers.clear();
    // Three operations (the open of a.xml, the save and the failed open) must each produce one
    // set-and-restore pair, and the failed open must restore too.
    openXml("a.xml", "<a/>");
    window->mDirty = true;
    trigger("mnusave");
    window->OpenFile(path("nothing-here.xml"));
    EXPECT_EQ(platform->mousePointers, std::vector<int>({11, 0, 11, 0, 11, 0}));
    EXPECT_EQ(platform->mousePointer(), 0);
}

TEST_F(DocumentCommands, SaveOfNamedDocumentWritesItsOwnFile)
{
    const QString file = openXml("doc.xml", "<doc><x/></doc>");
    // Saving a document that already has a name leaves the remembered folder alone.
    gLastPathOpened = "/elsewhere/";
    edit("renamed");
    trigger("mnusave");
    EXPECT_TRUE(platform->fileDialogs.empty());
    EXPECT_TRUE(readFile(file).contains("<renamed>"));
    // After a save, the title has the form "XML Viewer - " plus the full path, unlike the
    // bracketed file name shown after an open.
    EXPECT_EQ(title(), "XML Viewer - " + file);
    EXPECT_EQ(gLastPathOpened, "/elsewhere/");
    EXPECT_FALSE(window->mDirty);
}

TEST_F(DocumentCommands, SaveOfUnnamedDocumentRunsSaveAs)
{
    edit("fresh");
    const QString target = path("saved.xml");
    // The path has no trailing slash, and it reaches the dialog unchanged.
    gLastPathOpened = tempDir->path();
    platform->queueFileName(target);
    trigger("mnusave");
    ASSERT_EQ(platform->fileDialogs.size(), 1u);
    EXPECT_EQ(platform->fileDialogs[0].mode, FileDialogRequest::Save);
    EXPECT_EQ(platform->fileDialogs[0].initDir, tempDir->path());
    EXPECT_EQ(platform->fileDialogs[0].filter, kFilter);
    EXPECT_EQ(platform->fileDialogs[0].fileName, "");
    EXPECT_TRUE(readFile(target).contains("fresh"));
    EXPECT_EQ(title(), "XML Viewer - " + target);
    EXPECT_EQ(gLastPathOpened, Folder(target));
    EXPECT_FALSE(window->mDirty);
}

TEST_F(DocumentCommands, SaveWithCancelledSaveAsWritesNothing)
{
    edit();
    platform->queueFileName("");
    trigger("mnusave");
    EXPECT_EQ(title(), "XML Viewer - ");
    // A cancelled Save as keeps the flag, and no .xml file appears in the folder.
    EXPECT_TRUE(window->mDirty);
    EXPECT_TRUE(QDir(tempDir->path()).entryList({"*.xml"}).isEmpty());
}

TEST_F(DocumentCommands, SaveAsWritesChosenPathAndRemembersItsFolder)
{
    const QString original = openXml("orig.xml", "<orig/>");
    // The subfolder is created so that this write can succeed.
    ASSERT_TRUE(QDir(tempDir->path()).mkpath("out"));
    const QString target = path("out/copy.xml");
    edit("copy");
    platform->queueFileName(target);
    trigger("mnusaveas");
    ASSERT_EQ(platform->fileDialogs.size(), 1u);
    // Save as starts from the current file's name and folder.
    EXPECT_EQ(platform->fileDialogs[0].fileName, original);
    EXPECT_EQ(platform->fileDialogs[0].initDir, Folder(original));
    EXPECT_TRUE(readFile(target).contains("<copy"));
    // The original file keeps its old content.
    EXPECT_TRUE(readFile(original).contains("<orig"));
    // After Save as, the title takes the bracketed form with the new file's name.
    EXPECT_EQ(title(), "XML Viewer [copy.xml]");
    EXPECT_EQ(gLastPathOpened, Folder(target));
    EXPECT_EQ(window->mXML.FileName(), target.toStdString());
    EXPECT_FALSE(window->mDirty);
}

// A write that fails keeps the change: the flag, the title and the old file stay as they were.
TEST_F(DocumentCommands, FailedSaveAsKeepsFlagTitleAndFolder)
{
    openXml("keep.xml", "<keep/>");
    edit();
    const QString folder = gLastPathOpened;
    // The folder does not exist, so the write fails.
    platform->queueFileName(path("no-such-folder/x.xml"));
    trigger("mnusaveas");
    ASSERT_EQ(platform->messages.size(), 1u);
    EXPECT_EQ(platform->messages[0].buttons, MsgButtons::OK);
    EXPECT_TRUE(window->mDirty);
    EXPECT_EQ(title(), "XML Viewer [keep.xml]");
    EXPECT_EQ(gLastPathOpened, folder);
    EXPECT_FALSE(QFileInfo::exists(path("no-such-folder/x.xml")));
}

// A disk that fills up while writing: the file size limit stands in for it.
TEST_F(DocumentCommands, FailedSaveKeepsFlagTitleAndTheOldFile)
{
    const QString file = openXml("doc.xml", "<doc/>");
    // A 4000-character root name makes the file larger than the 1024-byte limit set below.
    edit(std::string(4000, 'n'));
    // The current limit is kept so it can be restored. The limit applies to the whole process, so
    // leaving it lowered would break every later write.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    small.rlim_cur = 1024;
    // Going past RLIMIT_FSIZE raises SIGXFSZ, whose default action ends the process. Ignoring the
    // signal makes the write fail with an error instead.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    trigger("mnusave");
    // The limit and handler are restored before any assertion, so a failing ASSERT cannot return
    // and leave them changed.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);

    ASSERT_EQ(platform->messages.size(), 1u);
    EXPECT_EQ(platform->messages[0].buttons, MsgButtons::OK);
    EXPECT_TRUE(window->mDirty);
    EXPECT_EQ(title(), "XML Viewer [doc.xml]");
    // The old file must keep its content byte for byte, so a failed save must not leave it
    // truncated.
    EXPECT_EQ(readFile(file), "<doc/>");
}

TEST_F(DocumentCommands, PromptIsSaveChangesWaitYesNoCancel)
{
    edit();
    // Cancel stops the command after the prompt, leaving only the prompt to inspect.
    platform->queueMessageBoxAnswer(MsgAnswer::Cancel);
    trigger("mnuclose");
    ASSERT_EQ(platform->messages.size(), 1u);
    const MessageBoxRequest& prompt = platform->messages[0];
    EXPECT_EQ(prompt.text, "Save Changes?");
    EXPECT_EQ(prompt.title, "Wait...");
    EXPECT_EQ(prompt.buttons, MsgButtons::YesNoCancel);
    EXPECT_EQ(prompt.icon, MsgIcon::None);
    EXPECT_EQ(prompt.defaultButton, 0);
}

// Close and Exit against every answer of the prompt, for a named document and for an unnamed one
// whose Save as dialog is cancelled.
struct PromptCase
{
    const char* name;
    const char* command; // mnuclose or mnuexit
    // When false, no file is opened first, so Yes leads to Save as, which the test cancels with an
    // empty file name.
    bool named;
    MsgAnswer answer;
    bool goesOn;  // the document is replaced (Close) or the window closes (Exit)
    bool written; // the change reached the file
};

class PromptCases : public DocumentCommands, public ::testing::WithParamInterface<PromptCase>
{};

TEST_P(PromptCases, AskOnlyWhenDirtyAndStopWhenNothingWasSaved)
{
    const PromptCase& c = GetParam();
    QString file;
    if (c.named)
        file = openXml("named.xml", "<named/>");
    edit("edited");
    platform->queueMessageBoxAnswer(c.answer);
    // The empty name answers the Save as dialog that Yes opens for an unnamed document.
    if (!c.named)
        platform->queueFileName("");
    trigger(c.command);

    EXPECT_EQ(prompts(), 1);
    // A cancelled Save as must stay silent, with no message besides the prompt.
    EXPECT_EQ(platform->messages.size(), 1u) << "no message besides the prompt";
    if (c.named) {
        // The file contents can only be checked when a named file exists.
        EXPECT_EQ(readFile(file).contains("<edited"), c.written);
    }
    const bool isExit = QString::fromLatin1(c.command) == QLatin1String("mnuexit");
    // For Exit, going on means the window is hidden.
    if (isExit) {
        EXPECT_EQ(window->isVisible(), !c.goesOn);
    }
    if (c.goesOn) {
        // For Close, going on means a new document replaces the edited one: default root, plain
        // title and a clean flag.
        if (!isExit) {
            EXPECT_EQ(rootName(), "XML Node");
            EXPECT_EQ(title(), "XML Viewer");
            EXPECT_FALSE(window->mDirty);
        }
    } else {
        // When the command stops, the window, the edit and the flag all stay.
        EXPECT_TRUE(window->isVisible());
        EXPECT_EQ(rootName(), "edited");
        EXPECT_TRUE(window->mDirty);
    }
}

INSTANTIATE_TEST_SUITE_P(
    DocumentCommands, PromptCases,
    ::testing::Values(
        PromptCase{"CloseYesNamed", "mnuclose", true, MsgAnswer::Yes, true, true},
        PromptCase{"CloseNo", "mnuclose", true, MsgAnswer::No, true, false},
        PromptCase{"CloseCancel", "mnuclose", true, MsgAnswer::Cancel, false, false},
        PromptCase{"CloseYesUnnamedCancelled", "mnuclose", false, MsgAnswer::Yes, false, false},
        PromptCase{"ExitYesNamed", "mnuexit", true, MsgAnswer::Yes, true, true},
        PromptCase{"ExitNo", "mnuexit", true, MsgAnswer::No, true, false},
        PromptCase{"ExitCancel", "mnuexit", true, MsgAnswer::Cancel, false, false},
        PromptCase{"ExitYesUnnamedCancelled", "mnuexit", false, MsgAnswer::Yes, false, false}),
    [](const ::testing::TestParamInfo<PromptCase>& param) {
        // The case's name becomes the test's name suffix, so it must use only letters, digits and
        // underscores.
        return std::string(param.param.name);
    });

TEST_F(DocumentCommands, ExitAndCloseWithoutChangesDoNotAsk)
{
    openXml("clean.xml", "<clean/>");
    // With no changes there is no prompt: Close replaces the document at once.
    trigger("mnuclose");
    EXPECT_EQ(title(), "XML Viewer");
    EXPECT_EQ(rootName(), "XML Node");
    trigger("mnuexit");
    EXPECT_FALSE(window->isVisible());
    EXPECT_TRUE(platform->messages.empty());
}

TEST_F(DocumentCommands, ExitWhoseSaveFailsKeepsTheWindow)
{
    ASSERT_TRUE(QDir(tempDir->path()).mkpath("gone"));
    openXml("gone/doc.xml", "<doc/>");
    edit();
    // The folder is removed after opening, so the save that Yes triggers fails.
    ASSERT_TRUE(QDir(path("gone")).removeRecursively());
    platform->queueMessageBoxAnswer(MsgAnswer::Yes);
    trigger("mnuexit");
    EXPECT_EQ(platform->messages.size(), 2u); // the prompt, then the failure
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(window->mDirty);
}

TEST_F(DocumentCommands, CloseBoxAsksLikeExit)
{
    edit();
    platform->queueMessageBoxAnswer(MsgAnswer::Cancel);
    // close() returns false when the close is refused, here by the Cancel answer.
    EXPECT_FALSE(window->close());
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(prompts(), 1);

    platform->queueMessageBoxAnswer(MsgAnswer::No);
    EXPECT_TRUE(window->close());
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(prompts(), 2);
}

TEST_F(DocumentCommands, ExitAsksOnlyOnceBeforeClosing)
{
    edit();
    // Exit prompts, then closes the window. That close must not prompt a second time.
    platform->queueMessageBoxAnswer(MsgAnswer::No);
    trigger("mnuexit");
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(prompts(), 1);
}

TEST_F(DocumentCommands, NewAsksFirstWhenDirty)
{
    openXml("n.xml", "<n><m/></n>");
    edit("kept");
    platform->queueMessageBoxAnswer(MsgAnswer::Cancel);
    // Cancel keeps the edited document and its bracketed title.
    trigger("mnuNew");
    EXPECT_EQ(rootName(), "kept");
    EXPECT_EQ(title(), "XML Viewer [n.xml]");
    EXPECT_TRUE(window->mDirty);

    platform->queueMessageBoxAnswer(MsgAnswer::No);
    trigger("mnuNew");
    // One prompt for each New while the document is dirty.
    EXPECT_EQ(prompts(), 2);
    EXPECT_EQ(rootName(), "XML Node");
    EXPECT_EQ(treeRows().size(), 2u);
    EXPECT_EQ(title(), "XML Viewer");
    EXPECT_FALSE(window->mDirty);
}

TEST_F(DocumentCommands, OpenAsksBeforeTheDialogWhenDirty)
{
    edit("kept");
    platform->queueMessageBoxAnswer(MsgAnswer::Cancel);
    // The prompt comes before the file dialog, so Cancel means the dialog is never shown.
    trigger("mnuOpen");
    EXPECT_EQ(prompts(), 1);
    EXPECT_TRUE(platform->fileDialogs.empty());
    EXPECT_EQ(rootName(), "kept");

    const QString file = writeFile("next.xml", "<next/>");
    // No discards the change, and the dialog then runs.
    platform->queueMessageBoxAnswer(MsgAnswer::No);
    platform->queueFileName(file);
    trigger("mnuOpen");
    EXPECT_EQ(platform->fileDialogs.size(), 1u);
    EXPECT_EQ(title(), "XML Viewer [next.xml]");
    EXPECT_FALSE(window->mDirty);
}

TEST_F(DocumentCommands, ClearDocumentEmptiesTreeAndTextButNotTheFlag)
{
    openXml("c.xml", "<c>text<d/></c>");
    clickNode(treeRows()[1].key);
    ASSERT_EQ(window->txtText->toPlainText(), "text");
    window->mDirty = true;
    // The tree, the text and the document are cleared, and mUpdating is off, but mDirty is left as
    // it was.
    window->ClearDocument();
    EXPECT_EQ(window->TreeView1->Nodes().Count(), 0);
    EXPECT_EQ(window->txtText->toPlainText(), "");
    EXPECT_FALSE(window->mXML);
    EXPECT_FALSE(window->mUpdating);
    EXPECT_TRUE(window->mDirty);
    EXPECT_EQ(title(), "XML Viewer");
}

// A document that is gone no longer reaches the window: its events must not touch the tree.
TEST_F(DocumentCommands, ReleasedDocumentNoLongerReachesTheTree)
{
    openXml("old.xml", "<old><a/></old>");
    // The copied handle keeps the old document alive after the window replaces it. Removing one of
    // its children then raises an event that must not reach the tree.
    XMLDocument old = window->mXML;
    window->NewDocument();
    const QStringList keys = treeKeys();
    XMLDocument a = old.Children().Item(1);
    old.RemoveNode(a);
    EXPECT_EQ(treeKeys(), keys);
    EXPECT_TRUE(platform->messages.empty());
}

TEST_F(DocumentCommands, AboutShowsTheDialogModally)
{
    QString shownTitle;
    bool modal = false;
    // The zero-delay timer fires inside the modal loop, records the title and modality, and then
    // closes the dialog.
    QTimer::singleShot(0, window.get(), [&] {
        if (auto* dialog = qobject_cast<frmAbout*>(QApplication::activeModalWidget())) {
            shownTitle = dialog->windowTitle();
            modal = dialog->isModal();
            dialog->close();
        }
    });
    // After ten seconds, any modal widget still open is closed, so a failure cannot hang the run.
    // With window.get() as context, the call is dropped if the window is already gone.
    QTimer::singleShot(10000, window.get(), [] {
        if (QWidget* stuck = QApplication::activeModalWidget())
            stuck->close();
    });
    trigger("mnuAbout");
    EXPECT_TRUE(modal);
    EXPECT_EQ(shownTitle, "About " + App::Title());
    // Showing About leaves the main window's title unchanged.
    EXPECT_EQ(title(), "XML Viewer");
}

// The window's Save and Save as against real faults, and against a file that another program
// changed: the user is told why (or asked), the document stays open, unchanged and marked as
// changed, the old file stays byte for byte, and the window goes on answering.
#include "SaveFaults.h"
#include "ViewerFixture.h"

#include "TreeControl.h"

#include <QApplication>
#include <QFile>

#include <sys/time.h>

#include <fstream>
#include <optional>

using namespace faults;

namespace {

const std::string kOld = "<doc>" + std::string(300000, 'x') + "</doc>";

} // namespace

class WindowSaveFaults : public ViewerFixture, public ::testing::WithParamInterface<FaultCase>
{
protected:
    void TearDown() override
    {
        Release(prepared);
        ViewerFixture::TearDown();
    }
    // What the user sees and the window holds, in a few words, so a child can report it.
    std::string state() const
    {
        return "messages=" + messageTexts().join(" | ").toStdString()
               + "\ndirty=" + std::to_string(window->mDirty) + "\ntitle=" + title().toStdString()
               + "\nfile=" + window->mXML.FileName() + "\nname=" + window->mXML.Name()
               + "\nupdating=" + std::to_string(window->mUpdating)
               + "\nbuilding=" + std::to_string(window->mBuilding)
               + "\nmodal=" + std::to_string(QApplication::activeModalWidget() != nullptr) + "\n";
    }
    Prepared prepared;
};

TEST_P(WindowSaveFaults, SaveSaysWhyAndKeepsTheDocumentDirtyAndTheOldFile)
{
    const FaultCase& c = GetParam();
    // A target that is no file (missing, a folder, a new file in a read-only folder) comes from
    // the Save as dialog; otherwise the document saves over its own file.
    const bool saveAs = c.fault == Fault::MissingFolder || c.fault == Fault::TargetIsFolder
                        || c.fault == Fault::ReadOnlyFolder;
    prepared = Prepare(c.fault, tempDir->path().toStdString(), kOld, [&](const std::string& file) {
        window->OpenFile(QString::fromStdString(file));
    });
    if (!prepared.skip.empty())
        GTEST_SKIP() << prepared.skip;
    if (saveAs) {
        window->OpenFile(writeFile("source.xml", QByteArray::fromStdString(kOld)));
        platform->queueFileName(QString::fromStdString(prepared.target));
    }
    ASSERT_TRUE(platform->messages.empty()) << messageTexts().join("\n").toStdString();
    const std::string openedFile = window->mXML.FileName();
    const std::string titleBefore = title().toStdString();
    window->mXML.SetName("changed");
    window->mDirty = true;
    const std::vector<std::string> before = Listing(prepared.folder);

    const auto save = [&] {
        std::optional<Unprivileged> as;
        if (prepared.unprivileged)
            as.emplace();
        trigger(saveAs ? "mnusaveas" : "mnusave");
        return state();
    };
    const std::string seen = c.fault == Fault::FileSizeLimit ? RunInChild(save, LimitFileSize)
                                                             : save();

    EXPECT_NE(seen.find(c.reason), std::string::npos) << seen;
    EXPECT_NE(seen.find("Cannot save \"" + prepared.target + "\""), std::string::npos) << seen;
    EXPECT_EQ(seen.find(" | "), std::string::npos) << "one message only: " << seen;
    EXPECT_NE(seen.find("\ndirty=1\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("\ntitle=" + titleBefore + "\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("\nfile=" + openedFile + "\nname=changed\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("\nupdating=0\nbuilding=0\nmodal=0\n"), std::string::npos) << seen;
    if (!prepared.oldBytes.empty()) {
        EXPECT_TRUE(testfiles::readFile(prepared.target) == prepared.oldBytes)
            << "the old file changed";
    }
    EXPECT_EQ(Listing(prepared.folder), before);

    // Still answering: a click shows the root's panel, and a save elsewhere works.
    clickNode(treeRows()[0].key);
    EXPECT_TRUE(window->mCurrentNode);
    platform->queueFileName(path("elsewhere.xml"));
    trigger("mnusaveas");
    EXPECT_FALSE(window->mDirty);
    EXPECT_TRUE(readFile(path("elsewhere.xml")).startsWith("<changed>"));
}

INSTANTIATE_TEST_SUITE_P(Faults, WindowSaveFaults, ::testing::ValuesIn(kFaults), FaultName);

// Another program changes the document's file after it was opened here.
struct OutsideChange
{
    const char* name;
    void (*change)(const std::string& file);
};

void SetModified(const std::string& file, time_t seconds)
{
    const timeval times[2] = {{seconds, 0}, {seconds, 0}};
    ::utimes(file.c_str(), times);
}

const OutsideChange kOutsideChanges[] = {
    {"RewrittenInPlace",
     [](const std::string& f) {
         testfiles::writeFile(f, "<doc>B</doc>"); // same size
         SetModified(f, 2000000000);
     }},
    {"Grown", [](const std::string& f) { std::ofstream(f, std::ios::app) << "<!-- more -->"; }},
    // Same size and the old modification time: only the file's identity tells.
    {"ReplacedByRename",
     [](const std::string& f) {
         struct stat old = {};
         ::stat(f.c_str(), &old);
         testfiles::writeFile(f + ".new", "<doc>B</doc>");
         const timespec times[2] = {old.st_atim, old.st_mtim};
         ::utimensat(AT_FDCWD, (f + ".new").c_str(), times, 0);
         std::filesystem::rename(f + ".new", f);
     }},
    {"Touched", [](const std::string& f) { SetModified(f, 2000000000); }},
};

class OutsideChanges : public ViewerFixture, public ::testing::WithParamInterface<OutsideChange>
{
protected:
    int overwriteQuestions() const
    {
        int n = 0;
        for (const MessageBoxRequest& request : platform->messages)
            n += request.text.contains("was changed by another program");
        return n;
    }
};

TEST_P(OutsideChanges, SaveAsksNamingTheFileAndCancelKeepsEverything)
{
    const QString file = openXml("doc.xml", "<doc>A</doc>");
    window->mXML.SetName("mine");
    window->mDirty = true;
    GetParam().change(file.toStdString());
    const QByteArray theirs = readFile(file);

    platform->queueMessageBoxAnswer(MsgAnswer::Cancel);
    trigger("mnusave");
    ASSERT_EQ(platform->messages.size(), 1u);
    const MessageBoxRequest& question = platform->messages[0];
    EXPECT_EQ(question.buttons, MsgButtons::OKCancel);
    EXPECT_EQ(question.defaultButton, 1) << "Cancel is the default";
    EXPECT_TRUE(question.text.contains("\"" + file + "\"")) << question.text.toStdString();
    EXPECT_EQ(readFile(file), theirs);
    EXPECT_TRUE(window->mDirty);
    EXPECT_EQ(title(), "XML Viewer [doc.xml]");
    EXPECT_EQ(window->mXML.FileName(), file.toStdString());

    platform->queueMessageBoxAnswer(MsgAnswer::OK);
    trigger("mnusave");
    EXPECT_EQ(overwriteQuestions(), 2);
    EXPECT_TRUE(readFile(file).startsWith("<mine>"));
    EXPECT_FALSE(window->mDirty);
    EXPECT_EQ(title(), "XML Viewer - " + file);

    // Our own save is no outside change: the next save does not ask.
    window->mXML.SetName("again");
    trigger("mnusave");
    EXPECT_EQ(platform->messages.size(), 2u);
    EXPECT_TRUE(readFile(file).startsWith("<again>"));
}

INSTANTIATE_TEST_SUITE_P(Changes, OutsideChanges, ::testing::ValuesIn(kOutsideChanges),
                         [](const ::testing::TestParamInfo<OutsideChange>& change) {
                             return std::string(change.param.name);
                         });

TEST_F(OutsideChanges, UnchangedFileAndOtherTargetsAreNotAsked)
{
    const QString file = openXml("doc.xml", "<doc>A</doc>");
    window->mXML.SetName("mine");
    trigger("mnusave");
    EXPECT_TRUE(platform->messages.empty());
    // Save as to another file is the dialog's business, even when ours changed meanwhile.
    SetModified(file.toStdString(), 2000000000);
    platform->queueFileName(path("other.xml"));
    trigger("mnusaveas");
    EXPECT_TRUE(platform->messages.empty());
    EXPECT_TRUE(readFile(path("other.xml")).startsWith("<mine>"));
}

TEST_F(OutsideChanges, SaveAsOverTheSameChangedFileAsks)
{
    const QString file = openXml("doc.xml", "<doc>A</doc>");
    window->mXML.SetName("mine");
    window->mDirty = true;
    SetModified(file.toStdString(), 2000000000);
    platform->queueFileName(file);
    platform->queueMessageBoxAnswer(MsgAnswer::Cancel);
    trigger("mnusaveas");
    EXPECT_EQ(overwriteQuestions(), 1);
    EXPECT_EQ(readFile(file), "<doc>A</doc>");
    EXPECT_TRUE(window->mDirty);
}

// A file another program deleted since it was opened is not created again unasked: Cancel keeps
// it gone and the document changed, OK (the default) writes it.
TEST_F(OutsideChanges, SaveOfADeletedFileAsksFirst)
{
    const QString file = openXml("doc.xml", "<doc>A</doc>");
    window->mXML.SetName("mine");
    window->mDirty = true;
    QFile::remove(file);
    platform->queueMessageBoxAnswer(MsgAnswer::Cancel);
    trigger("mnusave");
    ASSERT_EQ(platform->messages.size(), 1u);
    const MessageBoxRequest& question = platform->messages[0];
    EXPECT_EQ(question.buttons, MsgButtons::OKCancel);
    EXPECT_EQ(question.defaultButton, 0);
    EXPECT_TRUE(question.text.contains("\"" + file + "\" was deleted or moved"))
        << question.text.toStdString();
    EXPECT_FALSE(QFile::exists(file));
    EXPECT_TRUE(window->mDirty);

    platform->queueMessageBoxAnswer(MsgAnswer::OK);
    trigger("mnusave");
    EXPECT_EQ(platform->messages.size(), 2u);
    EXPECT_TRUE(readFile(file).startsWith("<mine>"));
    EXPECT_FALSE(window->mDirty);
    // Written again, it is the document's file as before: the next save does not ask.
    window->mXML.SetName("again");
    trigger("mnusave");
    EXPECT_EQ(platform->messages.size(), 2u);
}

// Exit, answered Yes to "Save Changes?", then Cancel to the overwrite question: nothing is lost
// and the window stays.
TEST_F(OutsideChanges, ExitWhoseOverwriteIsCancelledKeepsTheWindow)
{
    const QString file = openXml("doc.xml", "<doc>A</doc>");
    window->mXML.SetName("mine");
    window->mDirty = true;
    SetModified(file.toStdString(), 2000000000);
    platform->queueMessageBoxAnswer(MsgAnswer::Yes);
    platform->queueMessageBoxAnswer(MsgAnswer::Cancel);
    trigger("mnuexit");
    EXPECT_EQ(overwriteQuestions(), 1);
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(window->mDirty);
    EXPECT_EQ(readFile(file), "<doc>A</doc>");
}

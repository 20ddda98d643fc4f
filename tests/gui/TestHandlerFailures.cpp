// Every handler of the window that can fail, driven into its failure path: the user gets the
// message (or, for the handlers that ignore a failing step, none), and afterwards mUpdating and
// mBuilding are False, no dialog is left open and the window goes on answering.
//
// Not in the table, because nothing but a fault of memory reaches their failure paths:
// NewDocument, BuildTree / AddChildNodes / mnuRefreshTree (the tree is emptied before it is
// filled from unique keys), mXML_TextChanged (its step that can fail, the selection handler,
// reports by itself) and mXML_TextRemoved (a segment that is gone never still exists).
#include "EditingFixture.h"

#include "Platform.h"

#include <QApplication>
#include <QListWidget>
#include <QMimeData>
#include <QUrl>

#include <sys/stat.h>

#include <functional>

namespace {

const QString kBogusText = QStringLiteral("k30000");
const QString kBogusElement = QStringLiteral("k30001");

} // namespace

class HandlerFailures : public EditingFixture
{
public:
    using EditingFixture::element;
    using EditingFixture::elementKey;
    using EditingFixture::openLibrary;
    using EditingFixture::path;
    using EditingFixture::textKey;
    using EditingFixture::treeOutline;
    using EditingFixture::writeFile;
    frmXMLViewer& w() { return *window; }
    ScriptedPlatform& p() { return *platform; }
    void run(const QString& objectName) { trigger(objectName); }
    void click(const QString& key) { clickNode(key); }

    // An unsaved change to the open library.
    void edit()
    {
        window->mXML.SetName("edited");
        window->mDirty = true;
    }
    // A tree node the document does not know, selected without running the selection handler.
    void selectBogus(const QString& key, const QString& image)
    {
        const QString root = treeRows()[0].key;
        window->TreeView1->Nodes().Add(root, tvwChild, key, QStringLiteral("bogus"), image, image);
        window->TreeView1->SetSelectedItem(window->TreeView1->Nodes().Item(key));
    }
    // The property panel still shows an element that was cut meanwhile, its first row picked.
    void panelOfARemovedElement()
    {
        click(elementKey("book"));
        XMLDocument book = element("book");
        XMLDocument cut = book;
        window->mXML.RemoveNode(cut);
        window->mCurrentNode = book;
        window->lstName->setCurrentRow(0, QItemSelectionModel::ClearAndSelect);
    }
};

struct HandlerCase
{
    const char* name;
    std::function<void(HandlerFailures&)> arrange;
    std::function<void(HandlerFailures&)> act;
    int messages;          // message boxes the failure shows (-1: at least one)
    const char* says = ""; // part of the last message
};

const HandlerCase kHandlerCases[] = {
    {"OpenFileOfAMissingFile", nullptr,
     [](HandlerFailures& f) { f.w().OpenFile(f.path("none.xml")); }, 1, "none.xml"},
    {"OpenMenuOnAMalformedFile",
     [](HandlerFailures& f) { f.p().queueFileName(f.writeFile("bad.xml", "<a><b></a>")); },
     [](HandlerFailures& f) { f.run("mnuOpen"); }, 1, "Line 1"},
    {"FormLoadOfAMissingFile", nullptr,
     [](HandlerFailures& f) { f.w().Form_Load(f.path("none.xml")); }, 1, "none.xml"},
    {"SaveOverAReadOnlyFile",
     [](HandlerFailures& f) {
         ::chmod(f.openLibrary().toLocal8Bit().constData(), 0444);
         f.edit();
     },
     [](HandlerFailures& f) { f.run("mnusave"); }, 1, "the file is read-only"},
    {"SaveAsIntoAMissingFolder",
     [](HandlerFailures& f) {
         f.edit();
         f.p().queueFileName(f.path("gone/x.xml"));
     },
     [](HandlerFailures& f) { f.run("mnusaveas"); }, 1, "does not exist"},
    {"CloseWhoseSaveFails",
     [](HandlerFailures& f) {
         ::chmod(f.openLibrary().toLocal8Bit().constData(), 0444);
         f.edit();
         f.p().queueMessageBoxAnswer(MsgAnswer::Yes);
     },
     [](HandlerFailures& f) { f.run("mnuclose"); }, 2, "the file is read-only"},
    {"ExitWhoseSaveFails",
     [](HandlerFailures& f) {
         ::chmod(f.openLibrary().toLocal8Bit().constData(), 0444);
         f.edit();
         f.p().queueMessageBoxAnswer(MsgAnswer::Yes);
     },
     [](HandlerFailures& f) { f.run("mnuexit"); }, 2, "the file is read-only"},
    // The shelf's tree node is gone: the import's NodeAdded and TextAdded find no parent.
    {"ImportUnderAMissingTreeNode",
     [](HandlerFailures& f) {
         f.openLibrary();
         f.w().TreeView1->Nodes().Remove(f.elementKey("shelf"));
     },
     [](HandlerFailures& f) {
         const QString file = f.writeFile("part.xml", "<part>t</part>");
         // The shelf is the library's third child; its tree node is gone.
         const XMLKey inShelf = KeyFromText(f.w().mXML.Children().Item(3).TextKey(0));
         f.w().mXML.ImportFile(file.toStdString(), inShelf);
     },
     -1},
    // NodeRemoved cannot find the node in the tree and takes the tree afresh, without a word.
    {"RemovalOfANodeMissingFromTheTree",
     [](HandlerFailures& f) {
         f.openLibrary();
         f.click(f.elementKey("book"));
         f.w().TreeView1->Nodes().Remove(f.elementKey("title"));
     },
     [](HandlerFailures& f) {
         XMLDocument title = f.element("book").Children().Item(1);
         f.w().mXML.RemoveNode(title);
     },
     0},
    {"ClickOnATextNodeTheDocumentLacks",
     [](HandlerFailures& f) {
         f.openLibrary();
         f.selectBogus(kBogusText, kImageText);
     },
     [](HandlerFailures& f) { f.w().TreeView1_Click(); }, 1},
    {"ClickOnAnElementTheDocumentLacks",
     [](HandlerFailures& f) {
         f.openLibrary();
         f.selectBogus(kBogusElement, kImageNode);
     },
     [](HandlerFailures& f) { f.w().TreeView1_Click(); }, 1, "could not be retreived"},
    {"ShowPropertiesOfARemovedElement",
     [](HandlerFailures& f) {
         f.openLibrary();
         f.panelOfARemovedElement();
     },
     [](HandlerFailures& f) { f.w().ShowProperties(); }, 1, "no longer exists"},
    {"PickAPropertyOfARemovedElement",
     [](HandlerFailures& f) {
         f.openLibrary();
         f.panelOfARemovedElement();
     },
     [](HandlerFailures& f) { f.w().lstName_Click(); }, 1, "no longer exists"},
    {"EditAValueOfARemovedElement",
     [](HandlerFailures& f) {
         f.openLibrary();
         f.panelOfARemovedElement();
     },
     [](HandlerFailures& f) { f.w().txtValue_Change(); }, 1, "no longer exists"},
    {"RemoveAPropertyOfARemovedElement",
     [](HandlerFailures& f) {
         f.openLibrary();
         f.panelOfARemovedElement();
     },
     [](HandlerFailures& f) { f.w().cmdRemove_Click(); }, 1, "no longer exists"},
    {"AddAPropertyWithAnInvalidName",
     [](HandlerFailures& f) {
         f.openLibrary();
         f.click(f.elementKey("library"));
         f.p().queueInputBoxAnswer("1bad");
     },
     [](HandlerFailures& f) { f.w().cmdAdd_Click(); }, 1},
    {"TypeIntoATextNodeTheDocumentLacks",
     [](HandlerFailures& f) {
         f.openLibrary();
         f.selectBogus(kBogusText, kImageText);
     },
     [](HandlerFailures& f) { f.w().txtText_Change(); }, 1},
    {"DropAMalformedFile",
     [](HandlerFailures& f) {
         f.openLibrary();
         f.click(f.textKey("library", 0));
     },
     [](HandlerFailures& f) {
         QMimeData data;
         data.setUrls({QUrl::fromLocalFile(f.writeFile("broken.xml", "<a><b></a>"))});
         f.w().txtText_OLEDragDrop(&data);
     },
     1, "broken.xml"},
    {"CutTheRoot",
     [](HandlerFailures& f) {
         f.openLibrary();
         f.click(f.elementKey("library"));
     },
     [](HandlerFailures& f) { f.w().mnuCut_Click(); }, 1},
    {"PasteWithNothingSelected",
     [](HandlerFailures& f) {
         f.openLibrary();
         f.w().TreeView1->SetSelectedItem(TreeNode());
     },
     [](HandlerFailures& f) { f.w().mnuPasteNode_Click(); }, 1},
    // These two ignore a failing step on purpose: no message.
    {"CopyWithoutAnElement",
     [](HandlerFailures& f) {
         f.w().mCurrentNode = XMLDocument();
         Clipboard::SetText("before");
     },
     [](HandlerFailures& f) {
         f.w().mnuCopyNode_Click();
         EXPECT_EQ(Clipboard::GetText(), "");
     },
     0},
    {"DeleteTheRoot",
     [](HandlerFailures& f) {
         f.openLibrary();
         f.click(f.elementKey("library"));
     },
     [](HandlerFailures& f) { f.w().mnuDeleteNode_Click(); }, 0},
    {"LabelEditWithNothingSelected",
     [](HandlerFailures& f) { f.w().TreeView1->SetSelectedItem(TreeNode()); },
     [](HandlerFailures& f) {
         bool cancel = false;
         f.w().TreeView1_BeforeLabelEdit(cancel);
         EXPECT_TRUE(cancel);
     },
     1},
    {"RenameToAnInvalidName",
     [](HandlerFailures& f) {
         f.openLibrary();
         f.click(f.elementKey("book"));
     },
     [](HandlerFailures& f) {
         bool cancel = false;
         QString name = "1bad";
         f.w().TreeView1_AfterLabelEdit(cancel, name);
         EXPECT_TRUE(cancel);
         EXPECT_EQ(f.element("book").Name(), "book");
     },
     1},
    {"RenameANodeTheDocumentLacks",
     [](HandlerFailures& f) {
         f.openLibrary();
         f.selectBogus(kBogusElement, kImageNode);
     },
     [](HandlerFailures& f) {
         bool cancel = false;
         QString name = "fine";
         f.w().TreeView1_AfterLabelEdit(cancel, name);
         EXPECT_TRUE(cancel);
     },
     1, "could not be retreived"},
};

class HandlerFailureCases : public HandlerFailures,
                            public ::testing::WithParamInterface<HandlerCase>
{};

TEST_P(HandlerFailureCases, ReportAndLeaveTheWindowAnswering)
{
    const HandlerCase& c = GetParam();
    if (c.arrange)
        c.arrange(*this);
    platform->messages.clear(); // only what the failing handler shows counts
    c.act(*this);

    if (c.messages >= 0) {
        EXPECT_EQ(platform->messages.size(), static_cast<std::size_t>(c.messages))
            << messageTexts().join(" | ").toStdString();
    } else {
        EXPECT_FALSE(platform->messages.empty());
    }
    if (*c.says) {
        ASSERT_FALSE(platform->messages.empty());
        EXPECT_TRUE(platform->messages.back().text.contains(QString::fromUtf8(c.says)))
            << platform->messages.back().text.toStdString();
    }
    for (const MessageBoxRequest& message : platform->messages)
        EXPECT_FALSE(message.text.isEmpty());
    EXPECT_FALSE(window->mUpdating);
    EXPECT_FALSE(window->mBuilding);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(window->mXML);

    // Still answering: the tree can be taken afresh from the document, a new document comes
    // up, and a click shows its root's panel, all without a further message.
    const std::size_t shown = platform->messages.size();
    trigger("mnuRefreshTree");
    window->NewDocument();
    ASSERT_EQ(treeRows().size(), 2u);
    clickNode(treeRows()[0].key);
    EXPECT_TRUE(window->mCurrentNode);
    EXPECT_TRUE(window->fraProperties->isVisibleTo(window.get()));
    EXPECT_EQ(platform->messages.size(), shown) << messageTexts().join(" | ").toStdString();
    EXPECT_FALSE(window->mUpdating);
    EXPECT_FALSE(window->mBuilding);
}

INSTANTIATE_TEST_SUITE_P(Handlers, HandlerFailureCases, ::testing::ValuesIn(kHandlerCases),
                         [](const ::testing::TestParamInfo<HandlerCase>& handler) {
                             return std::string(handler.param.name);
                         });

// After NodeRemoved fell back on a rebuild, the tree is the document's again.
TEST_F(HandlerFailures, RebuiltTreeMatchesTheDocumentAfterAFailedRemoval)
{
    openLibrary();
    click(elementKey("book"));
    window->TreeView1->Nodes().Remove(elementKey("title"));
    XMLDocument title = element("book").Children().Item(1);
    window->mXML.RemoveNode(title);
    const QStringList afterRemoval = treeOutline();
    trigger("mnuRefreshTree");
    EXPECT_EQ(afterRemoval, treeOutline());
    EXPECT_FALSE(afterRemoval.join("\n").contains("title"));
}

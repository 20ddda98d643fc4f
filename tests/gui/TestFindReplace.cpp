// Find and Replace on the real window: the Edit menu and its keys, the dialog, the match
// selected, revealed and highlighted, Replace and Replace All saved.
#include "FindDialog.h"
#include "TreeControl.h"
#include "ViewerFixture.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

namespace {

const QByteArray kDocument = "<?xml version=\"1.0\"?>\n"
                             "<lib>\n"
                             " <shelf><box><book id=\"b1\" title=\"Deep &amp; dark\">Once upon "
                             "a time, far away</book></box></shelf>\n"
                             " <note>a far cry</note>\n"
                             "</lib>\n";

class FindReplace : public ViewerFixture
{
protected:
    void SetUp() override
    {
        ViewerFixture::SetUp();
        openXml("lib.xml", kDocument);
    }

    FindDialog* dialog()
    {
        FindDialog* d = window->findChild<FindDialog*>(QStringLiteral("frmFind"));
        EXPECT_NE(d, nullptr);
        return d;
    }
    // Types into the dialog's field as a user does.
    void typeFind(const QString& text)
    {
        dialog()->txtFind->selectAll();
        QTest::keyClicks(dialog()->txtFind, text);
    }
    void press(QPushButton* button)
    {
        QTest::mouseClick(button, Qt::LeftButton);
        waitIdle();
    }
    // Lets sliced work run to its end.
    void waitIdle()
    {
        for (int i = 0; i < 1000 && dialog()->Busy(); ++i)
            QTest::qWait(1);
        QApplication::processEvents();
    }
    QString status() { return dialog()->lblStatus->text(); }
    // A key pressed in the main window, its tree focused.
    void keyInWindow(Qt::Key key, Qt::KeyboardModifiers modifiers = {})
    {
        window->activateWindow();
        window->TreeView1->setFocus(Qt::TabFocusReason);
        QApplication::processEvents();
        ASSERT_EQ(QApplication::focusWidget(), window->TreeView1);
        QTest::keyClick(window->TreeView1, key, modifiers);
        waitIdle();
    }
    QString selectedLabel() const
    {
        const TreeNode node = window->TreeView1->SelectedItem();
        return node ? node.Text() : QString();
    }
    bool selectedRowVisible() const
    {
        TreeControl* tree = window->TreeView1;
        const QRect row = tree->visualRect(tree->currentIndex());
        return row.isValid() && tree->viewport()->rect().intersects(row);
    }
};

TEST_F(FindReplace, EditMenuSitsBetweenFileAndHelpWithItsKeys)
{
    QStringList menus;
    for (QAction* a : window->menuBar()->actions())
        menus << a->text();
    EXPECT_EQ(menus, QStringList({"&File", "&Edit", "&Help"}));
    EXPECT_EQ(action("mnuFind")->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_F));
    EXPECT_EQ(action("mnuFindNext")->shortcut(), QKeySequence(Qt::Key_F3));
    EXPECT_EQ(action("mnuFindPrevious")->shortcut(), QKeySequence(Qt::SHIFT | Qt::Key_F3));
    EXPECT_EQ(action("mnuReplace")->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_H));

    // Ctrl+F in the window opens the dialog, non-modal, its field focused.
    keyInWindow(Qt::Key_F, Qt::ControlModifier);
    ASSERT_TRUE(dialog()->isVisible());
    EXPECT_FALSE(dialog()->isModal());
    EXPECT_TRUE(platform->messages.empty());
}

TEST_F(FindReplace, AMatchInADeepTextIsSelectedRevealedAndHighlighted)
{
    trigger("mnuFind");
    typeFind("far");
    press(dialog()->cmdFindNext);
    // The text node under book, whose ancestors were collapsed.
    EXPECT_EQ(selectedLabel(), "abc...");
    EXPECT_TRUE(selectedRowVisible());
    ASSERT_TRUE(window->txtText->isVisible());
    EXPECT_EQ(window->txtText->selectedText(), "far");
    EXPECT_EQ(window->txtText->selectionStart(), 18);
    EXPECT_EQ(status(), "1 of 2");

    // F3 from the window goes on to the next one, in another text.
    keyInWindow(Qt::Key_F3);
    EXPECT_EQ(window->txtText->toPlainText(), "a far cry");
    EXPECT_EQ(window->txtText->selectedText(), "far");
    EXPECT_EQ(status(), "2 of 2");
    // Shift+F3 back.
    keyInWindow(Qt::Key_F3, Qt::ShiftModifier);
    EXPECT_EQ(window->txtText->toPlainText(), "Once upon a time, far away");
    EXPECT_EQ(status(), "1 of 2");
}

TEST_F(FindReplace, AMatchInAValueHighlightsTheAttributeAndThePart)
{
    trigger("mnuFind");
    typeFind("& d");
    press(dialog()->cmdFindNext);
    EXPECT_EQ(selectedLabel(), "book");
    ASSERT_TRUE(window->fraProperties->isVisible());
    EXPECT_EQ(window->lstName->currentRow(), 1);
    EXPECT_EQ(window->txtValue->selectedText(), "& d");
    EXPECT_EQ(status(), "1 of 1");
}

TEST_F(FindReplace, NotFoundAndABadExpressionAreSaidInTheDialog)
{
    trigger("mnuFind");
    typeFind("zebra");
    press(dialog()->cmdFindNext);
    EXPECT_EQ(status(), "Not found");
    dialog()->chkRegularExpression->setChecked(true);
    typeFind("a(");
    press(dialog()->cmdFindNext);
    EXPECT_TRUE(status().startsWith("The expression is not valid:")) << status().toStdString();
    EXPECT_TRUE(platform->messages.empty());
}

TEST_F(FindReplace, ReplaceAndReplaceAllAreSaved)
{
    trigger("mnuReplace");
    typeFind("far");
    dialog()->txtReplace->setText("near");
    press(dialog()->cmdFindNext);
    press(dialog()->cmdReplace);
    EXPECT_TRUE(window->mDirty);
    // Replace moved on to the next match.
    EXPECT_EQ(window->txtText->toPlainText(), "a far cry");
    typeFind("a");
    dialog()->chkWholeWord->setChecked(true);
    dialog()->txtReplace->setText("one");
    press(dialog()->cmdReplaceAll);
    EXPECT_EQ(status(), "2 replaced");
    trigger("mnusave");
    EXPECT_EQ(readFile(path("lib.xml")),
              "<?xml version=\"1.0\"?>\n"
              "<lib>\n"
              " <shelf><box><book id=\"b1\" title=\"Deep &amp; dark\">Once upon one time, near "
              "away</book></box></shelf>\n"
              " <note>one far cry</note>\n"
              "</lib>\n");
}

// Replace All is one step of the document's history: Ctrl+Z in the window takes all of it back
// (the file as opened, nothing left to save), Ctrl+Y does it again.
TEST_F(FindReplace, CtrlZAfterReplaceAllTakesItAllBack)
{
    trigger("mnuReplace");
    typeFind("far");
    dialog()->txtReplace->setText("near");
    press(dialog()->cmdReplaceAll);
    EXPECT_EQ(status(), "2 replaced");
    EXPECT_TRUE(window->mDirty);
    EXPECT_EQ(window->mXML.UndoName(), "Replace All");

    keyInWindow(Qt::Key_Z, Qt::ControlModifier);
    EXPECT_FALSE(window->mXML.CanUndo());
    EXPECT_FALSE(window->mDirty);
    // The first text it changed is shown as it was.
    EXPECT_EQ(window->txtText->toPlainText(), "Once upon a time, far away");
    trigger("mnusave");
    EXPECT_EQ(readFile(path("lib.xml")), kDocument);

    keyInWindow(Qt::Key_Y, Qt::ControlModifier);
    EXPECT_TRUE(window->mDirty);
    EXPECT_EQ(window->mXML.UndoName(), "Replace All");
    trigger("mnusave");
    EXPECT_EQ(readFile(path("lib.xml")),
              "<?xml version=\"1.0\"?>\n"
              "<lib>\n"
              " <shelf><box><book id=\"b1\" title=\"Deep &amp; dark\">Once upon a time, near "
              "away</book></box></shelf>\n"
              " <note>a near cry</note>\n"
              "</lib>\n");
    EXPECT_TRUE(platform->messages.empty());
}

TEST_F(FindReplace, AnInvalidNameIsRefusedWithTheRenameMessage)
{
    trigger("mnuReplace");
    dialog()->chkTexts->setChecked(false);
    dialog()->chkAttributeValues->setChecked(false);
    typeFind("note");
    dialog()->txtReplace->setText("1note");
    press(dialog()->cmdFindNext);
    EXPECT_EQ(selectedLabel(), "note");
    press(dialog()->cmdReplace);
    EXPECT_EQ(status(), "The element name \"1note\" is not a valid XML name.");
    dialog()->txtReplace->setText("memo");
    press(dialog()->cmdReplace);
    EXPECT_EQ(selectedLabel(), "memo");
}

TEST_F(FindReplace, LongWorkShowsProgressAndStopsOnEscape)
{
    // Enough text that a count takes many slices.
    QByteArray big = "<r>";
    for (int i = 0; i < 20000; ++i)
        big += "<p a=\"value\">some text to read through " + QByteArray::number(i) + "</p>";
    big += "</r>";
    openXml("big.xml", big);
    trigger("mnuFind");
    dialog()->SliceMilliseconds = 1;
    dialog()->ShowProgressAfter = 0;
    typeFind("text");
    QTest::mouseClick(dialog()->cmdCount, Qt::LeftButton);
    ASSERT_TRUE(dialog()->Busy());
    QElapsedTimer timer;
    timer.start();
    qint64 longest = 0;
    while (dialog()->Busy() && timer.elapsed() < 50) {
        QElapsedTimer turn;
        turn.start();
        QApplication::processEvents();
        longest = std::max(longest, turn.elapsed());
    }
    EXPECT_LT(longest, 100);
    // Stopped half way, or counted to the end if the machine was quick.
    if (dialog()->Busy()) {
        EXPECT_TRUE(dialog()->prgWork->isVisible());
        QTest::keyClick(dialog(), Qt::Key_Escape);
        EXPECT_FALSE(dialog()->Busy());
        EXPECT_EQ(status(), "Stopped");
        EXPECT_TRUE(dialog()->isVisible());
    } else {
        EXPECT_EQ(status(), "20,000 matches");
    }
}

// A large Replace All runs in slices: the window repaints between them but takes no input, Esc
// stops it, and what it replaced until then stays as one undo step that Ctrl+Z takes back whole.
TEST_F(FindReplace, ReplaceAllRunsInSlicesAndAStopKeepsOneStep)
{
    QByteArray big = "<r>";
    for (int i = 0; i < 60000; ++i)
        big += "<p>some text " + QByteArray::number(i) + "</p>";
    big += "</r>";
    openXml("big.xml", big);
    trigger("mnuReplace");
    dialog()->SliceMilliseconds = 1;
    dialog()->ShowProgressAfter = 0;
    typeFind("text");
    dialog()->txtReplace->setText("word");
    QTest::mouseClick(dialog()->cmdReplaceAll, Qt::LeftButton);
    ASSERT_TRUE(dialog()->Busy());
    qint64 longest = 0;
    for (int turn = 0; turn < 3 && dialog()->Busy(); ++turn) {
        QElapsedTimer timer;
        timer.start();
        QApplication::processEvents();
        longest = std::max(longest, timer.elapsed());
    }
    EXPECT_LT(longest, 100);
    ASSERT_TRUE(dialog()->Busy()) << "finished within three slices";
    EXPECT_TRUE(dialog()->prgWork->isVisible());
    // The window takes no keys meanwhile: Ctrl+Z does not reach its Undo.
    QTest::keyClick(window->TreeView1, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_TRUE(dialog()->Busy());
    QTest::keyClick(dialog(), Qt::Key_Escape);
    EXPECT_FALSE(dialog()->Busy());
    const QStringList words = status().split(QLatin1Char(' '));
    ASSERT_EQ(words.size(), 3) << status().toStdString();
    EXPECT_EQ(words[0], "Stopped:");
    const int replaced = QString(words[1]).remove(QLatin1Char(',')).toInt();
    EXPECT_GT(replaced, 0);
    EXPECT_LT(replaced, 60000);
    EXPECT_EQ(window->mXML.UndoName(), "Replace All");
    EXPECT_FALSE(window->mXML.CanRedo());
    EXPECT_TRUE(window->mDirty);

    trigger("mnusave");
    EXPECT_EQ(readFile(path("big.xml")).count("some word "), replaced);
    keyInWindow(Qt::Key_Z, Qt::ControlModifier);
    EXPECT_FALSE(window->mXML.CanUndo());
    trigger("mnusave");
    EXPECT_EQ(readFile(path("big.xml")), big);
    EXPECT_TRUE(platform->messages.empty());
}

// Replace and Replace All go to the recovery journal as the other edits do: a window that dies
// afterwards gives back, on the next open, the document it held, saved byte for byte the same,
// with the same undo history; a stopped Replace All comes back as far as it went.
TEST_F(FindReplace, ReplacesAreJournalledAndRestoredByteForByte)
{
    QByteArray big = "<?xml version=\"1.0\"?>\r\n<r>\r\n";
    for (int i = 0; i < 30000; ++i)
        big += "<p n=\"v" + QByteArray::number(i % 7) + "\">some text &amp; caf\xC3\xA9 "
               + QByteArray::number(i) + "</p>\r\n";
    big += "</r>\r\n";
    const QString file = openXml("big.xml", big);
    trigger("mnuReplace");
    // One match, from the dialog's Replace.
    dialog()->txtFind->setText(QStringLiteral("caf\u00e9 1")); // not a key of the test's keyboard
    dialog()->txtReplace->setText("tea 1");
    press(dialog()->cmdFindNext);
    press(dialog()->cmdReplace);
    // Values by an expression with a group, all of them.
    dialog()->chkRegularExpression->setChecked(true);
    dialog()->chkTexts->setChecked(false);
    typeFind("v(\\d)");
    dialog()->txtReplace->setText("w$1w");
    press(dialog()->cmdReplaceAll);
    ASSERT_EQ(status(), "30,000 replaced");
    // Texts, stopped part way.
    dialog()->chkRegularExpression->setChecked(false);
    dialog()->chkTexts->setChecked(true);
    dialog()->SliceMilliseconds = 1;
    typeFind("& caf");
    dialog()->txtReplace->setText("+ bar");
    QTest::mouseClick(dialog()->cmdReplaceAll, Qt::LeftButton);
    for (int turn = 0; turn < 2 && dialog()->Busy(); ++turn)
        QApplication::processEvents();
    ASSERT_TRUE(dialog()->Busy()) << "finished within two slices";
    QTest::keyClick(dialog(), Qt::Key_Escape);
    ASSERT_TRUE(status().startsWith("Stopped: ")) << status().toStdString();
    // The history goes on past them.
    keyInWindow(Qt::Key_Z, Qt::ControlModifier);
    keyInWindow(Qt::Key_Y, Qt::ControlModifier);
    ASSERT_TRUE(platform->messages.empty());
    const std::string edited = window->mXML.XML();
    ASSERT_NE(edited.find("tea 1"), std::string::npos);
    ASSERT_NE(edited.find("+ bar"), std::string::npos);
    ASSERT_NE(edited.find("&amp; caf"), std::string::npos) << "the stopped one went all the way";
    const std::string undoName = window->mXML.UndoName();
    window->FlushJournal();
    window->mXML.SaveFile(path("expected.xml").toStdString());
    releaseWindow();

    platform->queueMessageBoxAnswer(MsgAnswer::Yes);
    startWindow(file);
    EXPECT_TRUE(window->mXML.XML() == edited);
    EXPECT_EQ(window->mXML.UndoName(), undoName);
    trigger("mnusave");
    EXPECT_TRUE(readFile(file) == readFile(path("expected.xml"))) << "the saved bytes";
    // Undo goes back through the restored steps to the file as it was.
    while (window->mXML.CanUndo())
        window->mnuUndo_Click();
    trigger("mnusave");
    EXPECT_TRUE(readFile(file) == big);
}

} // namespace

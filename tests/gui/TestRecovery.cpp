// Recovery in the window: every edit the window makes while the document is unsaved goes to the
// journal; opening the file again (or starting with a journal left) asks, Return restores, and
// the restored document is changed and saves what the lost window would have saved; a save or
// a discard removes the journal; a damaged journal and a changed file are refused with a
// message, the journal set aside, nothing applied.
#include "EditingFixture.h"

#include "RecoveryJournal.h"

#include <QClipboard>
#include <QDir>
#include <QMimeData>
#include <QPushButton>
#include <QUrl>

#include <optional>

namespace {

class Recovery : public EditingFixture
{
protected:
    QString file;

    void SetUp() override
    {
        EditingFixture::SetUp();
        file = openLibrary();
    }

    static std::string folder() { return RecoveryJournal::Folder(); }
    static std::size_t journals()
    {
        return QDir(QString::fromStdString(folder()))
            .entryList({QStringLiteral("*.journal")}, QDir::Files)
            .size();
    }

    void rename(const QString& key, const QString& name)
    {
        clickNode(key);
        bool cancel = false;
        QString newName = name;
        window->TreeView1_AfterLabelEdit(cancel, newName);
        ASSERT_FALSE(cancel);
    }

    // One of each edit the window makes, through its widgets and handlers.
    void editEverything()
    {
        rename(elementKey("shelf"), "rack");
        clickNode(elementKey("book"));
        platform->queueInputBoxAnswer(QStringLiteral("isbn"));
        window->cmdAdd->click();
        typeAtEnd(window->txtValue, "978");
        window->lstName->setCurrentRow(0, QItemSelectionModel::ClearAndSelect);
        window->cmdRemove->click(); // id
        const QString second = textKey("book", 0, 1);
        clickNode(second);
        typeAtEnd(window->txtText, " edition");
        QTest::keyClick(window->txtText, Qt::Key_Backspace);
        window->EndTyping();
        typeAtEnd(window->txtText, "S");
        clickNode(elementKey("title"));
        window->mnuCut_Click();
        clickNode(second);
        window->mnuPasteNode_Click(); // the cut title, as text
        QFile part(path("part.xml"));
        ASSERT_TRUE(part.open(QIODevice::WriteOnly));
        part.write("<part n=\"1\">dropped</part>");
        part.close();
        QMimeData drop;
        drop.setUrls({QUrl::fromLocalFile(path("part.xml"))});
        window->txtText_OLEDragDrop(&drop);
        window->mnuUndo_Click();
        window->mnuUndo_Click();
        window->mnuRedo_Click();
        rename(elementKey("library"), "catalogue");
        // The imported file changes afterwards: the journal holds what was dropped.
        writeFile("part.xml", "<other/>");
    }
};

} // namespace

TEST_F(Recovery, EditsAreJournalledAndRestoredWhenTheFileIsOpenedAgain)
{
    EXPECT_EQ(journals(), 0u) << "no journal before the first edit";
    editEverything();
    ASSERT_TRUE(window->mDirty);
    ASSERT_EQ(journals(), 1u);
    const std::string edited = window->mXML.XML();
    const std::string undoName = window->mXML.UndoName();
    // What this window would have saved; then it goes as a killed one does, its journal synced.
    window->FlushJournal();
    window->mXML.SaveFile(path("expected.xml").toStdString());
    releaseWindow();
    ASSERT_EQ(journals(), 1u);

    startWindow(file);
    ASSERT_EQ(platform->messages.size(), 1u);
    const MessageBoxRequest& question = platform->messages[0];
    EXPECT_TRUE(question.text.contains("unsaved changes")) << question.text.toStdString();
    EXPECT_TRUE(question.text.contains(file)) << question.text.toStdString();
    EXPECT_EQ(question.buttons, MsgButtons::YesNoCancel);
    EXPECT_EQ(question.defaultButton, 0) << "Return restores";
    // Nothing was queued, so the box was closed: the journal stays for later.
    EXPECT_FALSE(window->mDirty);
    EXPECT_EQ(journals(), 1u);

    platform->queueMessageBoxAnswer(MsgAnswer::Yes);
    startWindow(file);
    EXPECT_EQ(window->mXML.XML(), edited);
    EXPECT_EQ(window->mXML.UndoName(), undoName);
    EXPECT_TRUE(window->mDirty);
    EXPECT_EQ(title(), "XML Viewer [library.xml]");
    EXPECT_TRUE(treeOutline().join("\n").contains("catalogue"));
    EXPECT_EQ(journals(), 1u) << "the restored edits are journalled on";

    trigger("mnusave");
    EXPECT_FALSE(window->mDirty);
    EXPECT_EQ(readFile(file), readFile(path("expected.xml")));
    EXPECT_EQ(journals(), 0u);
}

// A save removes the journal, and so does every answer that throws the changes away.
TEST_F(Recovery, SaveAndDiscardRemoveTheJournal)
{
    const struct
    {
        const char* command;
        std::optional<MsgAnswer> answer; // to "Save Changes?"
        std::size_t left;
    } cases[] = {
        {"mnusave", std::nullopt, 0},       {"mnuclose", MsgAnswer::No, 0},
        {"mnuNew", MsgAnswer::No, 0},       {"mnuexit", MsgAnswer::No, 0},
        {"mnuclose", MsgAnswer::Cancel, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        writeFile("library.xml", libraryBytes());
        startWindow(file);
        rename(elementKey("shelf"), "rack");
        ASSERT_EQ(journals(), 1u);
        if (c.answer)
            platform->queueMessageBoxAnswer(*c.answer);
        trigger(c.command);
        EXPECT_EQ(journals(), c.left);
        if (c.left != 0) {
            platform->queueMessageBoxAnswer(MsgAnswer::No);
            trigger("mnuclose");
        }
        EXPECT_EQ(journals(), 0u);
    }
}

// At the start without a file, a journal left for any document is offered: the file is opened
// and restored; a new document's edits come back onto a new document. No throws it away.
TEST_F(Recovery, TheStartOffersTheJournalsLeft)
{
    rename(elementKey("shelf"), "rack");
    const std::string edited = window->mXML.XML();
    releaseWindow();
    platform->queueMessageBoxAnswer(MsgAnswer::Yes);
    startWindow();
    EXPECT_EQ(window->mXML.XML(), edited);
    EXPECT_EQ(window->mXML.FileName(), file.toStdString());
    EXPECT_TRUE(window->mDirty);

    platform->queueMessageBoxAnswer(MsgAnswer::No);
    trigger("mnuNew");
    rename(elementKey("XML Node"), "fresh");
    const std::string fresh = window->mXML.XML();
    releaseWindow();
    platform->queueMessageBoxAnswer(MsgAnswer::Yes);
    startWindow();
    EXPECT_EQ(window->mXML.XML(), fresh);
    EXPECT_TRUE(window->mXML.FileName().empty());
    EXPECT_TRUE(window->mDirty);
    EXPECT_TRUE(messageTexts().filter("damaged").isEmpty())
        << messageTexts().join("|").toStdString();

    releaseWindow();
    platform->queueMessageBoxAnswer(MsgAnswer::No);
    startWindow();
    EXPECT_FALSE(window->mDirty);
    EXPECT_EQ(journals(), 0u);
}

// Refused with a message that says why, the journal set aside, the document as the file is.
TEST_F(Recovery, DamagedJournalAndChangedFileAreRefused)
{
    const std::string original = window->mXML.XML();
    rename(elementKey("shelf"), "rack");
    rename(elementKey("book"), "volume");
    const std::string journal = window->JournalPath();
    releaseWindow();
    {
        // One byte of the last entry's name changed: its checksum no longer matches.
        QFile f(QString::fromStdString(journal));
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        QByteArray bytes = f.readAll();
        const qsizetype at = bytes.lastIndexOf("volume");
        ASSERT_GT(at, 0);
        bytes[at] = 'V';
        f.seek(0);
        f.write(bytes);
    }
    startWindow();
    ASSERT_EQ(messageTexts().size(), 1);
    EXPECT_TRUE(messageTexts()[0].contains("is damaged")) << messageTexts()[0].toStdString();
    EXPECT_TRUE(QFile::exists(QString::fromStdString(journal) + ".damaged"));
    EXPECT_EQ(journals(), 0u);
    EXPECT_FALSE(window->mDirty);

    openXml("library.xml", libraryBytes());
    rename(elementKey("shelf"), "rack");
    const std::string second = window->JournalPath();
    releaseWindow();
    writeFile("library.xml", libraryBytes() + "\n"); // another program changed it
    platform->queueMessageBoxAnswer(MsgAnswer::Yes);
    startWindow(file);
    ASSERT_EQ(messageTexts().size(), 3);
    EXPECT_TRUE(messageTexts()[2].contains("the file was changed since they were made"))
        << messageTexts()[2].toStdString();
    EXPECT_TRUE(messageTexts()[2].contains("set aside")) << messageTexts()[2].toStdString();
    EXPECT_TRUE(QFile::exists(QString::fromStdString(second) + ".damaged"));
    EXPECT_EQ(window->mXML.XML(), original);
    EXPECT_FALSE(window->mDirty);
}

// Keystrokes in the middle of a long text are journalled as the box reports their change: in
// UTF-16 units of its text (two for a character beyond the BMP), line ends as one "\n" where the
// file has CRLF. Replayed, they must give back the bytes the edited window would have saved.
TEST_F(Recovery, TypingInsideALongTextIsRestoredByteForByte)
{
    QByteArray text;
    for (int i = 0; i < 400; ++i)
        text += "line " + QByteArray::number(i)
                + " caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC "
                  "\xF0\x9D\x84\x9E &amp; end\r\n";
    const QString longFile = openXml("long.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
                                                 "<doc><p>"
                                                     + text + "</p></doc>\r\n");
    const QString key = textKey("p", 0);
    clickNode(key);
    DropTextBox* box = window->txtText;
    box->setFocus();
    const auto caretAt = [&](int position, int anchor = -1) {
        box->setSelection(anchor < 0 ? position : anchor, position);
    };
    const QString shown = box->toPlainText();
    const int middle = static_cast<int>(shown.indexOf(QStringLiteral("line 200 ")));
    ASSERT_GT(middle, 0);
    // Typing after the astral character of line 199, then taking one back.
    caretAt(middle - 7);
    // Characters a keyboard layout gives: key events carrying their text.
    for (const QChar c : QStringLiteral("X\u00e9\u65e5"))
        QTest::sendKeyEvent(QTest::Click, box, Qt::Key_unknown, QString(c), Qt::NoModifier);
    QTest::keyClick(box, Qt::Key_Backspace);
    QTest::keyClick(box, Qt::Key_Return);
    // Delete joins line 200 with line 201: the box's "\n", the file's CRLF.
    caretAt(static_cast<int>(box->toPlainText().indexOf(QStringLiteral("\nline 201"))));
    QTest::keyClick(box, Qt::Key_Delete);
    // A selection across a line end, typed over.
    const int from = static_cast<int>(box->toPlainText().indexOf(QStringLiteral("end\nline 150")));
    caretAt(from + 12, from);
    QTest::keyClicks(box, QStringLiteral("Z"));
    // Pasted: CRLF and an astral character, from the real clipboard.
    QApplication::clipboard()->setText(QStringLiteral("one\r\ntwo \U0001D11E three"));
    caretAt(static_cast<int>(box->toPlainText().indexOf(QStringLiteral("line 100 "))));
    QTest::keySequence(box, QKeySequence::Paste);
    // At the very end.
    box->moveCursor(QTextCursor::End);
    QTest::keyClicks(box, QStringLiteral("tail"));
    QTest::keyClick(box, Qt::Key_Backspace);
    ASSERT_TRUE(window->mDirty);
    ASSERT_TRUE(platform->messages.empty());
    const std::string edited = window->mXML.GetText(KeyFromTreeKey(key.toStdString()));
    ASSERT_NE(edited.find("X\xC3\xA9\n"), std::string::npos) << "typed in the middle";
    ASSERT_NE(edited.find("two \xF0\x9D\x84\x9E three"), std::string::npos) << "pasted";
    window->FlushJournal();
    window->mXML.SaveFile(path("expected.xml").toStdString());
    releaseWindow();

    platform->queueMessageBoxAnswer(MsgAnswer::Yes);
    startWindow(longFile);
    EXPECT_TRUE(window->mXML.GetText(KeyFromTreeKey(key.toStdString())) == edited);
    trigger("mnusave");
    EXPECT_TRUE(readFile(longFile) == readFile(path("expected.xml"))) << "the saved bytes";
}

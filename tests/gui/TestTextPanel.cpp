// The text panel: typing into a segment, and files dropped onto the box.
#include "EditingFixture.h"

#include "DropTextBox.h"
#include "EditingSupport.h"

#include <QClipboard>
#include <QDropEvent>
#include <QMimeData>
#include <QScrollBar>
#include <QUrl>

#include <functional>
#include <utility>
#include <vector>

namespace {

class TextPanel : public EditingFixture
{
protected:
    void SetUp() override
    {
        EditingFixture::SetUp();
        openLibrary();
    }

    // Drops data onto the text box the way a drag from a file manager ends.
    void drop(const QMimeData& data)
    {
        QWidget* target = window->txtText->viewport();
        const QPoint at = target->rect().center();
        QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &enter);
        QDropEvent dropped(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &dropped);
    }

    void dropFiles(const QStringList& names)
    {
        QList<QUrl> urls;
        for (const QString& name : names)
            urls << QUrl::fromLocalFile(path(name));
        QMimeData data;
        data.setUrls(urls);
        drop(data);
    }
};

TEST_F(TextPanel, TypingWritesTheWholeTextOnEveryKeystroke)
{
    const QString key = textKey("book", 0, 1);
    clickNode(key);
    EXPECT_EQ(window->txtText->toPlainText(), "Second");

    typeAtEnd(window->txtText, "!");
    EXPECT_EQ(segmentText(key), "Second!");
    EXPECT_TRUE(window->mDirty);

    // Edits in the middle, and deleting everything.
    window->txtText->moveCursor(QTextCursor::Start);
    QTest::keyClick(window->txtText, Qt::Key_Delete);
    EXPECT_EQ(segmentText(key), "econd!");
    window->txtText->selectAll();
    QTest::keyClick(window->txtText, Qt::Key_Backspace);
    EXPECT_EQ(segmentText(key), "");
    EXPECT_EQ(window->txtText->toPlainText(), "");
    EXPECT_FALSE(window->mUpdating);
    EXPECT_TRUE(platform->messages.empty());
    // Text nodes never show their text.
    EXPECT_EQ(node(key).Text(), "abc...");
}

TEST_F(TextPanel, TypedCharactersAreStoredExactly)
{
    const QString key = textKey("title", 0);
    clickNode(key);
    window->txtText->setFocus();
    window->txtText->selectAll();
    // Line break, no-break space and a line separator: the box must not rewrite any of them.
    window->txtText->insertPlainText(QStringLiteral("a\nb\u00A0c\u2028d <&>"));
    EXPECT_EQ(segmentText(key), "a\nb\u00A0c\u2028d <&>");
    EXPECT_EQ(window->txtText->toPlainText(), QStringLiteral("a\nb\u00A0c\u2028d <&>"));
}

TEST_F(TextPanel, PastedLineEndsAreStoredAsTheBoxShowsThem)
{
    const QString key = textKey("book", 0, 1);
    clickNode(key);
    QGuiApplication::clipboard()->setText(QStringLiteral("one\r\ntwo\rthree"));
    window->txtText->setFocus();
    window->txtText->moveCursor(QTextCursor::End);
    QTest::keyClick(window->txtText, Qt::Key_V, Qt::ControlModifier);

    EXPECT_EQ(segmentText(key), "Secondone\ntwo\nthree");
    EXPECT_EQ(editing::BoxText(window->txtText).toStdString(), segmentText(key));
    EXPECT_TRUE(window->mDirty);
    EXPECT_FALSE(window->mUpdating);
    // The caret stays where the typing goes on.
    QTest::keyClicks(window->txtText, "!");
    EXPECT_EQ(segmentText(key), "Secondone\ntwo\nthree!");
}

// The box follows its text edit by edit instead of reading all of it at every keystroke: every
// kind of edit, undo and redo included, must reach the document exactly as the box shows it.
TEST_F(TextPanel, EveryKindOfEditReachesTheDocument)
{
    const QString key = textKey("book", 0, 1);
    clickNode(key);
    DropTextBox* box = window->txtText;
    box->setFocus();
    const auto cursorAt = [&](int position, int anchorOffset = 0) {
        box->setSelection(position, position + anchorOffset);
    };
    QGuiApplication::clipboard()->setText(QStringLiteral("p\nq\u2029r"));
    const auto key_ = [&](int k, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QTest::keyClick(box, Qt::Key(k), modifiers);
    };
    const auto end = [&] { return int(box->Text().size()); };
    const std::vector<std::pair<const char*, std::function<void()>>> edits = {
        {"type at the end", [&] { typeAtEnd(box, "ab"); }},
        {"Enter in the middle",
         [&] {
             cursorAt(3);
             key_(Qt::Key_Return);
         }},
        {"Backspace joins the lines",
         [&] {
             cursorAt(4);
             key_(Qt::Key_Backspace);
         }},
        {"Enter at the end",
         [&] {
             cursorAt(end());
             key_(Qt::Key_Return);
         }},
        {"paste lines at the start",
         [&] {
             cursorAt(0);
             key_(Qt::Key_V, Qt::ControlModifier);
         }},
        {"replace a selection across lines",
         [&] {
             cursorAt(1, 4);
             key_(Qt::Key_Z);
         }},
        {"Backspace at the very end",
         [&] {
             cursorAt(end());
             key_(Qt::Key_Backspace);
         }},
        {"undo", [&] { key_(Qt::Key_Z, Qt::ControlModifier); }},
        {"undo again", [&] { key_(Qt::Key_Z, Qt::ControlModifier); }},
        {"redo", [&] { key_(Qt::Key_Y, Qt::ControlModifier); }},
        {"program inserts", [&] { box->insertPlainText(QStringLiteral("\u00E9\U0001F600")); }},
        {"delete all",
         [&] {
             box->selectAll();
             key_(Qt::Key_Delete);
         }},
        {"type into the empty box", [&] { key_(Qt::Key_X); }},
    };
    std::string previous = segmentText(key);
    for (const auto& [what, edit] : edits) {
        edit();
        const QString shown = editing::BoxText(box);
        EXPECT_EQ(QString::fromStdU16String(box->Text()), shown) << what;
        EXPECT_EQ(segmentText(key), shown.toStdString()) << what;
        EXPECT_NE(segmentText(key), previous) << what << ": the edit did nothing";
        previous = segmentText(key);
    }
    EXPECT_EQ(segmentText(key), "x");
    EXPECT_TRUE(platform->messages.empty());
}

TEST_F(TextPanel, DroppedXmlFilesAreImportedInOrder)
{
    writeFile("notes.txt", "<notes/>");
    writeFile("second.XML", "<second a=\"1\"/>");
    writeFile("third.html", "<html><body>hi</body></html>");
    const QString key = textKey("library", 2);
    clickNode(key);
    const int before = window->TreeView1->Nodes().Count();

    dropFiles({"notes.txt", "second.XML", "third.html"});

    EXPECT_TRUE(platform->messages.empty()) << messageTexts().join("|").toStdString();
    // Each import adds an element and its text nodes; the tree grows in import order.
    const std::vector<TreeRow> rows = treeRows();
    QStringList added;
    for (size_t i = before; i < rows.size(); ++i)
        if (rows[i].image == kImageNode)
            added << rows[i].text;
    EXPECT_EQ(added, QStringList({"second", "html", "body"}));
    EXPECT_EQ(element("second").Parent(), element("library"));
    EXPECT_EQ(element("html").Parent(), element("library"));
    EXPECT_EQ(properties(element("second")), QStringList({"a=1"}));
    // The box is not where the drop goes.
    EXPECT_EQ(window->txtText->toPlainText(), QString::fromStdString(segmentText(key)));
    // An import is a change to save.
    EXPECT_TRUE(window->mDirty);
}

TEST_F(TextPanel, DroppedTextAndOtherDataAreIgnored)
{
    const QString key = textKey("book", 0, 1);
    clickNode(key);
    const std::string xml = window->mXML.XML();
    const QStringList tree = treeOutline();

    QMimeData text;
    text.setText(QString("<dropped/>"));
    drop(text);
    QMimeData web;
    web.setUrls({QUrl("https://example.org/remote.xml")});
    drop(web);

    EXPECT_EQ(window->mXML.XML(), xml);
    EXPECT_EQ(treeOutline(), tree);
    EXPECT_EQ(window->txtText->toPlainText(), "Second");
    EXPECT_FALSE(window->mDirty);
    EXPECT_TRUE(platform->messages.empty());
}

TEST_F(TextPanel, FailingImportStopsTheRestOfTheDrop)
{
    writeFile("first.xml", "<first/>");
    writeFile("broken.xml", "<broken>");
    writeFile("last.xml", "<last/>");
    clickNode(textKey("library", 1));

    dropFiles({"first.xml", "broken.xml", "last.xml"});

    ASSERT_EQ(platform->messages.size(), 1u);
    EXPECT_EQ(platform->messages[0].title, App::Title());
    EXPECT_EQ(platform->messages[0].buttons, MsgButtons::OK);
    // The file first, then where in it and why.
    EXPECT_EQ(platform->messages[0].text,
              "\"" + path("broken.xml") + "\": Line 1, column 9: no element found");
    QStringList labels;
    for (const TreeRow& row : treeRows())
        labels << row.text;
    EXPECT_TRUE(labels.contains("first"));
    EXPECT_FALSE(labels.contains("broken"));
    EXPECT_FALSE(labels.contains("last"));
}

TEST_F(TextPanel, NoSelectedNodeLeavesNothingToTypeInto)
{
    clickNode(textKey("title", 0));
    ASSERT_TRUE(textPanelShown());
    window->ClearDocument();
    EXPECT_FALSE(textPanelShown());
    EXPECT_EQ(window->txtText->toPlainText(), "");

    // The handler refuses on its own too, and leaves nothing busy.
    window->txtText_Change();
    EXPECT_EQ(platform->messages.size(), 1u);
    EXPECT_FALSE(window->mUpdating);
}

// A text longer than the box shows a vertical scroll bar that reaches its last line; a short
// one shows none.
TEST_F(TextPanel, LongTextsScrollVertically)
{
    QByteArray lines;
    for (int i = 0; i < 2000; ++i)
        lines += "line " + QByteArray::number(i) + "\n";
    openXml("lines.xml", "<r><long>" + lines + "end</long><short>one line</short></r>");
    window->show();
    QScrollBar* bar = window->txtText->verticalScrollBar();

    mouseClickNode(textKey("long", 0));
    QApplication::processEvents();
    EXPECT_TRUE(bar->isVisible());
    EXPECT_GT(bar->maximum(), 0);
    bar->setValue(bar->maximum());
    QApplication::processEvents();
    const int last = window->txtText->toPlainText().lastIndexOf(QLatin1Char('\n')) + 1;
    EXPECT_EQ(window->txtText->toPlainText().mid(last), "end");
    EXPECT_TRUE(window->txtText->viewport()->rect().intersects(window->txtText->cursorRect(last)))
        << "the last line is in view";

    mouseClickNode(textKey("short", 0));
    QApplication::processEvents();
    EXPECT_FALSE(bar->isVisible());
}

// A text or value with no break opportunity (a base64 blob, say) is shown and edited a screen
// at a time: selecting it lays out a few screens of it, and a keystroke in its middle is saved
// exactly there.
TEST_F(TextPanel, ALongUnbrokenTextIsShownAScreenAtATime)
{
    const QByteArray alphabet("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
    QByteArray blob(4 << 20, 'A');
    for (int i = 0; i < blob.size(); ++i)
        blob[i] = alphabet[(i * 7 + i / 64) % alphabet.size()];
    const QByteArray value = blob.left(1 << 20);
    const QString file = openXml("blob.xml",
                                 "<r><data>" + blob + "</data><v a=\"" + value + "\"/></r>");
    window->show();
    QApplication::processEvents();
    // A few dozen screens of the panel at most, and 1.5 % of the text.
    constexpr qint64 screens = 64 * 1024;

    window->txtText->resetLaidOutCharacters();
    mouseClickNode(textKey("data", 0));
    QApplication::processEvents();
    EXPECT_EQ(window->txtText->Text().size(), std::size_t(blob.size()));
    EXPECT_LT(window->txtText->laidOutCharacters(), screens);
    EXPECT_TRUE(window->txtText->verticalScrollBar()->isVisible());

    window->txtText->setFocus();
    window->txtText->setCursorPosition(2 << 20);
    QTest::keyClicks(window->txtText, "Z");
    EXPECT_LT(window->txtText->laidOutCharacters(), 2 * screens);
    trigger("mnusave");
    EXPECT_TRUE(platform->messages.empty()) << messageTexts().join("|").toStdString();
    const QByteArray edited = blob.left(2 << 20) + 'Z' + blob.mid(2 << 20);
    EXPECT_EQ(readFile(file), "<r><data>" + edited + "</data><v a=\"" + value + "\"/></r>");

    clickNode(elementKey("v"));
    window->txtValue->resetLaidOutCharacters();
    window->lstName->setCurrentRow(0, QItemSelectionModel::ClearAndSelect);
    QApplication::processEvents();
    EXPECT_EQ(window->txtValue->text().size(), std::size_t(value.size()));
    EXPECT_LT(window->txtValue->laidOutCharacters(), screens);
}


} // namespace

// A whole editing session as a user works: open a file, rename an element, change an
// attribute, edit a text, cut an element and paste its XML into a text, save, reopen. The saved
// file differs from the original by exactly those edits.
#include "EditingFixture.h"

#include <QLineEdit>

namespace {

class EditingSession : public EditingFixture
{
protected:
    void rightClickChoose(const QString& key, const QString& item)
    {
        platform->queuePopupChoice(item);
        mouseClickNode(key, Qt::RightButton);
    }

    static QByteArray replaced(QByteArray bytes, const QByteArray& from, const QByteArray& to)
    {
        const qsizetype at = bytes.indexOf(from);
        EXPECT_GE(at, 0) << from.toStdString();
        if (at >= 0)
            bytes.replace(at, from.size(), to);
        return bytes;
    }
};

TEST_F(EditingSession, SavedFileHoldsExactlyTheEdits)
{
    const QString file = openLibrary();
    const QByteArray original = readFile(file);

    // Rename the first book in place.
    mouseClickNode(elementKey("book"));
    window->TreeView1->StartLabelEdit();
    auto* editor = window->TreeView1->viewport()->findChild<QLineEdit*>();
    ASSERT_NE(editor, nullptr);
    editor->selectAll();
    QTest::keyClicks(editor, "volume");
    QTest::keyClick(editor, Qt::Key_Return);
    QApplication::processEvents();

    // Change the library's name attribute.
    mouseClickNode(elementKey("library"));
    QListWidget* list = window->lstName;
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier,
                      list->visualItemRect(list->item(0)).center());
    ASSERT_EQ(window->txtValue->toPlainText(), "City");
    window->txtValue->setFocus();
    window->txtValue->selectAll();
    QTest::keyClicks(window->txtValue, "Town");

    // Edit the second book's text.
    mouseClickNode(textKey("book", 0));
    typeAtEnd(window->txtText, " ed.");

    // Cut the shelf and paste its XML into the title's text.
    mouseClickNode(elementKey("shelf"));
    rightClickChoose(elementKey("shelf"), "mnuCut");
    const QString titleText = textKey("title", 0);
    mouseClickNode(titleText);
    rightClickChoose(titleText, "mnuPasteNode");
    EXPECT_EQ(window->txtText->toPlainText(), "First & Last<shelf code=\"s\"><slot/></shelf>");

    EXPECT_TRUE(platform->messages.empty()) << messageTexts().join("|").toStdString();
    EXPECT_TRUE(window->mDirty);
    trigger("mnusave");
    EXPECT_TRUE(platform->messages.empty()) << messageTexts().join("|").toStdString();
    EXPECT_FALSE(window->mDirty);

    QByteArray expected = original;
    expected = replaced(expected, "name=\"City\"", "name=\"Town\"");
    expected = replaced(expected, "<book id=\"b1\"", "<volume id=\"b1\"");
    expected = replaced(expected, "</book>", "</volume>");
    expected = replaced(expected, "First &amp; Last",
                        "First &amp; Last&lt;shelf code=\"s\"&gt;&lt;slot/&gt;&lt;/shelf&gt;");
    expected = replaced(expected, ">Second<", ">Second ed.<");
    expected = replaced(expected, "<shelf code=\"s\"><slot/></shelf>", "");
    EXPECT_EQ(readFile(file).toStdString(), expected.toStdString());

    // Reopened, the document is what the user saw.
    window->OpenFile(file);
    EXPECT_EQ(treeOutline(), QStringList({"library", "  abc...", "  volume", "    abc...",
                                          "    title", "      abc...", "    abc...", "  abc...",
                                          "  book", "    abc...", "  abc..."}));
    EXPECT_EQ(properties(element("library")), QStringList({"name=Town", "open=yes"}));
    EXPECT_EQ(segmentText(textKey("title", 0)), "First & Last<shelf code=\"s\"><slot/></shelf>");
    EXPECT_EQ(segmentText(textKey("book", 0)), "Second ed.");
    EXPECT_EQ(segmentText(textKey("library", 2)), "\n  \n");
}

} // namespace

namespace {

// Typing taken back with Ctrl+Z, and a rename back to the old name, leave the text, value and
// name as loaded: the saved file holds the loaded bytes, references and all, not a fresh
// spelling of the same characters.
TEST_F(EditingSession, EditsTakenBackWriteTheLoadedBytes)
{
    const QByteArray original = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n"
                                "<r a=\"&#169; &#65;\" b='x'>\r\n"
                                "<t>&#169; &#65;&gt;<![CDATA[<c>]]></t>\r\n"
                                "</r>\r\n";
    const QString file = openXml("back.xml", original);

    const QString text = textKey("t", 0);
    mouseClickNode(text);
    typeAtEnd(window->txtText, "zz");
    ASSERT_EQ(segmentText(text), "\u00A9 A><c>zz");
    QTest::keyClick(window->txtText, Qt::Key_Z, Qt::ControlModifier);
    ASSERT_EQ(segmentText(text), "\u00A9 A><c>");

    mouseClickNode(elementKey("r"));
    QListWidget* list = window->lstName;
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier,
                      list->visualItemRect(list->item(0)).center());
    typeAtEnd(window->txtValue, "!");
    ASSERT_EQ(properties(element("r")), QStringList({"a=\u00A9 A!", "b=x"}));
    QTest::keyClick(window->txtValue, Qt::Key_Z, Qt::ControlModifier);
    ASSERT_EQ(properties(element("r")), QStringList({"a=\u00A9 A", "b=x"}));

    const QString t = elementKey("t");
    mouseClickNode(t);
    for (const char* name : {"u", "t"}) {
        window->TreeView1->StartLabelEdit();
        auto* editor = window->TreeView1->viewport()->findChild<QLineEdit*>();
        ASSERT_NE(editor, nullptr);
        editor->selectAll();
        QTest::keyClicks(editor, name);
        QTest::keyClick(editor, Qt::Key_Return);
        QApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    ASSERT_EQ(node(t).Text(), "t");

    EXPECT_TRUE(window->mDirty);
    trigger("mnusave");
    EXPECT_TRUE(platform->messages.empty()) << messageTexts().join("|").toStdString();
    EXPECT_EQ(readFile(file).toStdString(), original.toStdString());
}

} // namespace

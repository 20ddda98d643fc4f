// The property panel: picking, editing, adding and removing attributes.
#include "EditingFixture.h"

#include <QPushButton>

namespace {

// Every test starts with the library file open, because SetUp calls openLibrary after the base
// setup; the helpers drive the real widgets so the window's own handlers run.
class PropertyPanel : public EditingFixture
{
protected:
    void SetUp() override
    {
        EditingFixture::SetUp();
        openLibrary();
    }

    // A real click on list entry row.
    void clickEntry(int row)
    {
        // The click lands on the viewport at the centre of the row's rectangle, the same path as a
        // user's click, so selection signals fire; row must be an existing row.
        QListWidget* list = window->lstName;
        const QRect rect = list->visualItemRect(list->item(row));
        QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, rect.center());
    }
    // A mouse click gives press and release, so the button's clicked handler runs.
    void press(QPushButton* button) { QTest::mouseClick(button, Qt::LeftButton); }
};

TEST_F(PropertyPanel, ElementWithoutPropertiesTakesNoValue)
{
    // The XML is captured before anything is done, so the end can prove that typing and Remove
    // changed nothing.
    const std::string before = element("title").XML();
    clickNode(elementKey("title"));
    EXPECT_TRUE(listEntries().isEmpty());
    EXPECT_EQ(window->txtValue->toPlainText(), "");

    // With no entry to write to, typing must stay in the box and must not create an attribute.
    typeAtEnd(window->txtValue, "abc");
    press(window->cmdRemove);
    EXPECT_EQ(element("title").XML(), before);
    EXPECT_FALSE(window->mDirty);
    EXPECT_TRUE(platform->messages.empty());
}

TEST_F(PropertyPanel, PickingAnEntryShowsItsValue)
{
    clickNode(elementKey("book"));
    // Rows follow the attribute order id, lang, year, so row 2 is year and row 1 is lang.
    clickEntry(2);
    EXPECT_EQ(window->lstName->currentRow(), 2);
    EXPECT_EQ(window->txtValue->toPlainText(), "1999");
    clickEntry(1);
    EXPECT_EQ(window->txtValue->toPlainText(), "en");
    // Only picking an entry must not dirty the document; mUpdating must be false again once the
    // box is filled.
    EXPECT_FALSE(window->mDirty);
    EXPECT_FALSE(window->mUpdating);
}

TEST_F(PropertyPanel, EveryKeystrokeWritesTheWholeValueAtTheSamePosition)
{
    clickNode(elementKey("book"));
    clickEntry(1);
    window->txtValue->setFocus();
    // Clearing the value writes "lang=" at once: the attribute keeps its place between id and year
    // instead of being removed or moved.
    window->txtValue->selectAll();
    QTest::keyClick(window->txtValue, Qt::Key_Delete);
    EXPECT_EQ(properties(element("book")), QStringList({"id=b1", "lang=", "year=1999"}));
    EXPECT_TRUE(window->mDirty);

    QString typed;
    // Each keystroke is checked on its own: after "f" and "r" the attribute reads "lang=fr", so
    // each keystroke writes the whole value, never only the new character, and the no-break space
    // survives as typed.
    for (const QChar c : QStringLiteral("fr\u00A0x")) {
        QTest::keyClicks(window->txtValue, QString(c));
        typed += c;
        EXPECT_EQ(properties(element("book")),
                  QStringList({"id=b1", "lang=" + typed, "year=1999"}));
    }
    // The panel keeps showing what was typed, no-break space included.
    EXPECT_EQ(window->txtValue->toPlainText(), typed);
}

TEST_F(PropertyPanel, AddAsksForANameAndAppendsAnEmptyProperty)
{
    clickNode(elementKey("book"));
    // Row 0 is selected, yet the new attribute goes after the last one (row 3), not after the
    // selection.
    clickEntry(0);
    // The answer is queued before the press because Add asks for the name during the click.
    platform->queueInputBoxAnswer("isbn");
    press(window->cmdAdd);

    ASSERT_EQ(platform->inputBoxes.size(), 1u);
    EXPECT_EQ(platform->inputBoxes[0].prompt, "What is the name of the new property?");
    EXPECT_EQ(platform->inputBoxes[0].title, "Property Name");
    EXPECT_EQ(platform->inputBoxes[0].defaultText, "");
    EXPECT_EQ(properties(element("book")), QStringList({"id=b1", "lang=en", "year=1999", "isbn="}));
    EXPECT_EQ(listEntries(), QStringList({"id", "lang", "year", "isbn"}));
    EXPECT_EQ(window->lstName->currentRow(), 3);
    EXPECT_EQ(window->txtValue->toPlainText(), "");
    EXPECT_TRUE(window->mDirty);
    EXPECT_FALSE(window->mUpdating);

    typeAtEnd(window->txtValue, "42");
    EXPECT_EQ(properties(element("book")),
              QStringList({"id=b1", "lang=en", "year=1999", "isbn=42"}));
}

TEST_F(PropertyPanel, AddWithoutANewNameChangesNothing)
{
    clickNode(elementKey("book"));
    const QStringList before = properties(element("book"));
    // An empty answer and a name already present ("lang") must both be refused silently: no
    // change, not dirty, no message.
    for (const QString& answer : {QString(), QStringLiteral("lang")}) {
        SCOPED_TRACE(answer.toStdString());
        platform->queueInputBoxAnswer(answer);
        press(window->cmdAdd);
        EXPECT_EQ(properties(element("book")), before);
        EXPECT_EQ(listEntries(), QStringList({"id", "lang", "year"}));
        EXPECT_FALSE(window->mDirty);
        EXPECT_TRUE(platform->messages.empty());
    }
}

TEST_F(PropertyPanel, RemovingKeepsListAndPositionsInStep)
{
    struct Case
    {
        int row;
        QStringList entries;
        QStringList left;
    };
    const Case cases[] = {
        {0, {"lang", "year"}, {"lang=en", "year=1999"}},
        {1, {"id", "year"}, {"id=b1", "year=1999"}},
        {2, {"id", "lang"}, {"id=b1", "lang=en"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row);
        // Reopening for each case means every removal starts from the same three attributes; the
        // first round reopens what SetUp opened.
        openLibrary();
        clickNode(elementKey("book"));
        clickEntry(c.row);
        press(window->cmdRemove);

        EXPECT_EQ(properties(element("book")), c.left);
        EXPECT_EQ(listEntries(), c.entries);
        EXPECT_EQ(window->lstName->currentRow(), -1);
        EXPECT_TRUE(window->lstName->selectedItems().isEmpty());
        EXPECT_EQ(window->txtValue->toPlainText(), "");
        EXPECT_TRUE(window->mDirty);
        EXPECT_FALSE(window->mUpdating);

        // Nothing selected: typing stays in the box.
        typeAtEnd(window->txtValue, "z");
        EXPECT_EQ(properties(element("book")), c.left);

        // Entry 1 still edits the attribute at position 2.
        clickEntry(1);
        typeAtEnd(window->txtValue, "!");
        // Row 1 is the second attribute left, so the "!" lands on left[1]: removing row 0 leaves
        // lang=en and year=1999, and the edit gives "year=1999!".
        QStringList edited = c.left;
        edited[1] += "!";
        EXPECT_EQ(properties(element("book")), edited);
    }
}

TEST_F(PropertyPanel, NothingToEditBeforeAnyElementIsSelected)
{
    EXPECT_FALSE(propertyPanelShown());
    EXPECT_TRUE(listEntries().isEmpty());
    EXPECT_FALSE(window->mCurrentNode);

    // The handlers themselves still refuse, with a plain message, and the window goes on.
    window->cmdAdd_Click();
    EXPECT_EQ(messageTexts(), QStringList({"No element is selected."}));
    EXPECT_TRUE(platform->inputBoxes.empty());
    EXPECT_FALSE(window->mDirty);
    EXPECT_FALSE(window->mUpdating);
    clickNode(elementKey("library"));
    EXPECT_EQ(listEntries(), QStringList({"name", "open"}));
}

TEST_F(PropertyPanel, ClosedDocumentLeavesThePanelEmpty)
{
    clickNode(elementKey("book"));
    clickEntry(1);
    ASSERT_EQ(window->txtValue->toPlainText(), "en");
    window->mnuclose_Click();
    // The root name of an empty document shows that the close took effect before the panel is
    // checked.
    ASSERT_EQ(window->mXML.Name(), "XML Node");

    EXPECT_FALSE(propertyPanelShown());
    EXPECT_TRUE(listEntries().isEmpty());
    EXPECT_EQ(window->txtValue->toPlainText(), "");
    EXPECT_FALSE(window->mCurrentNode);
    EXPECT_FALSE(window->mDirty);
    EXPECT_TRUE(platform->messages.empty());
}

// A name that is no XML name is refused when it is entered, in the words Save uses for it.
TEST_F(PropertyPanel, AddRefusesANameThatIsNoXmlName)
{
    const QString file = path("library.xml");
    // The file's bytes are kept so the end can prove that a refused save leaves library.xml
    // untouched.
    const QByteArray before = readFile(file);
    clickNode(elementKey("book"));
    // The three names break XML name rules: a space, a leading digit, and '>'.
    for (const char* name : {"bad name", "1st", "a>b"}) {
        SCOPED_TRACE(name);
        // The messages are cleared each round, so messageTexts holds only this round's refusal.
        platform->messages.clear();
        platform->queueInputBoxAnswer(name);
        press(window->cmdAdd);
        EXPECT_EQ(messageTexts(), QStringList({QStringLiteral("The attribute name \"") + name
                                               + "\" of the element \"book\" is not a valid "
                                                 "XML name."}));
        EXPECT_EQ(properties(element("book")), QStringList({"id=b1", "lang=en", "year=1999"}));
        EXPECT_EQ(listEntries(), QStringList({"id", "lang", "year"}));
        EXPECT_FALSE(window->mDirty);
    }

    // Save words a name that reached the document another way the same.
    platform->messages.clear();
    // Properties().Add goes around the panel's check, and mDirty is set by hand so Save has a
    // change to write.
    element("book").Properties().Add("bad name", "v");
    window->mDirty = true;
    trigger("mnusave");
    EXPECT_EQ(messageTexts(), QStringList({"Cannot save: the attribute name \"bad name\" of the "
                                           "element \"book\" is not a valid XML name."}));
    EXPECT_EQ(readFile(file), before);
}

} // namespace

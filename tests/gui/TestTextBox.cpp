// The text box on its own: keys, mouse, clipboard, input method, wrapping, scrolling, and what it
// lays out for texts with very long lines.

#include "TextBox.h"
#include "TextLines.h"

#include <QApplication>
#include <QClipboard>
#include <QInputMethodEvent>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <random>

namespace {

// Fixture shared by the TextBox tests: each test gets one shown, focused box of 300 by 200 pixels
// in a monospaced font, plus helpers that send keys and mouse events to it the way a user would.
class TextBoxTest : public ::testing::Test
{
protected:
    // The box must be shown, focused and in an active window before keys are sent, or QTest key
    // clicks and cursorRect would not behave as they do on screen.
    void SetUp() override
    {
        box.setFont(QFont(QStringLiteral("DejaVu Sans Mono"), 10));
        box.resize(300, 200);
        box.show();
        box.setFocus();
        box.activateWindow();
        // Lets the show and activation take effect, so the viewport has its final size before any
        // test measures rows or caret rectangles.
        QApplication::processEvents();
    }

    // Sends each key combination of the sequence as its own click with its own modifiers, so a
    // sequence such as Shift+Right, Shift+Right acts as two presses in a row.
    void type(const QKeySequence& keys)
    {
        for (int i = 0; i < keys.count(); ++i)
            QTest::keyClick(&box, keys[i].key(), keys[i].keyboardModifiers());
    }

    // Just right of the caret place before position, in the viewport.
    QPoint pointOf(int position) const
    {
        // The caret rectangle's left edge lies on the boundary between characters; one pixel to
        // the right falls inside the character at position, and the centre's y picks its row.
        const QRect caret = box.cursorRect(position);
        return {caret.x() + 1, caret.center().y()};
    }

    // The changing button is LeftButton for presses and releases and NoButton for moves, while
    // buttons is what stays held, so a drag is a press, moves holding LeftButton, and a release
    // holding nothing.
    void mouse(QEvent::Type type, const QPoint& at, Qt::MouseButtons buttons)
    {
        QMouseEvent event(type, at, box.viewport()->mapToGlobal(at),
                          type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, buttons,
                          Qt::NoModifier);
        // Mouse events go to the viewport, which is the widget a scroll area's content receives
        // them on.
        QApplication::sendEvent(box.viewport(), &event);
    }

    TextBox box;
};

// Each row: the text, where the caret starts, the keys, and the selection they leave (anchor,
// caret).
TEST_F(TextBoxTest, KeysMoveTheCaretAndSelect)
{
    const QString lines = QStringLiteral("alpha beta, gamma\nsecond line\nthird");
    // Positions are UTF-16 offsets; in the shared text "alpha beta, gamma" spans 0 to 16, the line
    // feeds are at 17 and 29, "second" starts at 18, "third" at 30, and the text ends at 35.
    struct Case
    {
        const char* what;
        QString text;
        int start;
        QKeySequence keys;
        int anchor, position;
    };
    const std::vector<Case> cases = {
        {"Right over a surrogate pair", QStringLiteral("a\U0001F600b"), 1,
         QKeySequence(Qt::Key_Right), 3, 3},
        {"Left over a letter and its mark", QStringLiteral("xe\u0301y"), 3,
         QKeySequence(Qt::Key_Left), 1, 1},
        {"Shift+Right twice", lines, 0,
         QKeySequence(Qt::SHIFT | Qt::Key_Right, Qt::SHIFT | Qt::Key_Right), 0, 2},
        {"Ctrl+Right to the next word", lines, 0, QKeySequence(Qt::CTRL | Qt::Key_Right), 6, 6},
        {"Ctrl+Right stops at punctuation", lines, 6, QKeySequence(Qt::CTRL | Qt::Key_Right), 10,
         10},
        {"Ctrl+Left to the word start", lines, 14, QKeySequence(Qt::CTRL | Qt::Key_Left), 12, 12},
        {"Ctrl+Shift+Left selects back a word", lines, 10,
         QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Left), 10, 6},
        {"Home", lines, 22, QKeySequence(Qt::Key_Home), 18, 18},
        {"Shift+End", lines, 20, QKeySequence(Qt::SHIFT | Qt::Key_End), 20, 29},
        {"Down keeps the column", lines, 3, QKeySequence(Qt::Key_Down), 21, 21},
        {"Down then Down to a shorter line", lines, 8, QKeySequence(Qt::Key_Down, Qt::Key_Down), 35,
         35},
        {"Up from the first row goes to the start", lines, 3, QKeySequence(Qt::Key_Up), 0, 0},
        {"Ctrl+End", lines, 3, QKeySequence(Qt::CTRL | Qt::Key_End), 35, 35},
        {"Ctrl+Shift+Home", lines, 20, QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Home), 20, 0},
        {"Ctrl+A", lines, 4, QKeySequence(Qt::CTRL | Qt::Key_A), 0, 35},
        {"Left drops a selection at its start", lines, 0,
         QKeySequence(Qt::SHIFT | Qt::Key_Right, Qt::SHIFT | Qt::Key_Right,
                      QKeyCombination(Qt::Key_Left)),
         0, 0},
    };
    // Each row sets the text and caret anew, so nothing a previous row left behind carries over.
    for (const Case& c : cases) {
        // Names the row in any failure message, since all rows run in one test.
        SCOPED_TRACE(c.what);
        box.setPlainText(c.text);
        box.setCursorPosition(c.start);
        type(c.keys);
        EXPECT_EQ(box.anchor(), c.anchor);
        EXPECT_EQ(box.position(), c.position);
    }
}

TEST_F(TextBoxTest, PageKeysMoveByAScreenAndScroll)
{
    QString text;
    for (int i = 0; i < 200; ++i)
        text += QStringLiteral("row %1\n").arg(i);
    box.setPlainText(text);
    // Whole rows that fit; with a 196-pixel viewport and 17-pixel rows, for example, that is 11,
    // and Page Down must land between rows 9 and 11.
    const int rowsShown = box.viewport()->height() / box.fontMetrics().lineSpacing();
    type(QKeySequence(Qt::Key_PageDown));
    // The caret's row is the number of line feeds before it, since every row of this text is short
    // enough not to wrap.
    const int line = box.toPlainText().left(box.position()).count(QLatin1Char('\n'));
    EXPECT_GE(line, rowsShown - 2);
    EXPECT_LE(line, rowsShown);
    EXPECT_GT(box.verticalScrollBar()->value(), 0);
    EXPECT_TRUE(box.viewport()->rect().contains(box.cursorRect().center()));
    type(QKeySequence(Qt::SHIFT | Qt::Key_PageUp));
    EXPECT_EQ(box.position(), 0);
    // The anchor must be the start of the row Page Down reached, so Page Down kept column 0; "row
    // N" first occurs at the start of row N because no earlier row contains it.
    EXPECT_EQ(box.anchor(), box.toPlainText().indexOf(QStringLiteral("row %1").arg(line)));
}

// Each row: the text, the selection, the keys, the text after them and what the box reported as
// changed.
TEST_F(TextBoxTest, EditingKeysChangeTheTextAndReportTheRange)
{
    QGuiApplication::clipboard()->setText(QStringLiteral("P\r\nQ"));
    struct Case
    {
        const char* what;
        QString text;
        int anchor, position;
        QKeySequence keys;
        QString after;
        // The three values contentsChange carries, in order; for example, typing over "bc" in
        // "abcd" reports 1, 2, 1.
        QList<QVariant> change; // position, removed, added of the last change
    };
    const std::vector<Case> cases = {
        {"typing", "ab", 1, 1, QKeySequence(Qt::Key_X), "axb", {1, 0, 1}},
        {"typing over a selection", "abcd", 1, 3, QKeySequence(Qt::Key_X), "axd", {1, 2, 1}},
        {"Return", "ab", 1, 1, QKeySequence(Qt::Key_Return), "a\nb", {1, 0, 1}},
        {"Shift+Return", "ab", 1, 1, QKeySequence(Qt::SHIFT | Qt::Key_Return), "a\nb", {1, 0, 1}},
        {"Backspace", "abc", 2, 2, QKeySequence(Qt::Key_Backspace), "ac", {1, 1, 0}},
        {"Backspace takes a whole surrogate pair",
         QStringLiteral("a\U0001F600"),
         3,
         3,
         QKeySequence(Qt::Key_Backspace),
         "a",
         {1, 2, 0}},
        {"Backspace joins lines", "a\nb", 2, 2, QKeySequence(Qt::Key_Backspace), "ab", {1, 1, 0}},
        {"Delete", "abc", 0, 0, QKeySequence(Qt::Key_Delete), "bc", {0, 1, 0}},
        {"Delete a selection", "abc", 2, 0, QKeySequence(Qt::Key_Delete), "c", {0, 2, 0}},
        {"Ctrl+Backspace removes a word",
         "one two",
         7,
         7,
         QKeySequence(Qt::CTRL | Qt::Key_Backspace),
         "one ",
         {4, 3, 0}},
        {"Ctrl+X", "abcd", 1, 3, QKeySequence(Qt::CTRL | Qt::Key_X), "ad", {1, 2, 0}},
        {"Ctrl+V makes line ends line feeds",
         "ab",
         1,
         1,
         QKeySequence(Qt::CTRL | Qt::Key_V),
         "aP\nQb",
         {1, 0, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Ctrl+X earlier in the table puts its cut text on the clipboard, so the clipboard is set
        // again before the paste row.
        if (c.keys[0].key() == Qt::Key_V)
            QGuiApplication::clipboard()->setText(QStringLiteral("P\r\nQ"));
        box.setPlainText(c.text);
        box.setSelection(c.anchor, c.position);
        // The spies start after setPlainText and setSelection, so they record only what the keys
        // change.
        QSignalSpy changes(&box, &TextBox::contentsChange);
        QSignalSpy changed(&box, &TextBox::textChanged);
        type(c.keys);
        EXPECT_EQ(box.toPlainText(), c.after);
        // Each key must make exactly one change; ASSERT stops the row before at(0) is read on an
        // empty spy.
        ASSERT_EQ(changes.size(), 1);
        EXPECT_EQ(changes.at(0), c.change);
        EXPECT_EQ(changed.size(), 1);
    }
    // Ctrl+X put the cut text on the clipboard; Ctrl+C copies without changing anything.
    box.setPlainText(QStringLiteral("copy me"));
    // In "copy me" the range 5 to 7 is "me".
    box.setSelection(5, 7);
    QSignalSpy changes(&box, &TextBox::contentsChange);
    type(QKeySequence(Qt::CTRL | Qt::Key_C));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "me");
    EXPECT_TRUE(changes.isEmpty());
}

// While the box has the focus its own keys win over the window's shortcuts; Alt+letter stays
// the menus' access key, and undo keys are left to whoever owns the text.
TEST_F(TextBoxTest, OwnKeysWinOverShortcuts)
{
    struct Case
    {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        QString text;
        bool own;
    };
    const std::vector<Case> cases = {
        {Qt::Key_X, Qt::NoModifier, "x", true},      {Qt::Key_Delete, Qt::NoModifier, "", true},
        {Qt::Key_Left, Qt::NoModifier, "", true},    {Qt::Key_C, Qt::ControlModifier, "", true},
        {Qt::Key_V, Qt::ControlModifier, "", true},  {Qt::Key_F, Qt::AltModifier, "f", false},
        {Qt::Key_Z, Qt::ControlModifier, "", false},
    };
    box.setPlainText(QStringLiteral("text"));
    for (const Case& c : cases) {
        SCOPED_TRACE(QKeySequence(c.key | c.modifiers).toString().toStdString());
        // A ShortcutOverride event that the box accepts keeps the key away from the window's
        // shortcuts.
        QKeyEvent override(QEvent::ShortcutOverride, c.key, c.modifiers, c.text);
        // Starts from ignored, so isAccepted afterwards tells whether the box itself claimed the
        // key.
        override.ignore();
        QApplication::sendEvent(&box, &override);
        EXPECT_EQ(override.isAccepted(), c.own);
    }
}

TEST_F(TextBoxTest, ReadOnlyMovesAndCopiesButNeverEdits)
{
    box.setPlainText(QStringLiteral("fixed text"));
    box.setReadOnly(true);
    QSignalSpy changes(&box, &TextBox::contentsChange);
    type(QKeySequence(Qt::Key_X));
    type(QKeySequence(Qt::Key_Delete));
    type(QKeySequence(Qt::Key_Return));
    // The edits before it left the caret at 0, so a word to the right selects "fixed ".
    type(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Right));
    EXPECT_EQ(box.selectedText(), "fixed ");
    type(QKeySequence(Qt::CTRL | Qt::Key_C));
    type(QKeySequence(Qt::CTRL | Qt::Key_X));
    type(QKeySequence(Qt::CTRL | Qt::Key_V));
    QInputMethodEvent commit;
    commit.setCommitString(QStringLiteral("ime"));
    QApplication::sendEvent(&box, &commit);
    EXPECT_EQ(box.toPlainText(), "fixed text");
    EXPECT_TRUE(changes.isEmpty());
    // Still the text Ctrl+C copied: neither Ctrl+X nor Ctrl+V in a read-only box disturbed the
    // clipboard's contents as checked here.
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "fixed ");
    // A read-only box reports input methods as disabled, so no composition starts in it.
    EXPECT_FALSE(box.inputMethodQuery(Qt::ImEnabled).toBool());
}

TEST_F(TextBoxTest, InputMethodCommitsReplaceTheSelection)
{
    box.setPlainText(QStringLiteral("abc"));
    box.setSelection(1, 2);
    // A preedit string with no attributes: text still being composed.
    QInputMethodEvent preedit(QStringLiteral("ni"), {});
    QApplication::sendEvent(&box, &preedit);
    EXPECT_EQ(box.toPlainText(), "abc") << "composing text is not the box's yet";
    QInputMethodEvent commit;
    // The commit replaces the selected "b" (1 to 2), leaving the caret after the one inserted
    // unit, at 2.
    commit.setCommitString(QStringLiteral("\u4F60"));
    QApplication::sendEvent(&box, &commit);
    EXPECT_EQ(box.toPlainText(), QStringLiteral("a\u4F60c"));
    EXPECT_EQ(box.position(), 2);
    EXPECT_EQ(box.inputMethodQuery(Qt::ImSurroundingText).toString(), QStringLiteral("a\u4F60c"));
    EXPECT_EQ(box.inputMethodQuery(Qt::ImCursorPosition).toInt(), 2);
}

TEST_F(TextBoxTest, MouseClickDragAndDoubleClickSelect)
{
    box.setPlainText(QStringLiteral("first words here\nsecond line"));
    // A press and release at the same place only moves the caret.
    mouse(QEvent::MouseButtonPress, pointOf(2), Qt::LeftButton);
    mouse(QEvent::MouseButtonRelease, pointOf(2), Qt::NoButton);
    EXPECT_EQ(box.position(), 2);
    EXPECT_FALSE(box.hasSelection());

    // Position 6 is the start of "words"; 20 lies in "second" on the next line, because the line
    // feed is at 16.
    mouse(QEvent::MouseButtonPress, pointOf(6), Qt::LeftButton);
    mouse(QEvent::MouseMove, pointOf(20), Qt::LeftButton);
    mouse(QEvent::MouseButtonRelease, pointOf(20), Qt::NoButton);
    EXPECT_EQ(box.anchor(), 6);
    EXPECT_EQ(box.position(), 20);

    // Position 8 is inside "words" (6 to 10), so a double click there selects that word.
    QTest::mouseDClick(box.viewport(), Qt::LeftButton, {}, pointOf(8));
    EXPECT_EQ(box.selectedText(), "words");

    // A click below the last row, right of its end, puts the caret at the end.
    const QPoint below(box.viewport()->width() - 2, box.viewport()->height() - 2);
    mouse(QEvent::MouseButtonPress, below, Qt::LeftButton);
    mouse(QEvent::MouseButtonRelease, below, Qt::NoButton);
    EXPECT_EQ(box.position(), box.toPlainText().size());
}

// Lines wrap at the box's width, at a space when there is one and anywhere when there is none.
TEST_F(TextBoxTest, LinesWrapAtTheWidth)
{
    // 400 characters cannot fit on one row of a box 300 pixels wide, so position 300 must be on a
    // later row.
    box.setPlainText(QString(400, QLatin1Char('x')) + QLatin1Char('\n') + QStringLiteral("short"));
    const QRect first = box.cursorRect(0);
    const QRect later = box.cursorRect(300);
    EXPECT_GT(later.top(), first.top()) << "an unbroken line wraps";
    EXPECT_LT(later.right(), box.viewport()->width());

    QString words;
    for (int i = 0; i < 40; ++i)
        words += QStringLiteral("word ");
    box.setPlainText(words);
    // The rows start with words, never in the middle of one.
    int rowStarts = 0;
    // A row starts wherever the caret's top moves down from the previous position; the character
    // before each such place must be a space.
    for (int i = 1; i < words.size(); ++i)
        if (box.cursorRect(i).top() > box.cursorRect(i - 1).top()) {
            ++rowStarts;
            EXPECT_EQ(words[i - 1], QLatin1Char(' ')) << "row break at " << i;
        }
    // 200 characters of words need more than two row breaks in this width.
    EXPECT_GT(rowStarts, 2);
}

// The scroll bar shows when the text does not fit, whether as many lines or as one long line,
// and its end shows the text's end.
TEST_F(TextBoxTest, ScrollBarShowsWhenTheTextDoesNotFit)
{
    QScrollBar* bar = box.verticalScrollBar();
    const std::vector<std::pair<const char*, QString>> texts = {
        {"many lines", QStringLiteral("line\n").repeated(500) + QStringLiteral("end")},
        {"one long line", QString(100000, QLatin1Char('y')) + QStringLiteral("end")},
    };
    for (const auto& [what, text] : texts) {
        SCOPED_TRACE(what);
        // Starts from a text that fits, so the test sees the bar appear rather than find it
        // already shown.
        box.setPlainText(QStringLiteral("fits"));
        QApplication::processEvents();
        EXPECT_FALSE(bar->isVisible());
        box.setPlainText(text);
        QApplication::processEvents();
        ASSERT_TRUE(bar->isVisible());
        // Before scrolling, the end of the text lies wholly outside the viewport.
        EXPECT_FALSE(box.viewport()->rect().intersects(box.cursorRect(int(text.size()))));
        bar->setValue(bar->maximum());
        EXPECT_TRUE(box.viewport()->rect().contains(box.cursorRect(int(text.size()))));
        EXPECT_FALSE(box.viewport()->rect().intersects(box.cursorRect(0)));
        // The wheel scrolls by rows: one notch back shows the end no longer at the same place.
        const int endY = box.cursorRect(int(text.size())).y();
        // An angle delta of 120, in eighths of a degree, is one wheel notch; a positive y scrolls
        // back towards the start, so the end moves down the viewport.
        QWheelEvent wheel(QPointF(10, 10), box.viewport()->mapToGlobal(QPointF(10, 10)), {},
                          QPoint(0, 120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(box.viewport(), &wheel);
        EXPECT_GT(box.cursorRect(int(text.size())).y(), endY);
    }
}

// Showing, moving through and editing a 4 MB line lays out a few screens of it, not the line.
TEST_F(TextBoxTest, AVeryLongLineIsLaidOutOnlyWhereShown)
{
    // 4 << 20 is 4,194,304 UTF-16 units, one line with no spaces.
    std::u16string text(4 << 20, u'a');
    // Every seventh unit becomes a digit, i % 10; for example, unit 14 becomes '4'.
    for (std::size_t i = 0; i < text.size(); i += 7)
        text[i] = u'0' + char16_t(i % 10);
    const QString line = QString::fromStdU16String(text);
    // A few dozen screens of this box at most, and 1.5 % of the line.
    constexpr qint64 screens = 64 * 1024;

    // The count is reset before each phase, so each budget covers only that phase.
    box.resetLaidOutCharacters();
    box.setPlainText(line);
    QApplication::processEvents();
    EXPECT_LT(box.laidOutCharacters(), screens);

    box.resetLaidOutCharacters();
    type(QKeySequence(Qt::CTRL | Qt::Key_End));
    type(QKeySequence(Qt::Key_PageUp, Qt::Key_Up, Qt::Key_Up));
    // 2 << 20 is 2,097,152, the middle of the line.
    box.setCursorPosition(2 << 20);
    // After "XY" and a Backspace only the X remains, inserted at 2,097,152.
    QTest::keyClicks(&box, "XY");
    type(QKeySequence(Qt::Key_Backspace));
    QApplication::processEvents();
    EXPECT_LT(box.laidOutCharacters(), 4 * screens);
    EXPECT_EQ(box.toPlainText(), line.left(2 << 20) + QLatin1Char('X') + line.mid(2 << 20));
    EXPECT_TRUE(box.viewport()->rect().contains(box.cursorRect().center()));
}

// The pieces of a line cover it exactly, in order, and every position finds its piece; an edit
// leaves the index as a fresh one over the new text.
TEST(TextLines, PiecesCoverTheTextAndEditsKeepTheIndex)
{
    // A fixed seed makes every round and failure repeat exactly.
    std::mt19937 random(20);
    const std::u16string alphabet = u"ab \n\u00E9\U0001F600";
    const auto randomText = [&](std::size_t size) {
        std::u16string text;
        std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
        std::uniform_int_distribution<int> longRun(0, 5);
        while (text.size() < size) {
            // A run longer than a piece with no space or line end forces a cut that has no break
            // opportunity to use.
            if (longRun(random) == 0) // a run with no space and no line end
                text.append(std::size_t(TextLines::kPieceSize + 300), u'z');
            else
                text += alphabet[pick(random)];
        }
        return text;
    };
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        std::u16string text = randomText(std::size_t(20000));
        TextLines lines;
        lines.reset(text);
        for (int edit = 0; edit < 5; ++edit) {
            std::uniform_int_distribution<std::size_t> at(0, text.size());
            const std::size_t from = at(random);
            // At most 2,999 units are removed, and never past the end of the text.
            const std::size_t removed = std::min<std::size_t>(at(random) % 3000,
                                                              text.size() - from);
            const std::u16string inserted = randomText(std::size_t(at(random) % 5000));
            // The text is edited first; replace then gets the edited text together with where the
            // edit was and how much it removed and added.
            text.replace(from, removed, inserted);
            lines.replace(text, std::ptrdiff_t(from), std::ptrdiff_t(removed),
                          std::ptrdiff_t(inserted.size()));
        }
        TextLines fresh;
        fresh.reset(text);
        // The edited index must match one built fresh over the same text, line by line.
        ASSERT_EQ(lines.lineCount(), fresh.lineCount());
        for (std::ptrdiff_t i = 0; i < fresh.lineCount(); ++i)
            ASSERT_EQ(lines.line(text, i).begin, fresh.line(text, i).begin);

        // Where the next piece must begin; a piece may begin one unit later only when that unit is
        // a line feed, which no piece covers.
        std::ptrdiff_t expected = 0;
        for (std::ptrdiff_t p = 0; p < lines.pieceCount(); ++p) {
            const TextLines::Range piece = lines.piece(text, p);
            if (piece.begin != expected) {
                ASSERT_EQ(text[std::size_t(expected)], u'\n') << "piece " << p;
                ++expected;
            }
            ASSERT_EQ(piece.begin, expected) << "piece " << p;
            // A piece may exceed kPieceSize by at most kCutLookBack, the room a cut has to look
            // back for a place to break.
            ASSERT_LE(piece.end - piece.begin, TextLines::kPieceSize + TextLines::kCutLookBack);
            // A nonempty piece may not end just before a low surrogate (0xDC00 to 0xDFFF) inside
            // the text, which would split a pair.
            ASSERT_FALSE(piece.end > piece.begin && piece.end < std::ptrdiff_t(text.size())
                         && text[std::size_t(piece.end)] >= 0xDC00
                         && text[std::size_t(piece.end)] < 0xE000)
                << "a surrogate pair is cut at " << piece.end;
            // Checks every 97th position inside the piece, plus its first one below.
            for (std::ptrdiff_t position = piece.begin; position < piece.end; position += 97)
                ASSERT_EQ(lines.pieceOf(text, position), p) << position;
            ASSERT_EQ(lines.pieceOf(text, piece.begin), p);
            expected = piece.end;
        }
        // The pieces, with the line feeds between them, reach exactly the end of the text.
        EXPECT_EQ(expected, std::ptrdiff_t(text.size()));
    }
}

} // namespace

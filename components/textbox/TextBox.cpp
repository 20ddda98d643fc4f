/*
 * A multi-line plain-text editor widget that keeps its text as one UTF-16 buffer, m_text, and lets
 * m_lines cut it into lines and pieces. Each piece is laid out lazily with QTextLayout and cached
 * in m_pieces by piece index. A row is a pair of piece and wrapped line, and m_top, the first row
 * shown, drives painting, hit testing and the scroll bar, whose value is a piece index. Keys,
 * mouse and input-method events reduce to select(), which moves the anchor and caret, or
 * replace(), which edits the text, drops the stale layouts, clamps the view and emits the change
 * signals.
 */
#include "TextBox.h"

#include "TextBoxAccessible.h"

#include <QApplication>
#include <QClipboard>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QPainter>
#include <QScrollBar>
#include <QStringDecoder>
#include <QStyleHints>
#include <QTextLayout>

#include <algorithm>
#include <array>
#include <utility>

namespace {

// Horizontal inset of the text, taken off both sides in textWidth; the top margin is the starting
// y of every walk down the rows.
constexpr qreal kMarginX = 4;
constexpr qreal kMarginTop = 2;
// Laid-out pieces kept between paints.
constexpr std::size_t kKeptPieces = 256;

// Word moves and double-click selection treat a run of one class as a word; LineEnd is its own
// class so word moves stop at each line feed.
enum class CharClass { Space, LineEnd, Word, Other };

CharClass ClassOf(char16_t c)
{
    if (c == u'\n')
        return CharClass::LineEnd;
    const QChar ch(c);
    if (ch.isSpace())
        return CharClass::Space;
    // Surrogate halves count as Word whatever character they encode, so a character outside the
    // basic plane joins the letters beside it.
    if (ch.isLetterOrNumber() || ch.isMark() || ch.isSurrogate() || c == u'_')
        return CharClass::Word;
    return CharClass::Other;
}

// A trailing surrogate, U+DC00 to U+DFFF; a valid pair is a leading unit followed by one of these.
bool IsLowSurrogate(char16_t c)
{
    return c >= 0xDC00 && c < 0xE000;
}

// A leading surrogate, U+D800 to U+DBFF.
bool IsHighSurrogate(char16_t c)
{
    return c >= 0xD800 && c < 0xDC00;
}

// Line ends as typed or pasted on any system, as the box keeps them.
QString WithLineFeeds(QString text)
{
    // "\r\n" goes first, so "a\r\nb" becomes "a\nb"; replacing lone '\r' first would give
    // "a\n\nb".
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    text.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
    return text;
}

// A buffer much larger than the new text is given back; otherwise it is reused, which saves
// the system handing out (and clearing) fresh pages for every text shown.
void KeepRoomFor(std::u16string& buffer, std::size_t size)
{
    // Example: showing 1000 units after a buffer of capacity 100000 exceeds 4 * 1000 + 4096 =
    // 8096, so the buffer is released by swapping with an empty string; a capacity of 8000 would
    // be kept.
    if (buffer.capacity() > 4 * size + 4096)
        std::u16string().swap(buffer);
}

// Ties a platform key binding to a cursor move and says whether the anchor stays, which grows the
// selection.
struct KeyMove
{
    QKeySequence::StandardKey key;
    QTextCursor::MoveOperation operation;
    QTextCursor::MoveMode mode;
};

// keyPressEvent takes the first entry that matches, and event() claims every entry as the box's
// own during ShortcutOverride.
constexpr std::array kKeyMoves = {
    KeyMove{QKeySequence::MoveToNextChar, QTextCursor::Right, QTextCursor::MoveAnchor},
    KeyMove{QKeySequence::MoveToPreviousChar, QTextCursor::Left, QTextCursor::MoveAnchor},
    KeyMove{QKeySequence::SelectNextChar, QTextCursor::Right, QTextCursor::KeepAnchor},
    KeyMove{QKeySequence::SelectPreviousChar, QTextCursor::Left, QTextCursor::KeepAnchor},
    KeyMove{QKeySequence::MoveToNextWord, QTextCursor::NextWord, QTextCursor::MoveAnchor},
    KeyMove{QKeySequence::MoveToPreviousWord, QTextCursor::PreviousWord, QTextCursor::MoveAnchor},
    KeyMove{QKeySequence::SelectNextWord, QTextCursor::NextWord, QTextCursor::KeepAnchor},
    KeyMove{QKeySequence::SelectPreviousWord, QTextCursor::PreviousWord, QTextCursor::KeepAnchor},
    KeyMove{QKeySequence::MoveToNextLine, QTextCursor::Down, QTextCursor::MoveAnchor},
    KeyMove{QKeySequence::MoveToPreviousLine, QTextCursor::Up, QTextCursor::MoveAnchor},
    KeyMove{QKeySequence::SelectNextLine, QTextCursor::Down, QTextCursor::KeepAnchor},
    KeyMove{QKeySequence::SelectPreviousLine, QTextCursor::Up, QTextCursor::KeepAnchor},
    KeyMove{QKeySequence::MoveToStartOfLine, QTextCursor::StartOfLine, QTextCursor::MoveAnchor},
    KeyMove{QKeySequence::MoveToEndOfLine, QTextCursor::EndOfLine, QTextCursor::MoveAnchor},
    KeyMove{QKeySequence::SelectStartOfLine, QTextCursor::StartOfLine, QTextCursor::KeepAnchor},
    KeyMove{QKeySequence::SelectEndOfLine, QTextCursor::EndOfLine, QTextCursor::KeepAnchor},
    KeyMove{QKeySequence::MoveToStartOfBlock, QTextCursor::StartOfBlock, QTextCursor::MoveAnchor},
    KeyMove{QKeySequence::MoveToEndOfBlock, QTextCursor::EndOfBlock, QTextCursor::MoveAnchor},
    KeyMove{QKeySequence::SelectStartOfBlock, QTextCursor::StartOfBlock, QTextCursor::KeepAnchor},
    KeyMove{QKeySequence::SelectEndOfBlock, QTextCursor::EndOfBlock, QTextCursor::KeepAnchor},
    KeyMove{QKeySequence::MoveToStartOfDocument, QTextCursor::Start, QTextCursor::MoveAnchor},
    KeyMove{QKeySequence::MoveToEndOfDocument, QTextCursor::End, QTextCursor::MoveAnchor},
    KeyMove{QKeySequence::SelectStartOfDocument, QTextCursor::Start, QTextCursor::KeepAnchor},
    KeyMove{QKeySequence::SelectEndOfDocument, QTextCursor::End, QTextCursor::KeepAnchor},
};

// Page keys: rows to move (in pages) and whether the selection grows.
struct PageMove
{
    QKeySequence::StandardKey key;
    // +1 moves down and -1 up; keyPressEvent multiplies it by the rows in a page.
    int direction;
    QTextCursor::MoveMode mode;
};

constexpr std::array kPageMoves = {
    PageMove{QKeySequence::MoveToNextPage, 1, QTextCursor::MoveAnchor},
    PageMove{QKeySequence::MoveToPreviousPage, -1, QTextCursor::MoveAnchor},
    PageMove{QKeySequence::SelectNextPage, 1, QTextCursor::KeepAnchor},
    PageMove{QKeySequence::SelectPreviousPage, -1, QTextCursor::KeepAnchor},
};

bool IsTyped(const QKeyEvent* key)
{
    // Keys without text, such as arrows or function keys, are never typed.
    const QString text = key->text();
    if (text.isEmpty())
        return false;
    // Ctrl (but not AltGr, which some systems send as Ctrl+Alt) makes a command, not text.
    const Qt::KeyboardModifiers mods = key->modifiers();
    if ((mods & Qt::ControlModifier) && !(mods & Qt::AltModifier))
        return false;
    const QChar first = text.at(0);
    // A leading surrogate is accepted because isPrint rejects a lone surrogate half, which would
    // drop characters outside the basic plane.
    return first.isPrint() || first.isSurrogate();
}

} // namespace

// One laid-out piece: range holds its offsets in m_text and height is the sum of its line heights.
// It is held through a unique_ptr in m_pieces, so a reference from layoutOf stays valid as other
// pieces are added, until the entry is erased or the cache cleared.
struct TextBox::Piece
{
    TextLines::Range range;
    QTextLayout layout;
    qreal height = 0;
};

TextBox::TextBox(QWidget* parent)
    : QAbstractScrollArea(parent)
{
    InstallTextBoxAccessible();
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_InputMethodEnabled);
    setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
    viewport()->setCursor(Qt::IBeamCursor);
    viewport()->setBackgroundRole(QPalette::Base);
    viewport()->setAutoFillBackground(true);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // Rows always wrap to textWidth, so there is nothing to scroll sideways.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The bar's value is a piece index (see setTop), so one step moves one piece.
    verticalScrollBar()->setSingleStep(1);
    // Indexes the empty text so piece counts and rows exist before any text is set.
    m_lines.reset(m_text);
}

TextBox::~TextBox() = default;

QString TextBox::toPlainText() const
{
    return QString::fromStdU16String(m_text);
}

void TextBox::setPlainText(const QString& text)
{
    // Taken before the buffer changes: contentsChange reports the whole old length as removed from
    // offset 0.
    const auto removed = static_cast<int>(m_text.size());
    KeepRoomFor(m_text, std::size_t(text.size()));
    // QChar and char16_t are both one UTF-16 unit, so the QString's units are copied as they are.
    m_text.assign(reinterpret_cast<const char16_t*>(text.constData()),
                  static_cast<std::size_t>(text.size()));
    textReplaced(removed);
}

void TextBox::setUtf8(std::string_view text)
{
    const auto removed = static_cast<int>(m_text.size());
    QStringDecoder decoder(QStringDecoder::Utf8);
    // requiredSpace is an upper bound on the UTF-16 units produced; the buffer is sized to it,
    // decoded into directly, then cut to what was written. Example: the six bytes of "héllo" ('é'
    // takes two) decode to five units, so m_text ends at size 5.
    const auto room = static_cast<std::size_t>(decoder.requiredSpace(qsizetype(text.size())));
    KeepRoomFor(m_text, room);
    m_text.resize(room);
    auto* begin = reinterpret_cast<QChar*>(m_text.data());
    const QChar* end = decoder.appendToBuffer(begin,
                                              QByteArrayView(text.data(), qsizetype(text.size())));
    m_text.resize(static_cast<std::size_t>(end - begin));
    textReplaced(removed);
}

// Resets everything that pointed into the old text: caret and anchor go to 0, the remembered
// column and pending preedit are dropped, and the view returns to the first row. layoutChanged
// clears all layouts and rebuilds the bar. The three signals are emitted even when the caret was
// already at 0; selectionChanged is not emitted.
void TextBox::textReplaced(int removed)
{
    m_lines.reset(m_text);
    m_anchor = m_position = 0;
    m_column = -1;
    m_preedit.clear();
    m_top = Row{};
    layoutChanged();
    emit contentsChange(0, removed, static_cast<int>(m_text.size()));
    emit textChanged();
    emit cursorPositionChanged();
}

void TextBox::insertPlainText(const QString& text)
{
    // Goes the same way as typing: the selection is replaced and line ends are turned into line
    // feeds.
    typeText(text);
}

void TextBox::setReadOnly(bool readOnly)
{
    if (m_readOnly == readOnly)
        return;
    m_readOnly = readOnly;
    // Input methods are switched off while read-only; restartBlink then stops the blink timer and
    // the repaint leaves the caret out.
    setAttribute(Qt::WA_InputMethodEnabled, !readOnly);
    restartBlink();
    viewport()->update();
}

QString TextBox::selectedText() const
{
    const auto start = static_cast<std::size_t>(selectionStart());
    // selectionStart and selectionEnd bound the copy, so an empty selection gives an empty string.
    return QString::fromUtf16(m_text.data() + start, selectionEnd() - selectionStart());
}

void TextBox::setSelection(int anchor, int position)
{
    // select clamps both ends to the text and forgets the remembered column.
    select(anchor, position);
}

void TextBox::selectAll()
{
    select(0, static_cast<std::ptrdiff_t>(m_text.size()));
}

void TextBox::moveCursor(QTextCursor::MoveOperation operation, QTextCursor::MoveMode mode)
{
    const bool vertical = operation == QTextCursor::Up || operation == QTextCursor::Down;
    std::ptrdiff_t to = 0;
    // Left or Right without Shift only collapses a selection to that side: with "abcd" selected
    // from 1 to 3, Left leaves the caret at 1.
    if (hasSelection() && mode == QTextCursor::MoveAnchor
        && (operation == QTextCursor::Left || operation == QTextCursor::Right)) {
        // An arrow first drops the selection at its side.
        to = operation == QTextCursor::Left ? selectionStart() : selectionEnd();
    } else {
        // The column is taken once, from the caret's x in its row, and kept through a run of Up
        // and Down moves, so the caret comes back to the same x after passing a shorter row.
        if (vertical && m_column < 0)
            m_column = lineOf(rowOf(m_position))
                           .cursorToX(static_cast<int>(
                               m_position - layoutOf(rowOf(m_position).piece).range.begin));
        to = moved(operation, m_position);
    }
    // Vertical moves pass keepColumn so select does not forget m_column; KeepAnchor keeps the
    // existing anchor.
    select(mode == QTextCursor::KeepAnchor ? m_anchor : to, to, vertical);
}

// Scrolls as little as needed to show the caret's row whole.
void TextBox::ensureCursorVisible()
{
    const Row caret = rowOf(m_position);
    // A caret above the view puts its row at the top.
    if (caret < m_top) {
        setTop(caret);
        return;
    }
    const qreal height = viewport()->height();
    qreal y = kMarginTop;
    Row row = m_top;
    // Walks down from the top summing row heights; the caret's row is already visible only if its
    // bottom fits inside the viewport. The walk gives up once rows pass the bottom or the text
    // ends.
    while (true) {
        if (row == caret) {
            if (y + rowHeight(row) <= height)
                return;
            break;
        }
        y += rowHeight(row);
        if (y > height || !nextRow(row))
            break;
    }
    // Below the view: the caret's row becomes the last one shown.
    Row top = caret;
    qreal used = kMarginTop + rowHeight(caret);
    // Adds rows above the caret while they still fit. Example: viewport 100, rows 20, margin 2:
    // 22, 42, 62 and 82 fit, 102 does not, so the caret's row and three above it are shown.
    for (Row above = caret; previousRow(above) && used + rowHeight(above) <= height;) {
        used += rowHeight(above);
        top = above;
    }
    setTop(top);
}

// One pixel wide and as tall as the caret's row, in viewport coordinates.
QRect TextBox::cursorRect(int position) const
{
    const auto at = std::clamp<std::ptrdiff_t>(position, 0, std::ptrdiff_t(m_text.size()));
    const Row target = rowOf(at);
    const QTextLine line = lineOf(target);
    const int x = qRound(
        kMarginX + line.cursorToX(static_cast<int>(at - layoutOf(target.piece).range.begin)));
    const int height = qRound(line.height());
    if (target < m_top)
        return {x, -2 * height - 1, 1, height};
    qreal y = kMarginTop;
    for (Row row = m_top; row != target;) {
        y += rowHeight(row);
        if (y > viewport()->height() || !nextRow(row))
            return {x, viewport()->height() + height, 1, height};
    }
    return {x, qRound(y), 1, height};
}

void TextBox::cut()
{
    // With no selection copy does nothing and removeSelection's empty replace returns at once.
    copy();
    if (!m_readOnly)
        removeSelection();
}

void TextBox::copy() const
{
    if (hasSelection())
        QGuiApplication::clipboard()->setText(selectedText());
}

void TextBox::paste()
{
    if (m_readOnly)
        return;
    const QMimeData* clip = QGuiApplication::clipboard()->mimeData();
    // An empty clipboard text is ignored; anything else replaces the selection with its line ends
    // turned into line feeds.
    if (clip && clip->hasText() && !clip->text().isEmpty())
        typeText(clip->text());
}

bool TextBox::event(QEvent* event)
{
    // Accepting a ShortcutOverride makes the key arrive as a key press here instead of firing a
    // window shortcut.
    if (event->type() == QEvent::ShortcutOverride) {
        // The box's own keys win over the window's shortcuts while it has the focus.
        auto* key = static_cast<QKeyEvent*>(event);
        bool own = key->matches(QKeySequence::Copy) || key->matches(QKeySequence::SelectAll);
        for (const KeyMove& move : kKeyMoves)
            own = own || key->matches(move.key);
        for (const PageMove& move : kPageMoves)
            own = own || key->matches(move.key);
        // Editing keys are claimed only when editable, matching keyPressEvent, which ignores them
        // while read-only.
        if (!m_readOnly)
            own = own || key->matches(QKeySequence::Cut) || key->matches(QKeySequence::Paste)
                  || key->matches(QKeySequence::DeleteStartOfWord)
                  || key->matches(QKeySequence::DeleteEndOfWord) || key->key() == Qt::Key_Delete
                  || key->key() == Qt::Key_Backspace || key->key() == Qt::Key_Return
                  || key->key() == Qt::Key_Enter
                  // Alt+letter stays the menus' access key.
                  || (IsTyped(key) && !(key->modifiers() & (Qt::AltModifier | Qt::MetaModifier)));
        if (own) {
            event->accept();
            return true;
        }
    }
    return QAbstractScrollArea::event(event);
}

void TextBox::keyPressEvent(QKeyEvent* event)
{
    // Trims the cache by dropping every layout once more than kKeptPieces are held.
    if (m_pieces.size() > kKeptPieces)
        m_pieces.clear();
    for (const KeyMove& move : kKeyMoves) {
        if (event->matches(move.key)) {
            moveCursor(move.operation, move.mode);
            return;
        }
    }
    for (const PageMove& move : kPageMoves) {
        if (event->matches(move.key)) {
            // Rows per page is the viewport height over the line spacing less one, at least 1: 300
            // px over 15 px gives 19, so one row of the old page stays in view.
            const int rows = std::max(1, viewport()->height() / fontMetrics().lineSpacing() - 1);
            if (m_column < 0)
                m_column = lineOf(rowOf(m_position))
                               .cursorToX(static_cast<int>(
                                   m_position - layoutOf(rowOf(m_position).piece).range.begin));
            // The caret and the view move by the same rows, so the caret keeps its place on screen
            // unless scrollRows stops at an end.
            const std::ptrdiff_t to = verticalMove(m_position, move.direction * rows);
            scrollRows(move.direction * rows);
            select(move.mode == QTextCursor::KeepAnchor ? m_anchor : to, to, true);
            return;
        }
    }
    if (event->matches(QKeySequence::SelectAll)) {
        selectAll();
        return;
    }
    if (event->matches(QKeySequence::Copy)) {
        copy();
        return;
    }
    // Only selecting, moving and copying work read-only; every key below edits.
    if (m_readOnly) {
        event->ignore();
        return;
    }
    if (event->matches(QKeySequence::Cut)) {
        cut();
    } else if (event->matches(QKeySequence::Paste)) {
        paste();
    } else if (event->matches(QKeySequence::DeleteStartOfWord)) {
        // Without a selection Ctrl+Backspace first selects back to the previous word start, then
        // removes it.
        if (!hasSelection())
            select(m_position, previousWord(m_position));
        removeSelection();
    } else if (event->matches(QKeySequence::DeleteEndOfWord)) {
        if (!hasSelection())
            select(m_position, nextWord(m_position));
        removeSelection();
    } else if (event->key() == Qt::Key_Backspace) {
        if (hasSelection()) {
            removeSelection();
        } else if (m_position > 0) {
            // One character back, both halves of a surrogate pair, but not a whole cluster:
            // a mark typed last goes first.
            std::ptrdiff_t from = m_position - 1;
            // Example: a surrogate pair at 4 and 5 with the caret at 6 gives from 5, then 4, so
            // both units go; "e" plus a combining mark with the caret after the mark removes only
            // the mark.
            if (from > 0 && IsLowSurrogate(m_text[std::size_t(from)])
                && IsHighSurrogate(m_text[std::size_t(from - 1)]))
                --from;
            replace(from, m_position - from, {});
        }
    } else if (event->key() == Qt::Key_Delete) {
        if (hasSelection())
            removeSelection();
        else if (m_position < std::ptrdiff_t(m_text.size()))
            replace(m_position, nextCharacter(m_position) - m_position, {});
    } else if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        typeText(QStringLiteral("\n"));
    } else if (IsTyped(event)) {
        typeText(event->text());
    } else {
        event->ignore();
    }
}

void TextBox::inputMethodEvent(QInputMethodEvent* event)
{
    if (m_readOnly) {
        event->ignore();
        return;
    }
    const QString commit = event->commitString();
    if (!commit.isEmpty() || event->replacementLength() > 0) {
        // The replacement range is relative to the caret and used only when nothing is selected:
        // it becomes the selection, so typeText replaces it. Example: caret 10, start -3, length 3
        // selects 7 to 10; both ends are clamped into the text.
        if (!hasSelection() && event->replacementLength() > 0) {
            const auto size = std::ptrdiff_t(m_text.size());
            const std::ptrdiff_t from = std::clamp<std::ptrdiff_t>(
                m_position + event->replacementStart(), 0, size);
            const std::ptrdiff_t to = std::clamp<std::ptrdiff_t>(from + event->replacementLength(),
                                                                 from, size);
            m_anchor = from;
            m_position = to;
        }
        // An empty commit with a replacement range just removes the range.
        typeText(commit);
    }
    if (m_preedit != event->preeditString()) {
        m_preedit = event->preeditString();
        // The preedit is laid out inside the caret's piece (see layoutOf), so the layouts are
        // dropped to show it.
        m_pieces.clear();
        viewport()->update();
    }
    event->accept();
}

QVariant TextBox::inputMethodQuery(Qt::InputMethodQuery query) const
{
    // The surrounding text is the caret's line, or a stretch of it around the caret.
    constexpr std::ptrdiff_t kAround = 1024;
    const TextLines::Range line = m_lines.line(m_text, m_lines.lineOf(m_position));
    const std::ptrdiff_t begin = std::max(line.begin, m_position - kAround);
    const std::ptrdiff_t end = std::min(line.end, m_position + kAround);
    switch (query) {
    case Qt::ImEnabled:
        return !m_readOnly;
    case Qt::ImCursorRectangle:
        // Moved from viewport to widget coordinates, which the input method expects.
        return cursorRect().translated(viewport()->pos());
    case Qt::ImFont:
        return font();
    case Qt::ImHints:
        return int(Qt::ImhMultiLine);
    case Qt::ImCursorPosition:
        return int(m_position - begin);
    case Qt::ImAnchorPosition:
        // An anchor outside the window is clamped to its nearer edge.
        return int(std::clamp(m_anchor, begin, end) - begin);
    case Qt::ImSurroundingText:
        return QString::fromUtf16(m_text.data() + begin, end - begin);
    case Qt::ImCurrentSelection:
        return selectedText();
    default:
        return QAbstractScrollArea::inputMethodQuery(query);
    }
}

void TextBox::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    // A single click ends word-wise dragging; Shift keeps the old anchor and extends to the click.
    m_selectingWords = false;
    const std::ptrdiff_t at = positionAt(event->position().toPoint());
    select(event->modifiers() & Qt::ShiftModifier ? m_anchor : at, at);
}

void TextBox::mouseMoveEvent(QMouseEvent* event)
{
    if (!(event->buttons() & Qt::LeftButton))
        return;
    const QPoint point = event->position().toPoint();
    const int height = viewport()->height();
    // -1 above the view, 1 below it, 0 inside; while non-zero a 50 ms timer scrolls one row per
    // tick in timerEvent.
    m_autoScrollRows = point.y() < 0 ? -1 : point.y() >= height ? 1 : 0;
    if (m_autoScrollRows != 0 && !m_autoScroll.isActive())
        m_autoScroll.start(50, this);
    else if (m_autoScrollRows == 0)
        m_autoScroll.stop();
    // y is clamped into the viewport so a pointer outside it hits the first or last visible row.
    std::ptrdiff_t at = positionAt(QPoint(point.x(), std::clamp(point.y(), 0, height - 1)));
    if (m_selectingWords) {
        // Dragging after a double click selects whole words.
        at = at >= m_anchor ? nextWord(at == m_anchor ? at : previousWord(at)) : previousWord(at);
    }
    select(m_anchor, at);
}

void TextBox::mouseReleaseEvent(QMouseEvent* event)
{
    m_autoScroll.stop();
    // Also fills the system's selection clipboard where the platform has one.
    if (event->button() == Qt::LeftButton && hasSelection()
        && QGuiApplication::clipboard()->supportsSelection())
        QGuiApplication::clipboard()->setText(selectedText(), QClipboard::Selection);
}

void TextBox::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    selectWordAt(positionAt(event->position().toPoint()));
    // Until the next single click, dragging extends the selection by whole words.
    m_selectingWords = true;
}

void TextBox::wheelEvent(QWheelEvent* event)
{
    // A notch is 120 units; smaller deltas are ignored. Example: +240 with three lines per notch
    // scrolls 6 rows up.
    const int steps = event->angleDelta().y() / 120;
    if (steps == 0) {
        event->ignore();
        return;
    }
    scrollRows(-steps * QApplication::wheelScrollLines());
    event->accept();
}

void TextBox::focusInEvent(QFocusEvent* event)
{
    QAbstractScrollArea::focusInEvent(event);
    // The caret shows at once and blinks again.
    restartBlink();
    viewport()->update();
}

void TextBox::focusOutEvent(QFocusEvent* event)
{
    QAbstractScrollArea::focusOutEvent(event);
    m_blink.stop();
    viewport()->update();
}

void TextBox::timerEvent(QTimerEvent* event)
{
    if (event->timerId() == m_blink.timerId()) {
        m_blinkOn = !m_blinkOn;
        // Repaints only the caret's rectangle, widened 2 px each side.
        viewport()->update(cursorRect().adjusted(-2, 0, 2, 0));
    } else if (event->timerId() == m_autoScroll.timerId()) {
        scrollRows(m_autoScrollRows);
        const QPoint mouse = viewport()->mapFromGlobal(QCursor::pos());
        // Extends the selection to the pointer's x on the edge row it scrolled towards.
        const int y = m_autoScrollRows < 0 ? 0 : viewport()->height() - 1;
        const std::ptrdiff_t at = positionAt(QPoint(mouse.x(), y));
        select(m_anchor, at);
    } else {
        QAbstractScrollArea::timerEvent(event);
    }
}

void TextBox::resizeEvent(QResizeEvent* event)
{
    QAbstractScrollArea::resizeEvent(event);
    // A new width changes every wrap, so all layouts and the bar are redone.
    layoutChanged();
}

void TextBox::changeEvent(QEvent* event)
{
    QAbstractScrollArea::changeEvent(event);
    // A font change alters layout; the other changes alter only colours.
    if (event->type() == QEvent::FontChange)
        layoutChanged();
    else if (event->type() == QEvent::EnabledChange || event->type() == QEvent::PaletteChange
             || event->type() == QEvent::ActivationChange)
        viewport()->update();
}

void TextBox::scrollContentsBy(int, int)
{
    // Calls caused by setTop's own setValue are skipped so they cannot overwrite m_top.
    if (m_updatingBar)
        return;
    // The user moved the bar.
    bool fits = false;
    const Row last = lastTop(&fits);
    const int value = verticalScrollBar()->value();
    // A bar value names a piece, shown from its first row; the maximum maps to lastTop so the last
    // row sits at the bottom. The pixel deltas are unused because painting always starts from
    // m_top.
    m_top = value >= verticalScrollBar()->maximum() ? last : Row{value, 0};
    viewport()->update();
}

void TextBox::paintEvent(QPaintEvent* event)
{
    if (m_pieces.size() > kKeptPieces)
        m_pieces.clear();
    QPainter painter(viewport());
    // Disabled takes precedence over focus, then whether the window is active picks the colours.
    const QPalette::ColorGroup group = !isEnabled()       ? QPalette::Disabled
                                       : isActiveWindow() ? QPalette::Active
                                                          : QPalette::Inactive;
    const QPalette& colours = palette();
    painter.setPen(colours.color(group, QPalette::Text));
    QTextCharFormat selected;
    selected.setBackground(colours.brush(group, QPalette::Highlight));
    selected.setForeground(colours.brush(group, QPalette::HighlightedText));

    const bool caretShown = hasFocus() && !m_readOnly && m_blinkOn && isEnabled();
    const std::ptrdiff_t caretPiece = m_lines.pieceOf(m_text, m_position);
    const std::ptrdiff_t count = m_lines.pieceCount();
    const qreal bottom = event->rect().bottom() + 1;
    // Starts above the margin by the top row's offset inside its piece: with m_top at row 2 of a
    // piece of 16 px rows, y is 2 - 32 = -30, so row 2 lands at y 2.
    qreal y = kMarginTop - lineOf(m_top).y();
    for (std::ptrdiff_t index = m_top.piece; index < count && y < bottom; ++index) {
        const Piece& piece = layoutOf(index);
        const QPointF at(kMarginX, y);
        QList<QTextLayout::FormatRange> selections;
        // The selection is cut to this piece and turned into piece-local offsets.
        const std::ptrdiff_t from = std::max<std::ptrdiff_t>(selectionStart(), piece.range.begin);
        const std::ptrdiff_t to = std::min<std::ptrdiff_t>(selectionEnd(), piece.range.end);
        if (from < to)
            selections.append({int(from - piece.range.begin), int(to - from), selected});
        // Pieces wholly above the exposed area are skipped but still counted in y.
        if (y + piece.height > event->rect().top())
            piece.layout.draw(&painter, at, selections, QRectF(event->rect()));
        if (caretShown && index == caretPiece)
            piece.layout.drawCursor(&painter, at, int(m_position - piece.range.begin), 1);
        y += piece.height;
    }
}

// Layout

const TextBox::Piece& TextBox::layoutOf(std::ptrdiff_t index) const
{
    // Returns the cached layout or lays the piece out now; callers use the reference until the
    // cache is trimmed.
    auto found = m_pieces.find(index);
    if (found != m_pieces.end())
        return *found->second;
    auto piece = std::make_unique<Piece>();
    piece->range = m_lines.piece(m_text, index);
    const std::ptrdiff_t length = piece->range.end - piece->range.begin;
    QTextLayout& layout = piece->layout;
    layout.setText(QString::fromUtf16(m_text.data() + piece->range.begin, length));
    layout.setFont(font());
    QTextOption option;
    // Wraps at word boundaries, or inside a word wider than the row.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.setCacheEnabled(true);
    // The preedit is shown only in the caret's piece, at the caret.
    if (!m_preedit.isEmpty() && m_lines.pieceOf(m_text, m_position) == index)
        layout.setPreeditArea(int(m_position - piece->range.begin), m_preedit);
    const qreal width = textWidth();
    layout.beginLayout();
    // Lines are created until the text is used up, each below the previous one, with y measured
    // from the piece's top.
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        line.setPosition(QPointF(0, piece->height));
        piece->height += line.height();
    }
    layout.endLayout();
    m_laidOut += length;
    // Stores the new piece and returns the same heap object that the cache now owns.
    return *m_pieces.emplace(index, std::move(piece)).first->second;
}

int TextBox::rowsIn(std::ptrdiff_t piece) const
{
    // At least one, so a piece without lines still counts as a row.
    return std::max(1, layoutOf(piece).layout.lineCount());
}

QTextLine TextBox::lineOf(const Row& row) const
{
    const QTextLayout& layout = layoutOf(row.piece).layout;
    // The row is clamped to the piece's last line.
    return layout.lineAt(std::min(row.row, layout.lineCount() - 1));
}

qreal TextBox::rowHeight(const Row& row) const
{
    const QTextLine line = lineOf(row);
    // Falls back to the font's height when there is no valid line.
    return line.isValid() ? line.height() : fontMetrics().height();
}

// Moves to the next wrapped line, then to the first row of the next piece; at the very last row it
// returns false and leaves row unchanged.
bool TextBox::nextRow(Row& row) const
{
    if (row.row + 1 < rowsIn(row.piece)) {
        ++row.row;
        return true;
    }
    if (row.piece + 1 < m_lines.pieceCount()) {
        row = {row.piece + 1, 0};
        return true;
    }
    return false;
}

// Steps into the last row of the previous piece when leaving a piece's first row; false at the
// first row of the text.
bool TextBox::previousRow(Row& row) const
{
    if (row.row > 0) {
        --row.row;
        return true;
    }
    if (row.piece > 0) {
        row.piece -= 1;
        row.row = rowsIn(row.piece) - 1;
        return true;
    }
    return false;
}

TextBox::Row TextBox::rowOf(std::ptrdiff_t position) const
{
    const std::ptrdiff_t index = m_lines.pieceOf(m_text, position);
    const Piece& piece = layoutOf(index);
    const QTextLine line = piece.layout.lineForTextPosition(int(position - piece.range.begin));
    // A position no line reports falls to the piece's last row.
    return {index, line.isValid() ? line.lineNumber() : rowsIn(index) - 1};
}

int TextBox::textWidth() const
{
    // At least 1 so a tiny viewport still lays out.
    return std::max(1, viewport()->width() - 2 * int(kMarginX));
}

// Points above the first visible row give m_top and points below the last row give that last row;
// top receives the row's y.
TextBox::Row TextBox::rowAt(qreal y, qreal* top) const
{
    Row row = m_top;
    qreal rowTop = kMarginTop;
    while (y >= rowTop + rowHeight(row)) {
        Row next = row;
        if (!nextRow(next))
            break;
        rowTop += rowHeight(row);
        row = next;
    }
    if (top)
        *top = rowTop;
    return row;
}

std::ptrdiff_t TextBox::positionAt(const QPoint& point) const
{
    const Row row = rowAt(point.y());
    const Piece& piece = layoutOf(row.piece);
    const QTextLine line = lineOf(row);
    int offset = line.xToCursor(point.x() - kMarginX);
    // Past the end of a wrapped row is before its last character, not on the next row.
    const int rowEnd = line.textStart() + line.textLength();
    // Example: "hello world" wrapped as "hello " and "world": a click past row 0 maps to 6, the
    // start of row 1, so it is moved to 5 to keep the caret on row 0.
    if (offset == rowEnd && row.row + 1 < rowsIn(row.piece) && line.textLength() > 0)
        --offset;
    return piece.range.begin + offset;
}

// The highest top row that still shows the text's last row whole at the bottom; fits reports
// whether the whole text fits the viewport.
TextBox::Row TextBox::lastTop(bool* fits) const
{
    Row top{m_lines.pieceCount() - 1, 0};
    top.row = rowsIn(top.piece) - 1;
    const qreal height = viewport()->height();
    qreal used = kMarginTop + rowHeight(top);
    for (Row above = top; previousRow(above);) {
        used += rowHeight(above);
        if (used > height) {
            *fits = false;
            return top;
        }
        top = above;
    }
    *fits = used <= height;
    return top;
}

// Moving through the text

std::ptrdiff_t TextBox::moved(QTextCursor::MoveOperation operation, std::ptrdiff_t from) const
{
    const auto size = std::ptrdiff_t(m_text.size());
    switch (operation) {
    case QTextCursor::Start:
        return 0;
    case QTextCursor::End:
        return size;
    case QTextCursor::Left:
    case QTextCursor::PreviousCharacter:
        return previousCharacter(from);
    case QTextCursor::Right:
    case QTextCursor::NextCharacter:
        return nextCharacter(from);
    case QTextCursor::Up:
        return verticalMove(from, -1);
    case QTextCursor::Down:
        return verticalMove(from, 1);
    case QTextCursor::StartOfLine:
    case QTextCursor::EndOfLine: {
        const Row row = rowOf(from);
        const Piece& piece = layoutOf(row.piece);
        const QTextLine line = lineOf(row);
        if (operation == QTextCursor::StartOfLine)
            return piece.range.begin + line.textStart();
        std::ptrdiff_t end = piece.range.begin + line.textStart() + line.textLength();
        // A wrapped row ends before the space it wrapped at.
        if (row.row + 1 < rowsIn(row.piece) && end > piece.range.begin + line.textStart()
            && ClassOf(m_text[std::size_t(end - 1)]) == CharClass::Space)
            --end;
        return end;
    }
    case QTextCursor::StartOfBlock:
        // A block is the line m_lines indexes around the position, not the wrapped row.
        return m_lines.line(m_text, m_lines.lineOf(from)).begin;
    case QTextCursor::EndOfBlock:
        return m_lines.line(m_text, m_lines.lineOf(from)).end;
    case QTextCursor::PreviousWord:
    case QTextCursor::WordLeft:
        return previousWord(from);
    case QTextCursor::NextWord:
    case QTextCursor::WordRight:
        return nextWord(from);
    default:
        return from;
    }
}

// Moves by rows at the remembered column, or at x 0 when none is set. If the first step cannot be
// made it goes to the start or end of the text; if a later one fails it stops at the last row
// reached.
std::ptrdiff_t TextBox::verticalMove(std::ptrdiff_t from, int rows) const
{
    Row row = rowOf(from);
    for (int i = 0; i < std::abs(rows); ++i) {
        if (!(rows > 0 ? nextRow(row) : previousRow(row)))
            return i == 0 ? (rows > 0 ? std::ptrdiff_t(m_text.size()) : 0) : from;
        const Piece& piece = layoutOf(row.piece);
        const QTextLine line = lineOf(row);
        const qreal x = m_column >= 0 ? m_column : 0;
        int offset = line.xToCursor(x);
        // As in positionAt, the end of a wrapped row steps back onto that row.
        if (offset == line.textStart() + line.textLength() && row.row + 1 < rowsIn(row.piece)
            && line.textLength() > 0)
            --offset;
        from = piece.range.begin + offset;
    }
    return from;
}

std::ptrdiff_t TextBox::nextCharacter(std::ptrdiff_t from) const
{
    const auto size = std::ptrdiff_t(m_text.size());
    if (from >= size)
        return size;
    std::ptrdiff_t at = from + 1;
    // Example: "e" followed by a combining mark: from 0 gives 2, the base and its mark.
    if (at < size && IsHighSurrogate(m_text[std::size_t(from)])
        && IsLowSurrogate(m_text[std::size_t(at)]))
        ++at;
    // Marks that follow belong to the character they mark.
    while (at < size && QChar(m_text[std::size_t(at)]).isMark())
        ++at;
    return at;
}

std::ptrdiff_t TextBox::previousCharacter(std::ptrdiff_t from) const
{
    std::ptrdiff_t at = from;
    // Steps back over marks onto their base: "e" plus mark with the caret at 2 gives 1, a mark, so
    // it goes on to 0. A mark at offset 0 stops there.
    do {
        if (at <= 0)
            return 0;
        --at;
        if (at > 0 && IsLowSurrogate(m_text[std::size_t(at)])
            && IsHighSurrogate(m_text[std::size_t(at - 1)]))
            --at;
    } while (at > 0 && QChar(m_text[std::size_t(at)]).isMark());
    return at;
}

std::ptrdiff_t TextBox::nextWord(std::ptrdiff_t from) const
{
    const auto size = std::ptrdiff_t(m_text.size());
    if (from >= size)
        return size;
    const auto classAt = [&](std::ptrdiff_t i) { return ClassOf(m_text[std::size_t(i)]); };
    const CharClass first = classAt(from);
    // A line feed is always one step by itself.
    if (first == CharClass::LineEnd)
        return from + 1;
    std::ptrdiff_t at = from;
    // Skips the run of the current class, then any spaces: in "foo  bar" both 0 and 3 give 5.
    if (first != CharClass::Space)
        while (at < size && classAt(at) == first)
            ++at;
    while (at < size && classAt(at) == CharClass::Space)
        ++at;
    return at;
}

std::ptrdiff_t TextBox::previousWord(std::ptrdiff_t from) const
{
    const auto classAt = [&](std::ptrdiff_t i) { return ClassOf(m_text[std::size_t(i)]); };
    std::ptrdiff_t at = from;
    // Spaces are skipped backwards first, then the run before them.
    while (at > 0 && classAt(at - 1) == CharClass::Space)
        --at;
    if (at == 0)
        return 0;
    const CharClass kind = classAt(at - 1);
    // A line feed right before the caret is stepped over; after skipped spaces the move stops just
    // past it. In "ab\n  cd", 5 gives 3 and 3 gives 2.
    if (kind == CharClass::LineEnd)
        return at == from ? at - 1 : at;
    while (at > 0 && classAt(at - 1) == kind)
        --at;
    return at;
}

void TextBox::selectWordAt(std::ptrdiff_t position)
{
    const auto size = std::ptrdiff_t(m_text.size());
    if (size == 0)
        return;
    // A position at the end selects the last run; a line feed gives an empty selection at the
    // click, and a run of spaces is selected like a word.
    const std::ptrdiff_t at = std::min(position, size - 1);
    const CharClass kind = ClassOf(m_text[std::size_t(at)]);
    if (kind == CharClass::LineEnd) {
        select(position, position);
        return;
    }
    std::ptrdiff_t begin = at, end = at;
    while (begin > 0 && ClassOf(m_text[std::size_t(begin - 1)]) == kind)
        --begin;
    while (end < size && ClassOf(m_text[std::size_t(end)]) == kind)
        ++end;
    select(begin, end);
}

// Editing

void TextBox::replace(std::ptrdiff_t from, std::ptrdiff_t removed, std::u16string_view inserted)
{
    if (removed == 0 && inserted.empty())
        return;
    const auto added = std::ptrdiff_t(inserted.size());
    // Pieces before the edited one (and the one before it, whose cut may look into the edit)
    // keep their layouts: typing lays out the piece it types into, not the whole screen.
    const std::ptrdiff_t kept = std::max<std::ptrdiff_t>(0, m_lines.pieceOf(m_text, from) - 1);
    m_text.replace(std::size_t(from), std::size_t(removed), inserted);
    // The text changes first so m_lines is updated against the new buffer.
    m_lines.replace(m_text, from, removed, added);
    // The caret lands after the inserted text with no selection, and the remembered column is
    // forgotten.
    m_anchor = m_position = from + added;
    m_column = -1;
    std::erase_if(m_pieces, [kept](const auto& piece) { return piece.first >= kept; });
    updateScrollBar();
    viewport()->update();
    // Runs after updateScrollBar so visibility is judged against the new range.
    ensureCursorVisible();
    restartBlink();
    emit contentsChange(int(from), int(removed), int(added));
    emit textChanged();
    emit cursorPositionChanged();
}

void TextBox::typeText(const QString& text)
{
    const QString typed = WithLineFeeds(text);
    // An empty selection makes this a plain insertion at the caret.
    replace(selectionStart(), selectionEnd() - selectionStart(),
            std::u16string_view(reinterpret_cast<const char16_t*>(typed.constData()),
                                std::size_t(typed.size())));
}

void TextBox::removeSelection()
{
    replace(selectionStart(), selectionEnd() - selectionStart(), {});
}

void TextBox::select(std::ptrdiff_t anchor, std::ptrdiff_t position, bool keepColumn)
{
    const auto size = std::ptrdiff_t(m_text.size());
    anchor = std::clamp<std::ptrdiff_t>(anchor, 0, size);
    position = std::clamp<std::ptrdiff_t>(position, 0, size);
    if (!keepColumn)
        m_column = -1;
    const bool moved = position != m_position;
    // hasSelection still sees the old ends, so a change is reported when there was a selection
    // before or is one now; moving a bare caret emits only cursorPositionChanged.
    const bool selectionMoved = (anchor != m_anchor || moved)
                                && (anchor != position || hasSelection());
    m_anchor = anchor;
    m_position = position;
    restartBlink();
    ensureCursorVisible();
    viewport()->update();
    if (moved)
        emit cursorPositionChanged();
    if (selectionMoved)
        emit selectionChanged();
}

// The view

void TextBox::scrollRows(int rows)
{
    Row top = m_top;
    // Stops early at either end of the text; setTop then clamps the result.
    for (int i = 0; i < std::abs(rows); ++i)
        if (!(rows > 0 ? nextRow(top) : previousRow(top)))
            break;
    setTop(top);
}

void TextBox::setTop(const Row& top)
{
    bool fits = false;
    const Row last = lastTop(&fits);
    // When everything fits the first row is always the top; otherwise it may go no lower than
    // lastTop.
    m_top = fits ? Row{} : std::min(top, last);
    // Marks the bar change as our own so scrollContentsBy does not turn the value back into a row.
    m_updatingBar = true;
    const int maximum = verticalScrollBar()->maximum();
    // The value is the top's piece, or the maximum once the last top is reached.
    verticalScrollBar()->setValue(m_top >= last ? maximum : int(m_top.piece));
    m_updatingBar = false;
    viewport()->update();
}

void TextBox::updateScrollBar()
{
    bool fits = false;
    const Row last = lastTop(&fits);
    // One more when the last top starts inside a piece: with the last top at row 3 of piece 40 the
    // maximum is 41, which scrollContentsBy maps back to that row.
    const int maximum = fits ? 0 : int(last.piece) + (last.row > 0 ? 1 : 0);
    const int rowsShown = std::max(1, viewport()->height() / fontMetrics().lineSpacing());
    QScrollBar* bar = verticalScrollBar();
    m_updatingBar = true;
    bar->setRange(0, maximum);
    bar->setPageStep(rowsShown);
    m_updatingBar = false;
    // Reclamps the current top against the new range.
    setTop(m_top);
}

void TextBox::layoutChanged()
{
    // Every piece is laid out again on demand, at the new width or font.
    m_pieces.clear();
    updateScrollBar();
    viewport()->update();
}

void TextBox::restartBlink()
{
    m_blinkOn = true;
    // Half the flash time per toggle: 1000 ms switches every 500 ms. A flash time of 0, no focus
    // or read-only stops blinking with the caret left on.
    const int flash = QGuiApplication::styleHints()->cursorFlashTime();
    if (hasFocus() && !m_readOnly && flash > 0)
        m_blink.start(flash / 2, this);
    else
        m_blink.stop();
}

#pragma once

// A plain-text editor for texts of any size and shape. The text is one flat UTF-16 buffer with an
// index of its line starts; only the rows on screen are laid out, and a line too long to lay out
// in one go is laid out a piece at a time (TextLines). Lines wrap at the box's width, anywhere
// when a line has no break opportunity.
//
// The scroll position is a piece and a row in it, so nothing off screen is ever laid out; the
// vertical scroll bar counts pieces (a line, or a stretch of a very long line).
//
// Positions are UTF-16 units of text(). The box keeps no undo history: undo belongs to whoever
// owns the text. Line ends are "\n"; text set by the program is kept exactly, and text typed or
// pasted has its line ends ("\r\n", "\r", U+2029) made "\n".

#include <QAbstractScrollArea>
#include <QBasicTimer>
#include <QTextCursor>

#include "TextLines.h"

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

class QTextLayout;
class QTextLine;

class TextBox : public QAbstractScrollArea
{
    Q_OBJECT
public:
    explicit TextBox(QWidget* parent = nullptr);
    ~TextBox() override;

    // The text, without a copy.
    const std::u16string& text() const { return m_text; }
    QString toPlainText() const;
    void setPlainText(const QString& text);
    // The same from UTF-8, decoded straight into the box's buffer.
    void setUtf8(std::string_view text);
    void clear() { setPlainText(QString()); }
    // Replaces the selection with text, as if typed (read-only or not).
    void insertPlainText(const QString& text);

    bool isReadOnly() const { return m_readOnly; }
    void setReadOnly(bool readOnly);

    // The caret is position(); the selection runs from anchor() to it.
    int position() const { return static_cast<int>(m_position); }
    int anchor() const { return static_cast<int>(m_anchor); }
    int selectionStart() const { return static_cast<int>(std::min(m_anchor, m_position)); }
    int selectionEnd() const { return static_cast<int>(std::max(m_anchor, m_position)); }
    bool hasSelection() const { return m_anchor != m_position; }
    QString selectedText() const;
    // Selects from anchor to position (clamped to the text) and keeps the caret in view.
    void setSelection(int anchor, int position);
    void setCursorPosition(int position) { setSelection(position, position); }
    void selectAll();
    // Moves the caret as the keys do: Start, End, Left, Right, PreviousCharacter, NextCharacter,
    // Up, Down, StartOfLine, EndOfLine, StartOfBlock, EndOfBlock, PreviousWord, NextWord,
    // WordLeft, WordRight; KeepAnchor extends the selection.
    void moveCursor(QTextCursor::MoveOperation operation,
                    QTextCursor::MoveMode mode = QTextCursor::MoveAnchor);
    void ensureCursorVisible();
    // Where the caret would be drawn at position, in viewport coordinates; a position scrolled
    // out of view gives a rectangle outside the viewport.
    QRect cursorRect(int position) const;
    QRect cursorRect() const { return cursorRect(position()); }

    void cut();
    void copy() const;
    void paste();

    // Characters handed to the text layout since the last reset: what showing the text cost.
    qint64 laidOutCharacters() const { return m_laidOut; }
    void resetLaidOutCharacters() { m_laidOut = 0; }

    QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;

signals:
    // After every change of the text: removed characters at position were replaced by added
    // ones; the text is already the new one.
    void contentsChange(int position, int charsRemoved, int charsAdded);
    void textChanged();
    void cursorPositionChanged();
    void selectionChanged();

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void timerEvent(QTimerEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    // A row on screen: row `row` of piece `piece`.
    struct Row
    {
        std::ptrdiff_t piece = 0;
        int row = 0;
        friend bool operator==(const Row&, const Row&) = default;
        friend auto operator<=>(const Row&, const Row&) = default;
    };
    struct Piece;

    const Piece& layoutOf(std::ptrdiff_t piece) const;
    int rowsIn(std::ptrdiff_t piece) const;
    QTextLine lineOf(const Row& row) const;
    bool nextRow(Row& row) const;
    bool previousRow(Row& row) const;
    Row rowOf(std::ptrdiff_t position) const;
    qreal rowHeight(const Row& row) const;
    int textWidth() const;
    QPointF origin() const;
    // The row at y (viewport coordinates) and its top; past the last row, the last row.
    Row rowAt(qreal y, qreal* top = nullptr) const;
    std::ptrdiff_t positionAt(const QPoint& point) const;
    // The top row that shows the last row at the bottom, and whether the whole text fits.
    Row lastTop(bool* fits) const;

    // The whole text was replaced; it had `removed` characters.
    void textReplaced(int removed);
    void replace(std::ptrdiff_t from, std::ptrdiff_t removed, std::u16string_view inserted);
    void typeText(const QString& text);
    void removeSelection();
    void select(std::ptrdiff_t anchor, std::ptrdiff_t position, bool keepColumn = false);
    std::ptrdiff_t moved(QTextCursor::MoveOperation operation, std::ptrdiff_t from) const;
    std::ptrdiff_t verticalMove(std::ptrdiff_t from, int rows) const;
    std::ptrdiff_t nextCharacter(std::ptrdiff_t from) const;
    std::ptrdiff_t previousCharacter(std::ptrdiff_t from) const;
    std::ptrdiff_t nextWord(std::ptrdiff_t from) const;
    std::ptrdiff_t previousWord(std::ptrdiff_t from) const;
    void selectWordAt(std::ptrdiff_t position);
    void scrollRows(int rows);
    void setTop(const Row& top);
    void updateScrollBar();
    void layoutChanged();
    void restartBlink();

    std::u16string m_text;
    TextLines m_lines;
    std::ptrdiff_t m_position = 0;
    std::ptrdiff_t m_anchor = 0;
    qreal m_column = -1; // the x Up and Down keep to; -1: the caret's own
    Row m_top;
    bool m_readOnly = false;
    bool m_blinkOn = true;
    bool m_selectingWords = false;
    bool m_updatingBar = false;
    QString m_preedit;
    QBasicTimer m_blink;
    QBasicTimer m_autoScroll;
    int m_autoScrollRows = 0;
    mutable std::unordered_map<std::ptrdiff_t, std::unique_ptr<Piece>> m_pieces;
    mutable qint64 m_laidOut = 0;
};

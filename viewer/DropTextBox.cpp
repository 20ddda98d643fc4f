#include "DropTextBox.h"

#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QTextCursor>
#include <QTextDocument>

#include <algorithm>

namespace {

// A stretch of the document's raw text, its paragraph separators read as "\n".
void AppendAsTyped(std::u16string& out, const QString& raw)
{
    const auto* units = reinterpret_cast<const char16_t*>(raw.constData());
    const std::size_t first = out.size();
    out.append(units, static_cast<std::size_t>(raw.size()));
    std::replace(out.begin() + static_cast<std::ptrdiff_t>(first), out.end(),
                 static_cast<char16_t>(QChar::ParagraphSeparator), u'\n');
}

} // namespace

DropTextBox::DropTextBox(QWidget* parent)
    : QPlainTextEdit(parent)
{
    setAcceptDrops(true);
    viewport()->setAcceptDrops(true);
    follow(document());
}

// The document outlives this part of the box: nothing it reports may reach the text now.
DropTextBox::~DropTextBox()
{
    disconnect(m_connection);
}

const std::u16string& DropTextBox::Text()
{
    QTextDocument* doc = document();
    if (doc != m_followed)
        follow(doc);
    // The length check catches a change that was not reported as expected.
    if (!m_textValid || m_text.size() != static_cast<std::size_t>(doc->characterCount() - 1)) {
        m_text.clear();
        AppendAsTyped(m_text, doc->toRawText());
        m_textValid = true;
    }
    return m_text;
}

void DropTextBox::follow(QTextDocument* document)
{
    disconnect(m_connection);
    m_followed = document;
    m_textValid = false;
    m_connection = connect(document, &QTextDocument::contentsChange, this,
                           &DropTextBox::followChange);
}

// Reported after each edit, before the box's textChanged, with the document as it now is.
void DropTextBox::followChange(int from, int charsRemoved, int charsAdded)
{
    updateText(from, charsRemoved, charsAdded);
    emit contentsChange(from, charsRemoved, charsAdded);
}

void DropTextBox::updateText(int from, int charsRemoved, int charsAdded)
{
    const qsizetype length = m_followed->characterCount() - 1; // without the last block's end
    if (from == 0 && charsAdded >= length) {
        // All of it is new (the program set the text): whatever came before does not matter.
        m_text.clear();
        AppendAsTyped(m_text, m_followed->toRawText());
        m_textValid = true;
        return;
    }
    if (!m_textValid)
        return;
    const auto oldLength = static_cast<qsizetype>(m_text.size());
    qsizetype removed = charsRemoved, added = charsAdded;
    // A change at the end may count the last block's end, which the text does not hold.
    if (from + removed > oldLength) {
        const qsizetype excess = from + removed - oldLength;
        removed -= excess;
        added -= excess;
    }
    if (from < 0 || removed < 0 || added < 0 || from + added > length
        || oldLength - removed + added != length) {
        m_textValid = false;
        return;
    }
    QString piece;
    if (added > 0) {
        QTextCursor cursor(m_followed);
        cursor.setPosition(static_cast<int>(from));
        cursor.setPosition(static_cast<int>(from + added), QTextCursor::KeepAnchor);
        piece = cursor.selectedText();
        if (piece.size() != added) {
            m_textValid = false;
            return;
        }
    }
    std::u16string inserted;
    AppendAsTyped(inserted, piece);
    m_text.replace(static_cast<std::size_t>(from), static_cast<std::size_t>(removed), inserted);
}

// Every drop is offered to the owner; the owner decides what the data is worth.
void DropTextBox::dragEnterEvent(QDragEnterEvent* event)
{
    event->acceptProposedAction();
}

void DropTextBox::dragMoveEvent(QDragMoveEvent* event)
{
    event->acceptProposedAction();
}

void DropTextBox::dropEvent(QDropEvent* event)
{
    event->acceptProposedAction();
    emit OLEDragDrop(event->mimeData());
}

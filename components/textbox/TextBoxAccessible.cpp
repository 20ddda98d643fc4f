/*
 * Gives assistive technology a view of a TextBox through Qt's accessibility framework. A factory,
 * registered once by InstallTextBoxAccessible, builds one TextBoxAccessible for each TextBox it is
 * asked about. That object reads straight from the box's UTF-16 buffer and works the caret and
 * selection through the box's own setters. Edits select the range and then insert as if typed, so
 * the box sends the same signals it sends for keyboard input.
 */
#include "TextBoxAccessible.h"

#include "TextBox.h"

#include <QAccessibleWidget>

#include <algorithm>

namespace {

class TextBoxAccessible : public QAccessibleWidget,
                          public QAccessibleTextInterface,
                          public QAccessibleEditableTextInterface
{
public:
    explicit TextBoxAccessible(TextBox* box)
        : QAccessibleWidget(box, QAccessible::EditableText)
    {}

    // The editable interface is offered only while the box is writable, and this is checked on
    // each query, so a box switched to read-only stops offering it at once.
    void* interface_cast(QAccessible::InterfaceType type) override
    {
        if (type == QAccessible::TextInterface)
            return static_cast<QAccessibleTextInterface*>(this);
        if (type == QAccessible::EditableTextInterface && !box()->isReadOnly())
            return static_cast<QAccessibleEditableTextInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }

    QAccessible::State state() const override
    {
        QAccessible::State state = QAccessibleWidget::state();
        state.editable = !box()->isReadOnly();
        state.readOnly = box()->isReadOnly();
        state.multiLine = true;
        state.selectableText = true;
        return state;
    }

    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Value)
            return box()->toPlainText();
        return QAccessibleWidget::text(t);
    }

    // Reading

    int characterCount() const override { return static_cast<int>(box()->text().size()); }
    QString text(int startOffset, int endOffset) const override
    {
        // Both ends are clamped, and the end is never allowed before the start: on a 10-character
        // text, (-5, 1000) gives 0..10 and (7, 3) gives an empty string.
        const int from = std::clamp(startOffset, 0, characterCount());
        const int to = std::clamp(endOffset, from, characterCount());
        return QString::fromUtf16(box()->text().data() + from, to - from);
    }
    int cursorPosition() const override { return box()->position(); }
    void setCursorPosition(int position) override { box()->setCursorPosition(position); }
    int selectionCount() const override { return box()->hasSelection() ? 1 : 0; }
    // The box has at most one selection, so any other index, or no selection at all, reports the
    // empty range 0..0.
    void selection(int selectionIndex, int* startOffset, int* endOffset) const override
    {
        *startOffset = *endOffset = 0;
        if (selectionIndex == 0 && box()->hasSelection()) {
            *startOffset = box()->selectionStart();
            *endOffset = box()->selectionEnd();
        }
    }
    // This replaces the single selection instead of adding one: the anchor goes to the start and
    // the caret to the end.
    void addSelection(int startOffset, int endOffset) override
    {
        box()->setSelection(startOffset, endOffset);
    }
    // Collapses the selection onto the caret.
    void removeSelection(int) override { box()->setCursorPosition(box()->position()); }
    void setSelection(int, int startOffset, int endOffset) override
    {
        box()->setSelection(startOffset, endOffset);
    }
    QRect characterRect(int offset) const override
    {
        // The caret rectangle is only a thin bar, so the width comes from the font's average
        // character width (at least 1). The rectangle is then mapped from the viewport to global
        // screen coordinates.
        const QRect caret = box()->cursorRect(offset);
        const QPoint screen = box()->viewport()->mapToGlobal(caret.topLeft());
        return {screen,
                QSize(std::max(1, box()->fontMetrics().averageCharWidth()), caret.height())};
    }
    int offsetAtPoint(const QPoint&) const override { return -1; }
    void scrollToSubstring(int startIndex, int endIndex) override
    {
        box()->setSelection(startIndex, endIndex);
    }
    // No text attributes are reported, only an empty run at the offset.
    QString attributes(int offset, int* startOffset, int* endOffset) const override
    {
        *startOffset = *endOffset = offset;
        return {};
    }

    // Editing

    void deleteText(int startOffset, int endOffset) override
    {
        replaceText(startOffset, endOffset, QString());
    }
    void insertText(int offset, const QString& text) override { replaceText(offset, offset, text); }
    void replaceText(int startOffset, int endOffset, const QString& text) override
    {
        // insertPlainText writes even into a read-only box, so the read-only check has to be made
        // here.
        if (box()->isReadOnly())
            return;
        box()->setSelection(startOffset, endOffset);
        box()->insertPlainText(text);
    }

private:
    TextBox* box() const { return static_cast<TextBox*>(widget()); }
};

QAccessibleInterface* TextBoxFactory(const QString& className, QObject* object)
{
    // Any other class name gets a null result, which leaves that object to the other installed
    // factories.
    if (className == QLatin1String("TextBox") && object && object->isWidgetType())
        return new TextBoxAccessible(static_cast<TextBox*>(object));
    return nullptr;
}

} // namespace

void InstallTextBoxAccessible()
{
    // A function-local static is initialised only once, even when called from several threads, so
    // the factory is installed a single time.
    static const bool installed = [] {
        QAccessible::installFactory(TextBoxFactory);
        return true;
    }();
    (void)installed;
}

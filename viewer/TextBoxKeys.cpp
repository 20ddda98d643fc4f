/*
 * Filters a text box's keys: undo and redo keys run the given callbacks instead of reaching the
 * window, and Shift with Return or Enter reaches the box without Shift.
 */
#include "TextBoxKeys.h"

#include "TextBox.h"

#include <QCoreApplication>
#include <QKeyEvent>

namespace {

// 0: neither; 1: undo; 2: redo.
int UndoKey(const QKeyEvent* key)
{
    const QKeyCombination pressed = key->keyCombination();
    if (key->matches(QKeySequence::Undo))
        return 1;
    if (key->matches(QKeySequence::Redo) || pressed == QKeyCombination(Qt::CTRL, Qt::Key_Y)
        || pressed == QKeyCombination(Qt::CTRL | Qt::SHIFT, Qt::Key_Z))
        return 2;
    return 0;
}

} // namespace

void TextBoxKeys::Apply(TextBox* box, std::function<void()> undo, std::function<void()> redo)
{
    // Parented to the box, so the filter is deleted along with it.
    auto* keys = new TextBoxKeys(box);
    keys->m_undo = std::move(undo);
    keys->m_redo = std::move(redo);
    box->installEventFilter(keys);
}

bool TextBoxKeys::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::ShortcutOverride || event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        const int command = UndoKey(key);
        const std::function<void()>& run = command == 1 ? m_undo : m_redo;
        // With no callback given for the key, it passes on unfiltered and the window's shortcut
        // can take it.
        if (command != 0 && run) {
            // The box's key, not the window's shortcut, and the document's command.
            event->accept();
            // ShortcutOverride is only accepted so the box keeps the key; the command runs on the
            // KeyPress that follows, so once per press.
            if (event->type() == QEvent::KeyPress)
                run();
            return true;
        }
    }
    if (event->type() != QEvent::KeyPress)
        return false;
    auto* key = static_cast<QKeyEvent*>(event);
    const bool lineBreak = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
    if (!lineBreak || !(key->modifiers() & Qt::ShiftModifier))
        return false;
    // The same key without Shift: the box then does whatever Enter does (nothing when read-only).
    QKeyEvent plain(QEvent::KeyPress, key->key(), key->modifiers() & ~Qt::ShiftModifier,
                    key->text(), key->isAutoRepeat(), ushort(key->count()));
    // The resent event passes this filter again, but without Shift it is let through to the box.
    QCoreApplication::sendEvent(watched, &plain);
    return true;
}

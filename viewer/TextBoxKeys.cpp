#include "TextBoxKeys.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QPlainTextEdit>

void TextBoxKeys::Apply(QPlainTextEdit* box)
{
    box->setTabChangesFocus(true);
    box->setUndoRedoEnabled(false);
    box->installEventFilter(new TextBoxKeys(box));
}

bool TextBoxKeys::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::ShortcutOverride) {
        // Not taken by the box: the window's Undo and Redo get these keys.
        const auto* key = static_cast<QKeyEvent*>(event);
        const QKeyCombination pressed = key->keyCombination();
        return key->matches(QKeySequence::Undo) || key->matches(QKeySequence::Redo)
               || pressed == QKeyCombination(Qt::CTRL, Qt::Key_Y)
               || pressed == QKeyCombination(Qt::CTRL | Qt::SHIFT, Qt::Key_Z);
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
    QCoreApplication::sendEvent(watched, &plain);
    return true;
}

#include "TextBoxMenu.h"

#include "Platform.h"
#include "TextBox.h"

#include <QAction>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>

TextBoxMenu::TextBoxMenu(TextBox* box)
    : QObject(box)
    , m_box(box)
{}

void TextBoxMenu::Apply(TextBox* box, QAction* undo, QAction* redo,
                        std::function<void()> beforeShow)
{
    auto* menu = new TextBoxMenu(box);
    menu->m_undo = undo;
    menu->m_redo = redo;
    menu->m_beforeShow = std::move(beforeShow);
    // A right click reaches the viewport first.
    box->installEventFilter(menu);
    box->viewport()->installEventFilter(menu);
}

// Watches only the box and its viewport. The box is not touched before the event is known to
// be one of its requests: events also arrive while it is being destroyed.
bool TextBoxMenu::eventFilter(QObject*, QEvent* event)
{
    if (event->type() == QEvent::ContextMenu) {
        auto* request = static_cast<QContextMenuEvent*>(event);
        // From the keyboard the menu opens at the caret, not wherever the pointer happens to be.
        const QPoint at = request->reason() == QContextMenuEvent::Mouse
                              ? request->globalPos()
                              : m_box->viewport()->mapToGlobal(m_box->cursorRect().bottomLeft());
        show(at);
        return true;
    }
    if (event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        if (key->keyCombination() == QKeyCombination(Qt::SHIFT, Qt::Key_F10)) {
            show(m_box->viewport()->mapToGlobal(m_box->cursorRect().bottomLeft()));
            return true;
        }
    }
    return false;
}

void TextBoxMenu::show(const QPoint& globalPos)
{
    if (m_beforeShow)
        m_beforeShow();
    const bool editable = !m_box->isReadOnly();
    const bool selection = m_box->hasSelection();
    const QMimeData* clip = QGuiApplication::clipboard()->mimeData();

    QMenu menu(m_box);
    if (m_undo && m_redo) {
        menu.addAction(m_undo);
        menu.addAction(m_redo);
        menu.addSeparator();
    }
    // Each item acts on the box as it is when chosen; the menu lives only while it is shown.
    TextBox* box = m_box;
    const auto item = [&menu, box](const char* name, const QString& text, auto run) {
        QAction* action = menu.addAction(text, box, run);
        action->setObjectName(QLatin1String(name));
        return action;
    };
    QAction* cut = item("mnuTextCut", QStringLiteral("Cu&t"), [box] { box->cut(); });
    cut->setEnabled(editable && selection);
    QAction* copy = item("mnuTextCopy", QStringLiteral("&Copy"), [box] { box->copy(); });
    copy->setEnabled(selection);
    QAction* paste = item("mnuTextPaste", QStringLiteral("&Paste"), [box] { box->paste(); });
    paste->setEnabled(editable && clip && clip->hasText());
    QAction* erase = item("mnuTextDelete", QStringLiteral("&Delete"),
                          [box] { box->insertPlainText(QString()); });
    erase->setEnabled(editable && selection);
    menu.addSeparator();
    QAction* all = item("mnuTextSelectAll", QStringLiteral("Select &All"),
                        [box] { box->selectAll(); });
    all->setEnabled(!box->text().empty());
    Platform::current().popupMenu(&menu, globalPos);
}

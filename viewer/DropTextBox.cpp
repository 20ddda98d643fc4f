#include "DropTextBox.h"

#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QMimeData>

DropTextBox::DropTextBox(QWidget* parent)
    : QPlainTextEdit(parent)
{
    setAcceptDrops(true);
    viewport()->setAcceptDrops(true);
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

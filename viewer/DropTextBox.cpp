#include "DropTextBox.h"

#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>

DropTextBox::DropTextBox(QWidget* parent)
    : TextBox(parent)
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

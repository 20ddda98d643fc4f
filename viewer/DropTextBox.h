#pragma once

// A multi-line text box that hands dropped data to its owner instead of inserting it: drops
// raise OLEDragDrop with the data, and the box itself never changes on a drop.

#include <QPlainTextEdit>

class QMimeData;

class DropTextBox : public QPlainTextEdit
{
    Q_OBJECT
public:
    explicit DropTextBox(QWidget* parent = nullptr);

signals:
    void OLEDragDrop(const QMimeData* data);

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
};

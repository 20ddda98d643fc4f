#pragma once

// A multi-line text box that hands dropped data to its owner instead of inserting it: drops
// raise OLEDragDrop with the data, and the box itself never changes on a drop.

#include "TextBox.h"

#include <string>

class QMimeData;

class DropTextBox : public TextBox
{
    Q_OBJECT
public:
    explicit DropTextBox(QWidget* parent = nullptr);

    // The text as editing::BoxText gives it, in UTF-16, without a copy.
    const std::u16string& Text() const { return text(); }

signals:
    void OLEDragDrop(const QMimeData* data);

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
};

#pragma once

// A multi-line text box that hands dropped data to its owner instead of inserting it: drops
// raise OLEDragDrop with the data, and the box itself never changes on a drop.
//
// It also keeps its text as typed (each line end "\n") up to date change by change, so that
// a keystroke in a long text does not copy the whole text out of the box.

#include <QPlainTextEdit>

#include <string>

class QMimeData;
class QTextDocument;

class DropTextBox : public QPlainTextEdit
{
    Q_OBJECT
public:
    explicit DropTextBox(QWidget* parent = nullptr);
    ~DropTextBox() override;

    // The text as editing::BoxText gives it, in UTF-16.
    const std::u16string& Text();

signals:
    void OLEDragDrop(const QMimeData* data);
    // Each edit of the text, as its document reports it: at position, removed characters were
    // replaced by added ones (a change at the end may count the last paragraph's end in both).
    // Raised before textChanged.
    void contentsChange(int position, int removed, int added);

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void follow(QTextDocument* document);
    void followChange(int from, int charsRemoved, int charsAdded);
    void updateText(int from, int charsRemoved, int charsAdded);

    QTextDocument* m_followed = nullptr;
    QMetaObject::Connection m_connection;
    std::u16string m_text;
    bool m_textValid = false; // else read again from the document when asked
};

#pragma once

// The right-click menu of the window's text boxes: the document's Undo and Redo (the window's own
// actions, so they carry the step's name and state), then the box's Cut, Copy, Paste, Delete and
// Select All. It opens on a right click, the Menu key or Shift+F10, always through the platform
// layer so that tests can answer it.

#include <QObject>

#include <functional>

class QAction;
class QPoint;
class TextBox;

class TextBoxMenu : public QObject
{
    Q_OBJECT
public:
    // beforeShow brings undo's and redo's captions and states up to date.
    static void Apply(TextBox* box, QAction* undo, QAction* redo,
                      std::function<void()> beforeShow = {});

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    explicit TextBoxMenu(TextBox* box);
    void show(const QPoint& globalPos);

    TextBox* m_box;
    QAction* m_undo = nullptr;
    QAction* m_redo = nullptr;
    std::function<void()> m_beforeShow;
};

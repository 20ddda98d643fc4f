#pragma once

// The keys of the window's multi-line text boxes as a user of the desktop expects them: Tab and
// Shift+Tab move the focus along the window's tab order instead of typing a tab, and a line
// break typed with Shift held is the same line break as Enter gives. Undo and redo are the
// document's, not the box's: the box keeps no history of its own and leaves their keys to the
// window.

#include <QObject>

#include <functional>

class TextBox;

class TextBoxKeys : public QObject
{
    Q_OBJECT
public:
    // Applies the keys to box for its lifetime; Undo and Redo keys (Ctrl+Z; Ctrl+Y,
    // Ctrl+Shift+Z) run undo and redo.
    static void Apply(TextBox* box, std::function<void()> undo = {},
                      std::function<void()> redo = {});

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    using QObject::QObject;
    std::function<void()> m_undo;
    std::function<void()> m_redo;
};

#pragma once

// A Platform for tests: answers modal dialogs and pop-up menus from queues and records what
// was shown. With nothing queued: a message box answers Cancel (OK for an OK-only box), an
// input box and a file dialog answer "", a pop-up menu chooses nothing. Never opens a window.
// Every box shown takes one queued answer; an answer the box has no button for counts as closing
// it. A queued pop-up choice that is hidden or disabled cannot be clicked: nothing is chosen.

#include "Platform.h"

#include <deque>
#include <functional>
#include <vector>

class ScriptedPlatform : public Platform
{
public:
    // Installs itself on construction and restores the platform it replaced on destruction.
    ScriptedPlatform();
    ~ScriptedPlatform() override;

    void queueMessageBoxAnswer(MsgAnswer answer) { m_messageAnswers.push_back(answer); }
    void queueInputBoxAnswer(const QString& text) { m_inputAnswers.push_back(text); }
    // The path the next file dialog returns ("" = cancelled).
    void queueFileName(const QString& path) { m_fileAnswers.push_back(path); }
    // The objectName of the action the next pop-up chooses ("" = dismissed).
    void queuePopupChoice(const QString& actionObjectName)
    {
        m_popupAnswers.push_back(actionObjectName);
    }

    struct ShownPopup
    {
        QStringList visibleItems; // captions of the visible items, separators as "-"
        QPoint globalPos;
    };

    std::vector<MessageBoxRequest> messages;
    std::vector<InputBoxRequest> inputBoxes;
    std::vector<FileDialogRequest> fileDialogs;
    std::vector<ShownPopup> popups;
    std::vector<int> mousePointers;         // every setMousePointer value, in order
    std::vector<std::optional<RECT>> clips; // every clipCursor call; nullopt = released
    std::optional<RECT> activeClip;
    struct ShownProgress
    {
        QString caption;
        int percent = 0;
        bool cancellable = false;
    };
    std::vector<ShownProgress> progress; // every showProgress call, in order
    int progressHidden = 0;              // hideProgress calls
    // Runs at every showProgress, where the real platform lets window-system events through.
    std::function<void()> duringProgress;
    // The user's Cancel: cancellable work is told to stop from the showProgress that follows.
    bool cancelProgress = false;

    MsgAnswer messageBox(QWidget* parent, const MessageBoxRequest& request) override;
    QString inputBox(QWidget* parent, const InputBoxRequest& request) override;
    QString fileDialog(QWidget* parent, const FileDialogRequest& request) override;
    QAction* popupMenu(QMenu* menu, const QPoint& globalPos) override;
    void setMousePointer(int pointer) override;
    int mousePointer() const override { return m_pointer; }
    void clipCursor(const RECT* rect) override;
    bool showProgress(QWidget*, const QString& caption, int percent, bool cancellable) override
    {
        progress.push_back({caption, percent, cancellable});
        if (duringProgress)
            duringProgress();
        return !(cancellable && cancelProgress);
    }
    void hideProgress() override { ++progressHidden; }

private:
    std::deque<MsgAnswer> m_messageAnswers;
    std::deque<QString> m_inputAnswers;
    std::deque<QString> m_fileAnswers;
    std::deque<QString> m_popupAnswers;
    int m_pointer = 0;
    Platform* m_previous = nullptr; // Not owned.
};

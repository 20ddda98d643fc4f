/*
 * Replays queued answers for each kind of dialog and records every request, installing itself over
 * the current platform for its lifetime. Each box shown takes the front of its queue, and a
 * message answer is narrowed to the buttons that box has.
 */
#include "ScriptedPlatform.h"

#include <QAction>
#include <QMenu>

namespace {

// The action named objectName among the menu's visible, enabled items and their submenus.
QAction* FindChoosable(const QMenu* menu, const QString& objectName)
{
    // Depth-first in menu order, so the first match wins; an action with a submenu is never
    // returned itself, and a hidden or disabled submenu hides everything under it.
    for (QAction* action : menu->actions()) {
        if (!action->isVisible() || !action->isEnabled() || action->isSeparator())
            continue;
        if (action->objectName() == objectName && action->menu() == nullptr)
            return action;
        if (const QMenu* sub = action->menu()) {
            if (QAction* found = FindChoosable(sub, objectName))
                return found;
        }
    }
    return nullptr;
}

} // namespace

// The previous platform is read before installing, so destruction restores whatever was current,
// even another scripted platform.
ScriptedPlatform::ScriptedPlatform()
    : m_previous(&Platform::current())
{
    Platform::install(this);
}

ScriptedPlatform::~ScriptedPlatform()
{
    Platform::install(m_previous);
}

MsgAnswer ScriptedPlatform::messageBox(QWidget*, const MessageBoxRequest& request)
{
    messages.push_back(request);
    const MsgAnswer closed = request.buttons == MsgButtons::OK ? MsgAnswer::OK : MsgAnswer::Cancel;
    if (m_messageAnswers.empty())
        return closed;
    const MsgAnswer answer = m_messageAnswers.front();
    m_messageAnswers.pop_front();
    // A box can only answer with one of its own buttons.
    if (request.buttons == MsgButtons::OK)
        return MsgAnswer::OK;
    if (request.buttons == MsgButtons::OKCancel)
        return answer == MsgAnswer::OK ? MsgAnswer::OK : closed;
    // A Yes/No/Cancel box has no OK, so a queued OK counts as closing it and gives Cancel; Yes, No
    // and Cancel pass through.
    return answer == MsgAnswer::OK ? closed : answer;
}

QString ScriptedPlatform::inputBox(QWidget*, const InputBoxRequest& request)
{
    inputBoxes.push_back(request);
    if (m_inputAnswers.empty())
        return {};
    QString answer = m_inputAnswers.front();
    m_inputAnswers.pop_front();
    return answer;
}

QString ScriptedPlatform::fileDialog(QWidget*, const FileDialogRequest& request)
{
    fileDialogs.push_back(request);
    if (m_fileAnswers.empty())
        return {};
    QString answer = m_fileAnswers.front();
    m_fileAnswers.pop_front();
    return answer;
}

QAction* ScriptedPlatform::popupMenu(QMenu* menu, const QPoint& globalPos)
{
    ShownPopup shown;
    shown.globalPos = globalPos;
    // The menu announces itself as the real one does, so handlers of aboutToShow still run.
    emit menu->aboutToShow();
    for (const QAction* action : menu->actions()) {
        if (!action->isVisible())
            continue;
        shown.visibleItems << (action->isSeparator() ? QStringLiteral("-") : action->text());
    }
    popups.push_back(shown);
    QString choice;
    if (!m_popupAnswers.empty()) {
        choice = m_popupAnswers.front();
        m_popupAnswers.pop_front();
    }
    QAction* action = choice.isEmpty() ? nullptr : FindChoosable(menu, choice);
    // The menu hides, by signal, before the chosen action triggers; an empty or unmatched choice
    // triggers nothing and returns nullptr.
    emit menu->aboutToHide();
    if (action != nullptr)
        action->trigger();
    return action;
}

void ScriptedPlatform::setMousePointer(int pointer)
{
    mousePointers.push_back(pointer);
    m_pointer = pointer;
}

void ScriptedPlatform::clipCursor(const RECT* rect)
{
    // clips keeps every call, with nullopt for a release, while activeClip holds only the latest.
    if (rect != nullptr)
        activeClip = *rect;
    else
        activeClip.reset();
    clips.push_back(activeClip);
}

#pragma once

// The thin layer between the program and the desktop: message box, input box, file dialog,
// pop-up menu, the screen's mouse pointer and cursor confinement. Handlers call the free
// functions and classes below, never QMessageBox / QFileDialog / QMenu::exec directly, so tests
// can install a ScriptedPlatform that answers and records instead of opening real windows.

#include <QPoint>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

class QAction;
class QMenu;
class QWidget;

enum class MsgButtons { OK, OKCancel, YesNoCancel };
enum class MsgIcon { None, Critical, Exclamation, Information, Question };
enum class MsgAnswer { OK, Yes, No, Cancel };

struct MessageBoxRequest
{
    QString text;
    QString title;
    MsgButtons buttons = MsgButtons::OK;
    MsgIcon icon = MsgIcon::None;
    int defaultButton = 0; // 0-based among the buttons
};

struct InputBoxRequest
{
    QString prompt;
    QString title;
    QString defaultText;
};

struct FileDialogRequest
{
    enum Mode { Open, Save };
    Mode mode = Open;
    QString initDir;
    QString filter; // "Name|pattern|Name|pattern"
    QString fileName;
};

// A screen rectangle in pixels, edges as in the desktop's RECT.
struct RECT
{
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;
    bool operator==(const RECT&) const = default;
};

class Platform
{
public:
    virtual ~Platform() = default;

    // Closing the box counts as Cancel (or OK for an OK-only box).
    virtual MsgAnswer messageBox(QWidget* parent, const MessageBoxRequest& request) = 0;
    // The typed text, or "" when cancelled.
    virtual QString inputBox(QWidget* parent, const InputBoxRequest& request) = 0;
    // The chosen path, or "" when cancelled.
    virtual QString fileDialog(QWidget* parent, const FileDialogRequest& request) = 0;
    // Shows menu at globalPos, modal; the chosen action (already triggered) or nullptr.
    virtual QAction* popupMenu(QMenu* menu, const QPoint& globalPos) = 0;
    // 0 default, 11 hourglass, for the whole application.
    virtual void setMousePointer(int pointer) = 0;
    virtual int mousePointer() const = 0;
    // Confines the pointer to rect (screen pixels); nullptr ends any confinement.
    virtual void clipCursor(const RECT* rect) = 0;
    // A small window over parent (or on its own when parent is not shown) saying what long
    // work is going on and how much of it is done, repainted at once; percent 0 to 100. Work
    // that can stop gets a Cancel button, and the window's close box does the same: false once
    // the user asked to stop. Other work: always true, and no click reaches any window.
    virtual bool showProgress(QWidget* parent, const QString& caption, int percent,
                              bool cancellable = false)
        = 0;
    virtual void hideProgress() = 0;

    // The platform in use: the real one unless a test installed another.
    static Platform& current();
    // Installs platform (not owned; nullptr restores the real one).
    static void install(Platform* platform);
};

// The application's identity, used as the default message-box title and by the About box.
namespace App {
QString Title(); // "Tarvo_XMLViewer"
int Major();
int Minor();
int Revision();
} // namespace App

// Message box in the desktop's style; an empty title means App::Title().
MsgAnswer MsgBox(QWidget* parent, const QString& text, MsgButtons buttons = MsgButtons::OK,
                 MsgIcon icon = MsgIcon::None, const QString& title = {}, int defaultButton = 0);
// Input box; "" when cancelled. An empty title means App::Title().
QString InputBox(QWidget* parent, const QString& prompt, const QString& title,
                 const QString& defaultText = {});

// The open / save dialog; it keeps its properties between uses.
class CommonDialog
{
public:
    explicit CommonDialog(QWidget* owner)
        : m_owner(owner)
    {}
    QString InitDir;
    QString Filter;
    QString FileName; // the chosen path after Show*; "" when cancelled
    void ShowOpen();
    void ShowSave();

private:
    QWidget* m_owner; // Not owned.
};

// The system clipboard, plain text only.
namespace Clipboard {
void Clear();
void SetText(const QString& text);
QString GetText(); // "" when it holds no text
} // namespace Clipboard

// Qt's name-filter form of a "Name|pattern;pattern|Name|pattern" filter:
// "XML Files|*.xml|HTML Files|*.html;*.htm" gives "XML Files (*.xml);;HTML Files (*.html *.htm)".
QString QtFileDialogFilter(const QString& filter);

// Lets pending paint and input events run.
void DoEvents();
// Converts point in place from widget's client coordinates to screen coordinates.
void ClientToScreen(const QWidget* widget, QPoint& point);
// Confinement of the pointer, through the current platform.
void ClipCursor(const RECT* rect);

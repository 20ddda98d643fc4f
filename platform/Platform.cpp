/*
 * Implements the desktop layer with Qt widgets and routes every free helper through
 * Platform::current(), which returns an installed substitute when there is one and otherwise a
 * function-local QtPlatform. QtPlatform builds each modal box on the stack, keeps one progress
 * dialog alive across showProgress calls until hideProgress, and holds one application-wide event
 * filter while the pointer is confined. Pipe-separated filter strings are turned into Qt name
 * filters before a file dialog sees them. The pointer and progress calls return early when the
 * running application is not a QApplication.
 */
#include "Platform.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCursor>
#include <QDir>
#include <QFileDialog>
#include <QInputDialog>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPointer>
#include <QProgressDialog>
#include <QPushButton>
#include <QWidget>

#include <algorithm>

namespace {

// The upper bound is exclusive, as the rectangle's right and bottom edges are, so with left 10 and
// right 20 an x of 25 becomes 19.
int Clamp(int value, int low, int highExclusive)
{
    // An empty or inverted rectangle still pins the pointer to its top-left corner.
    return std::clamp(value, low, std::max(low, highExclusive - 1));
}

QPoint ClampInto(const QPoint& point, const RECT& rect)
{
    return {Clamp(point.x(), rect.left, rect.right), Clamp(point.y(), rect.top, rect.bottom)};
}

// Keeps the pointer inside a rectangle: every mouse move outside it warps the pointer back and
// is replaced, for its receiver, by the same move at the clamped position.
class CursorClipFilter : public QObject
{
public:
    void setRect(const RECT& rect) { m_rect = rect; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // Only mouse moves delivered to widgets are examined; returning false lets every other
        // event, and every move already inside, pass unchanged.
        if (event->type() != QEvent::MouseMove || !watched->isWidgetType())
            return false;
        auto* move = static_cast<QMouseEvent*>(event);
        const QPoint global = move->globalPosition().toPoint();
        const QPoint clamped = ClampInto(global, m_rect);
        if (clamped == global)
            return false;
        QCursor::setPos(clamped);
        auto* widget = static_cast<QWidget*>(watched);
        // The replacement keeps the original's buttons, modifiers and device, and its local
        // position is recomputed from the clamped global one in the receiver's coordinates.
        QMouseEvent replacement(QEvent::MouseMove, widget->mapFromGlobal(QPointF(clamped)),
                                QPointF(clamped), move->button(), move->buttons(),
                                move->modifiers(), move->pointingDevice());
        QCoreApplication::sendEvent(widget, &replacement);
        // The out-of-bounds original is swallowed; the replacement passes through this filter
        // again but already lies inside, so it is delivered as is.
        return true;
    }

private:
    RECT m_rect;
};

// The folder itself, or its nearest existing ancestor when it was removed since it was stored.
QString ExistingFolder(const QString& path)
{
    // The path is made absolute and cleaned so that cutting at the last '/' climbs one level at a
    // time: for /a/b/c with only /a present it tries /a/b/c, then /a/b, and returns /a.
    QString folder = QDir::cleanPath(QDir(path).absolutePath());
    while (!QDir(folder).exists()) {
        const qsizetype slash = folder.lastIndexOf(QLatin1Char('/'));
        // A slash at index 0, or none at all, means no ancestor is left to try.
        if (slash <= 0)
            return QDir::rootPath();
        folder.truncate(slash);
    }
    return folder;
}

QMessageBox::Icon QtIcon(MsgIcon icon)
{
    switch (icon) {
    case MsgIcon::Critical:
        return QMessageBox::Critical;
    case MsgIcon::Exclamation:
        return QMessageBox::Warning;
    case MsgIcon::Information:
        return QMessageBox::Information;
    case MsgIcon::Question:
        return QMessageBox::Question;
    case MsgIcon::None:
        break;
    }
    return QMessageBox::NoIcon;
}

class QtPlatform : public Platform
{
public:
    MsgAnswer messageBox(QWidget* parent, const MessageBoxRequest& request) override
    {
        // The box starts without buttons, and each branch adds its own, so the answer comes from
        // the clicked button rather than from exec's return value.
        QMessageBox box(QtIcon(request.icon), request.title, request.text, QMessageBox::NoButton,
                        parent);
        // An OK-only box answers OK however it is closed, since Escape is bound to its only
        // button.
        if (request.buttons == MsgButtons::OK) {
            QAbstractButton* ok = box.addButton(QMessageBox::Ok);
            box.setDefaultButton(QMessageBox::Ok);
            box.setEscapeButton(ok);
            box.exec();
            return MsgAnswer::OK;
        }
        if (request.buttons == MsgButtons::OKCancel) {
            box.addButton(QMessageBox::Ok);
            box.addButton(QMessageBox::Cancel);
            box.setDefaultButton(request.defaultButton == 0 ? QMessageBox::Ok
                                                            : QMessageBox::Cancel);
            box.setEscapeButton(box.button(QMessageBox::Cancel));
            box.exec();
            // Anything but OK, including no clicked button, counts as Cancel.
            return box.standardButton(box.clickedButton()) == QMessageBox::Ok ? MsgAnswer::OK
                                                                              : MsgAnswer::Cancel;
        }
        // Every other buttons value gets Yes, No and Cancel in that order; defaultButton indexes
        // this array after clamping, so -1 picks Yes and 5 picks Cancel.
        const QMessageBox::StandardButton order[] = {QMessageBox::Yes, QMessageBox::No,
                                                     QMessageBox::Cancel};
        for (const QMessageBox::StandardButton button : order)
            box.addButton(button);
        box.setDefaultButton(order[std::clamp(request.defaultButton, 0, 2)]);
        box.setEscapeButton(box.button(QMessageBox::Cancel));
        box.exec();
        switch (box.standardButton(box.clickedButton())) {
        case QMessageBox::Yes:
            return MsgAnswer::Yes;
        case QMessageBox::No:
            return MsgAnswer::No;
        default:
            return MsgAnswer::Cancel;
        }
    }

    QString inputBox(QWidget* parent, const InputBoxRequest& request) override
    {
        QInputDialog dialog(parent);
        dialog.setInputMode(QInputDialog::TextInput);
        dialog.setWindowTitle(request.title);
        dialog.setLabelText(request.prompt);
        dialog.setTextValue(request.defaultText);
        // A rejected dialog gives a null QString; accepted text, even when empty, comes from
        // textValue().
        if (dialog.exec() != QDialog::Accepted)
            return {};
        return dialog.textValue();
    }

    QString fileDialog(QWidget* parent, const FileDialogRequest& request) override
    {
        QFileDialog dialog(parent);
        if (request.mode == FileDialogRequest::Save) {
            dialog.setAcceptMode(QFileDialog::AcceptSave);
            dialog.setFileMode(QFileDialog::AnyFile);
        } else {
            dialog.setAcceptMode(QFileDialog::AcceptOpen);
            dialog.setFileMode(QFileDialog::ExistingFile);
        }
        const QString filter = QtFileDialogFilter(request.filter);
        if (!filter.isEmpty())
            dialog.setNameFilter(filter);
        if (!request.initDir.isEmpty())
            dialog.setDirectory(ExistingFolder(request.initDir));
        if (!request.fileName.isEmpty())
            dialog.selectFile(request.fileName);
        if (dialog.exec() != QDialog::Accepted)
            return {};
        const QStringList chosen = dialog.selectedFiles();
        return chosen.isEmpty() ? QString() : chosen.first();
    }

    QAction* popupMenu(QMenu* menu, const QPoint& globalPos) override
    {
        return menu->exec(globalPos);
    }

    void setMousePointer(int pointer) override
    {
        // The value is stored before the QApplication check, so mousePointer reports it even when
        // no cursor can be set.
        m_pointer = pointer;
        if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
            return;
        if (pointer == 0) {
            // m_overrideSet keeps at most one override cursor on Qt's stack: later nonzero calls
            // change it in place, and a 0 without one restores nothing.
            if (m_overrideSet)
                QApplication::restoreOverrideCursor();
            m_overrideSet = false;
            return;
        }
        const QCursor cursor(pointer == 11 ? Qt::WaitCursor : Qt::ArrowCursor);
        if (m_overrideSet)
            QApplication::changeOverrideCursor(cursor);
        else
            QApplication::setOverrideCursor(cursor);
        m_overrideSet = true;
    }

    int mousePointer() const override { return m_pointer; }

    bool showProgress(QWidget* parent, const QString& caption, int percent,
                      bool cancellable) override
    {
        if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
            return true;
        // A missing or hidden parent gives a top-level dialog; otherwise it belongs to the
        // parent's top-level window.
        QWidget* owner = parent != nullptr && parent->isVisible() ? parent->window() : nullptr;
        // A change of owner or of cancellability rebuilds the dialog with matching flags; deleting
        // a null QPointer does nothing, so the first call simply builds it.
        if (m_progress == nullptr || m_progress->parentWidget() != owner
            || m_progressCancellable != cancellable) {
            delete m_progress;
            Qt::WindowFlags flags = Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint;
            if (cancellable)
                flags |= Qt::WindowCloseButtonHint;
            m_progress = new QProgressDialog(owner, flags);
            m_progressCancellable = cancellable;
            m_progress->setWindowTitle(App::Title());
            if (cancellable) {
                // Its close box and Escape cancel as the button does; nothing else may be
                // clicked meanwhile.
                m_progress->setCancelButtonText(QStringLiteral("Cancel"));
                m_progress->setWindowModality(Qt::ApplicationModal);
            } else {
                m_progress->setCancelButton(nullptr);
            }
            // Zero minimum duration plus no auto close or reset keep the dialog up from the first
            // call until hideProgress, even at 100.
            m_progress->setMinimumDuration(0);
            m_progress->setAutoClose(false);
            m_progress->setAutoReset(false);
            m_progress->setRange(0, 100);
        }
        m_progress->setLabelText(caption);
        m_progress->setValue(percent);
        // Room for the title beside the window's own buttons, which the frame would cut.
        const int titleRoom = m_progress->fontMetrics().horizontalAdvance(App::Title()) * 3 / 2
                              + 160;
        // For a title 200 pixels wide the minimum becomes 200*3/2+160 = 460; the minimum width
        // only ever grows.
        if (m_progress->minimumWidth() < titleRoom)
            m_progress->setMinimumWidth(titleRoom);
        if (!m_progress->isVisible())
            m_progress->show();
        // repaint() paints at once instead of waiting for the event loop, which the running work
        // is holding up.
        m_progress->repaint();
        if (cancellable) {
            // The dialog is modal: only it takes clicks and keys.
            QCoreApplication::processEvents();
            // m_progress is checked again because processing events may destroy the dialog with
            // its owner window; the QPointer then reads null and the work is told to stop.
            return m_progress != nullptr && !m_progress->wasCanceled();
        }
        // Paint and window-system events only: no click or key may reach a window whose work
        // is half done.
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
        return true;
    }

    void hideProgress() override
    {
        delete m_progress;
        m_progress = nullptr;
    }

    void clipCursor(const RECT* rect) override
    {
        QCoreApplication* app = QCoreApplication::instance();
        // A null rect, or no application instance, ends confinement; the filter has no parent, so
        // it is removed and deleted here.
        if (rect == nullptr || app == nullptr) {
            if (app != nullptr && m_clip != nullptr)
                app->removeEventFilter(m_clip);
            delete m_clip;
            m_clip = nullptr;
            return;
        }
        // One filter is installed on first use; later calls only move its rectangle.
        if (m_clip == nullptr) {
            m_clip = new CursorClipFilter;
            app->installEventFilter(m_clip);
        }
        m_clip->setRect(*rect);
        // Pull the pointer in at once, as the desktop does, not only on the next move.
        const QPoint pos = QCursor::pos();
        const QPoint clamped = ClampInto(pos, *rect);
        if (clamped != pos)
            QCursor::setPos(clamped);
    }

private:
    int m_pointer = 0;
    bool m_overrideSet = false;
    QPointer<QProgressDialog> m_progress; // its owner window may go first
    bool m_progressCancellable = false;
    // Unparented, so owned here until clipCursor(nullptr).
    QPointer<CursorClipFilter> m_clip;
};

Platform* g_installed = nullptr;

} // namespace

Platform& Platform::current()
{
    if (g_installed != nullptr)
        return *g_installed;
    static QtPlatform real;
    return real;
}

void Platform::install(Platform* platform)
{
    g_installed = platform;
}

namespace App {
QString Title()
{
    return QStringLiteral("Tarvo_XMLViewer");
}
int Major()
{
    return XMLVIEWER_VERSION_MAJOR;
}
int Minor()
{
    return XMLVIEWER_VERSION_MINOR;
}
int Revision()
{
    return XMLVIEWER_VERSION_PATCH;
}
} // namespace App

QString QtFileDialogFilter(const QString& filter)
{
    const QStringList parts = filter.split(QLatin1Char('|'));
    // Checked after splitting because an empty string still splits into one empty part, which
    // would otherwise become "(*)".
    if (filter.isEmpty())
        return {};
    QStringList entries;
    // Parts are read as name/pattern pairs; a trailing name with no patterns, or only blank ones,
    // gets *, and a blank name leaves just the parentheses: "Docs|*.a; ;*.b|All" gives "Docs (*.a
    // *.b);;All (*)".
    for (qsizetype i = 0; i < parts.size(); i += 2) {
        const QString name = parts[i].trimmed();
        QStringList patterns;
        if (i + 1 < parts.size()) {
            for (const QString& pattern :
                 parts[i + 1].split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
                if (!pattern.trimmed().isEmpty())
                    patterns << pattern.trimmed();
            }
        }
        if (patterns.isEmpty())
            patterns << QStringLiteral("*");
        entries << (name.isEmpty() ? QString() : name + QLatin1Char(' ')) + QLatin1Char('(')
                       + patterns.join(QLatin1Char(' ')) + QLatin1Char(')');
    }
    return entries.join(QStringLiteral(";;"));
}

MsgAnswer MsgBox(QWidget* parent, const QString& text, MsgButtons buttons, MsgIcon icon,
                 const QString& title, int defaultButton)
{
    MessageBoxRequest request;
    request.text = text;
    request.title = title.isEmpty() ? App::Title() : title;
    request.buttons = buttons;
    request.icon = icon;
    request.defaultButton = defaultButton;
    return Platform::current().messageBox(parent, request);
}

QString InputBox(QWidget* parent, const QString& prompt, const QString& title,
                 const QString& defaultText)
{
    InputBoxRequest request;
    request.prompt = prompt;
    request.title = title.isEmpty() ? App::Title() : title;
    request.defaultText = defaultText;
    return Platform::current().inputBox(parent, request);
}

namespace {
// Copies the dialog's current properties into a request for whichever platform is current.
QString ShowFileDialog(QWidget* owner, FileDialogRequest::Mode mode, const CommonDialog& dialog)
{
    FileDialogRequest request;
    request.mode = mode;
    request.initDir = dialog.InitDir;
    request.filter = dialog.Filter;
    request.fileName = dialog.FileName;
    return Platform::current().fileDialog(owner, request);
}
} // namespace

void CommonDialog::ShowOpen()
{
    // A cancel stores "", so the next dialog opens with no file preselected.
    FileName = ShowFileDialog(m_owner, FileDialogRequest::Open, *this);
}

void CommonDialog::ShowSave()
{
    FileName = ShowFileDialog(m_owner, FileDialogRequest::Save, *this);
}

namespace Clipboard {
void Clear()
{
    // The clipboard is used directly, not through Platform::current(), so an installed test
    // platform does not see these calls.
    QGuiApplication::clipboard()->clear();
}
void SetText(const QString& text)
{
    QGuiApplication::clipboard()->setText(text);
}
QString GetText()
{
    return QGuiApplication::clipboard()->text();
}
} // namespace Clipboard

void DoEvents()
{
    // Unlike the progress window's event processing, this lets user input through as well.
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void ClientToScreen(const QWidget* widget, QPoint& point)
{
    point = widget->mapToGlobal(point);
}

void ClipCursor(const RECT* rect)
{
    Platform::current().clipCursor(rect);
}

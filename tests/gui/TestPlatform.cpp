/*
 * Tests the platform layer that stands between the viewer and Qt, in three groups. First, the
 * conversion of the program's pipe-separated file filters into Qt name filters. Second,
 * ScriptedPlatform, the test double: it installs itself while it lives, records each message box,
 * input box, file dialog, pop-up menu, pointer change and confinement, and answers from queues.
 * Third, the real platform, driven through real Qt dialogs and menus. WhenModalShows and
 * WhenPopupShows must be called before the blocking call: their timers find the dialog or menu
 * from inside its own event loop and act on it there.
 */
#include "Platform.h"
#include "ScriptedPlatform.h"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QInputDialog>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QProgressDialog>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <functional>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

// Runs handle on the next modal dialog once it is up, from inside its own event loop. handle
// must close the dialog. A dialog that never appears, or one that stays open (e.g. because a
// nested box blocks handle), fails the test instead of hanging it.
void WhenModalShows(std::function<void(QWidget*)> handle)
{
    // Shared by the watchdog and the poller, which both outlive this call, because the dialog only
    // appears after the caller has returned from here and entered a blocking call.
    auto done = std::make_shared<bool>(false);
    // Watchdog: if handle has not finished within eight seconds, it records a failure and rejects
    // every visible dialog so that the blocked call returns. After a success it still fires, but
    // returns at once.
    QTimer::singleShot(8000, [done] {
        if (*done)
            return;
        ADD_FAILURE() << "the dialog was not answered in time";
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (auto* dialog = qobject_cast<QDialog*>(widget); dialog && dialog->isVisible())
                dialog->reject();
        }
    });
    // Has no parent and removes itself with deleteLater once it finds the dialog. It polls every
    // 10 ms because the dialog is shown only inside the caller's exec, whose event loop is what
    // fires the timer.
    auto* timer = new QTimer;
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [timer, done, handle] {
        // Null until the dialog is up; each tick before then does nothing.
        QWidget* modal = QApplication::activeModalWidget();
        if (modal == nullptr)
            return;
        // Stopped before handle runs, because handle may spin an event loop of its own and the
        // timer must not fire again from inside it.
        timer->stop();
        timer->deleteLater();
        handle(modal);
        *done = true;
        // A handler that returned early, for instance through a failed ASSERT inside its lambda,
        // leaves the dialog open. Rejecting it here lets the blocked call return and the test
        // carry on.
        if (auto* dialog = qobject_cast<QDialog*>(modal); dialog && dialog->isVisible()) {
            ADD_FAILURE() << "the dialog was left open: " << modal->metaObject()->className();
            dialog->reject();
        }
    });
    timer->start();
}

// ---- Filter conversion --------------------------------------------------------------------

struct FilterCase
{
    // Alternating names and patterns separated by '|', with several patterns in one entry
    // separated by ';'.
    const char* filter; // as the program writes it
    const char* qt;
};

class FilterTest : public ::testing::TestWithParam<FilterCase>
{};

TEST_P(FilterTest, ConvertsToQtNameFilters)
{
    // Traced through the cases: "Text|*.txt; *.text ;" becomes "Text (*.txt *.text)", since ';'
    // splits and blank or padded patterns are trimmed away. A name with no patterns gets "(*)", an
    // empty name leaves only "(*.xml)", and an empty filter yields an empty string.
    EXPECT_EQ(QtFileDialogFilter(QString::fromUtf8(GetParam().filter)),
              QString::fromUtf8(GetParam().qt));
}

INSTANTIATE_TEST_SUITE_P(
    Filters, FilterTest,
    ::testing::Values(FilterCase{"XML Files|*.xml|HTML Files|*.html;*.htm",
                                 "XML Files (*.xml);;HTML Files (*.html *.htm)"},
                      FilterCase{"XML Files|*.xml|HTML Files|*.html;*.htm|All Files|*",
                                 "XML Files (*.xml);;HTML Files (*.html *.htm);;All Files (*)"},
                      FilterCase{"All|*.*", "All (*.*)"},
                      FilterCase{"Text|*.txt; *.text ;", "Text (*.txt *.text)"},
                      FilterCase{"Anything", "Anything (*)"}, FilterCase{"|*.xml", "(*.xml)"},
                      FilterCase{"", ""}));

// ---- The scripted platform ----------------------------------------------------------------

TEST(ScriptedPlatform, InstallsItselfAndRestoresTheRealOne)
{
    // The platform in force before any double is installed, so the end of the test can check that
    // it came back.
    Platform* real = &Platform::current();
    {
        // Installs itself on construction and puts back the previous platform when destroyed, so
        // nested doubles behave like a stack.
        ScriptedPlatform scripted;
        EXPECT_EQ(&Platform::current(), &scripted);
        {
            ScriptedPlatform inner;
            EXPECT_EQ(&Platform::current(), &inner);
        }
        EXPECT_EQ(&Platform::current(), &scripted);
    }
    EXPECT_EQ(&Platform::current(), real);
}

TEST(ScriptedPlatform, MessageBoxesRecordRequestsAndTakeQueuedAnswers)
{
    ScriptedPlatform scripted;
    // Called with text alone: an OK button, no icon, and an empty title that the double records as
    // the application title.
    EXPECT_EQ(MsgBox(nullptr, "Something failed"), MsgAnswer::OK);
    ASSERT_EQ(scripted.messages.size(), 1u);
    EXPECT_EQ(scripted.messages[0].text, "Something failed");
    EXPECT_EQ(scripted.messages[0].title, "Tarvo_XMLViewer") << "an empty title is the app's";
    EXPECT_EQ(scripted.messages[0].buttons, MsgButtons::OK);
    EXPECT_EQ(scripted.messages[0].icon, MsgIcon::None);

    // Unqueued Yes/No/Cancel is closed: Cancel.
    EXPECT_EQ(MsgBox(nullptr, "Save Changes?", MsgButtons::YesNoCancel, MsgIcon::None, "Wait..."),
              MsgAnswer::Cancel);
    EXPECT_EQ(scripted.messages[1].title, "Wait...");
    EXPECT_EQ(scripted.messages[1].buttons, MsgButtons::YesNoCancel);

    // Answers are taken one per box, in order. Trace: No and Yes answer the next two Yes/No/Cancel
    // boxes; the queued OK has no matching button, so that box counts as closed (Cancel); the
    // queued Yes on an OK-only box still gives OK.
    scripted.queueMessageBoxAnswer(MsgAnswer::No);
    scripted.queueMessageBoxAnswer(MsgAnswer::Yes);
    scripted.queueMessageBoxAnswer(MsgAnswer::OK);  // no such button: closed
    scripted.queueMessageBoxAnswer(MsgAnswer::Yes); // an OK-only box still answers OK
    EXPECT_EQ(MsgBox(nullptr, "q", MsgButtons::YesNoCancel, MsgIcon::Question, {}, 1),
              MsgAnswer::No);
    // The index of the default button is recorded as passed; here 1, the second button.
    EXPECT_EQ(scripted.messages[2].defaultButton, 1);
    EXPECT_EQ(scripted.messages[2].icon, MsgIcon::Question);
    EXPECT_EQ(MsgBox(nullptr, "q", MsgButtons::YesNoCancel), MsgAnswer::Yes);
    EXPECT_EQ(MsgBox(nullptr, "q", MsgButtons::YesNoCancel), MsgAnswer::Cancel);
    EXPECT_EQ(MsgBox(nullptr, "e", MsgButtons::OK, MsgIcon::Critical), MsgAnswer::OK);
    // Six boxes so far: every call is recorded, whether it was answered from the queue or closed.
    EXPECT_EQ(scripted.messages.size(), 6u);
    EXPECT_EQ(MsgBox(nullptr, "q", MsgButtons::YesNoCancel), MsgAnswer::Cancel) << "queue is empty";
}

TEST(ScriptedPlatform, InputBoxesRecordRequestsAndTakeQueuedAnswers)
{
    ScriptedPlatform scripted;
    // Answers are consumed in order. With none queued, the box counts as cancelled and returns "".
    scripted.queueInputBoxAnswer("colour");
    EXPECT_EQ(InputBox(nullptr, "What is the name of the new property?", "Property Name"),
              "colour");
    EXPECT_EQ(InputBox(nullptr, "again?", "", "preset"), "") << "unqueued input box is cancelled";
    ASSERT_EQ(scripted.inputBoxes.size(), 2u);
    EXPECT_EQ(scripted.inputBoxes[0].prompt, "What is the name of the new property?");
    EXPECT_EQ(scripted.inputBoxes[0].title, "Property Name");
    EXPECT_EQ(scripted.inputBoxes[0].defaultText, "");
    // An empty title falls back to the application title, as it does for message boxes.
    EXPECT_EQ(scripted.inputBoxes[1].title, "Tarvo_XMLViewer");
    EXPECT_EQ(scripted.inputBoxes[1].defaultText, "preset");
}

TEST(ScriptedPlatform, FileDialogsRecordPropertiesAsShownAndSetFileName)
{
    ScriptedPlatform scripted;
    // InitDir, Filter and FileName are read when the dialog is shown, and the double records them
    // at that moment, before the queued answer is applied.
    CommonDialog dialog(nullptr);
    dialog.InitDir = "/data/in";
    dialog.Filter = "XML Files|*.xml|HTML Files|*.html;*.htm";
    dialog.FileName = "/data/in/old.xml";
    // Becomes FileName once ShowSave returns. With nothing queued, FileName becomes "".
    scripted.queueFileName("/data/out/new.xml");
    dialog.ShowSave();
    EXPECT_EQ(dialog.FileName, "/data/out/new.xml");

    dialog.InitDir = "/data/out";
    dialog.ShowOpen();
    EXPECT_EQ(dialog.FileName, "") << "cancelled";

    ASSERT_EQ(scripted.fileDialogs.size(), 2u);
    const FileDialogRequest& save = scripted.fileDialogs[0];
    EXPECT_EQ(save.mode, FileDialogRequest::Save);
    EXPECT_EQ(save.initDir, "/data/in");
    EXPECT_EQ(save.filter, "XML Files|*.xml|HTML Files|*.html;*.htm");
    EXPECT_EQ(save.fileName, "/data/in/old.xml");
    const FileDialogRequest& open = scripted.fileDialogs[1];
    EXPECT_EQ(open.mode, FileDialogRequest::Open);
    EXPECT_EQ(open.initDir, "/data/out");
    // FileName carries over between uses, so the Open request records the name the Save left
    // behind.
    EXPECT_EQ(open.fileName, "/data/out/new.xml") << "Open shows what the last use left";
}

class PopupTest : public ::testing::Test
{
protected:
    // A visible item, a separator, a hidden item and another visible item. The double chooses
    // items by object name, so each one gets a name.
    PopupTest()
    {
        refresh = menu.addAction("&Refresh Tree");
        refresh->setObjectName("mnuRefreshTree");
        menu.addSeparator()->setObjectName("mnuSep");
        hidden = menu.addAction("&Delete Node");
        hidden->setObjectName("mnuDeleteNode");
        hidden->setVisible(false);
        paste = menu.addAction("&Paste Node");
        paste->setObjectName("mnuPasteNode");
        // Appends each action that fires, so a test can see which fired and how often.
        for (QAction* action : {refresh, hidden, paste})
            QObject::connect(action, &QAction::triggered, [this, action] { triggered << action; });
    }

    ScriptedPlatform scripted;
    QMenu menu;
    QAction* refresh;
    QAction* hidden;
    QAction* paste;
    QList<QAction*> triggered;
};

TEST_F(PopupTest, RecordsVisibleItemsAndTriggersTheQueuedChoice)
{
    scripted.queuePopupChoice("mnuPasteNode");
    // popupMenu both triggers the chosen action and returns it.
    EXPECT_EQ(Platform::current().popupMenu(&menu, QPoint(40, 50)), paste);
    EXPECT_EQ(triggered, QList<QAction*>{paste});
    ASSERT_EQ(scripted.popups.size(), 1u);
    // Only visible items are recorded, by their text with the '&' kept and a separator as "-"; the
    // hidden Delete item is left out.
    EXPECT_EQ(scripted.popups[0].visibleItems, (QStringList{"&Refresh Tree", "-", "&Paste Node"}));
    EXPECT_EQ(scripted.popups[0].globalPos, QPoint(40, 50));

    // Nothing queued: dismissed.
    EXPECT_EQ(Platform::current().popupMenu(&menu, QPoint()), nullptr);
    // Dismissing the menu triggers nothing, so the count stays at the single earlier Paste.
    EXPECT_EQ(triggered.size(), 1);
}

TEST_F(PopupTest, HiddenOrDisabledItemsCannotBeChosen)
{
    scripted.queuePopupChoice("mnuDeleteNode");
    // A hidden item cannot be chosen, and neither can a disabled one below; both calls return null
    // but are still recorded as pop-ups.
    EXPECT_EQ(Platform::current().popupMenu(&menu, QPoint()), nullptr);
    paste->setEnabled(false);
    scripted.queuePopupChoice("mnuPasteNode");
    EXPECT_EQ(Platform::current().popupMenu(&menu, QPoint()), nullptr);
    EXPECT_TRUE(triggered.isEmpty());
    EXPECT_EQ(scripted.popups.size(), 2u);
}

TEST(ScriptedPlatform, RecordsPointerAndConfinement)
{
    ScriptedPlatform scripted;
    // The double records each value and reports the last one back. 11 is the hourglass, as the
    // real-pointer test further down shows.
    Platform::current().setMousePointer(11);
    EXPECT_EQ(Platform::current().mousePointer(), 11);
    Platform::current().setMousePointer(0);
    EXPECT_EQ(scripted.mousePointers, (std::vector<int>{11, 0}));
    EXPECT_EQ(QApplication::overrideCursor(), nullptr) << "the double changes no real cursor";

    // Fields are left, top, right, bottom, as the confinement test below bears out.
    const RECT rect{20, 30, 400, 300};
    ClipCursor(&rect);
    // activeClip holds the rectangle in force and is empty after a release, while clips keeps
    // every call, the release included.
    EXPECT_EQ(scripted.activeClip, rect);
    ClipCursor(nullptr);
    EXPECT_FALSE(scripted.activeClip);
    ASSERT_EQ(scripted.clips.size(), 2u);
    EXPECT_EQ(scripted.clips[0], rect);
    EXPECT_FALSE(scripted.clips[1]);
}

// ---- The real platform --------------------------------------------------------------------

TEST(App, TitleAndVersion)
{
    EXPECT_EQ(App::Title(), "Tarvo_XMLViewer");
    EXPECT_EQ(QString("%1.%2.%3").arg(App::Major()).arg(App::Minor()).arg(App::Revision()),
              "2.1.0");
}

TEST(Clipboard, PlainTextRoundTrip)
{
    // Non-ASCII, quotes, a newline and a tab, to check that the round trip keeps all of them.
    const QString text = QString::fromUtf8("<a b=\"ü\">\n\tline</a>");
    Clipboard::SetText(text);
    EXPECT_EQ(Clipboard::GetText(), text);
    Clipboard::Clear();
    EXPECT_EQ(Clipboard::GetText(), "");
    Clipboard::SetText("second");
    EXPECT_EQ(Clipboard::GetText(), "second");
}

TEST(ClientToScreen, MapsThroughTheWidget)
{
    QWidget window;
    // For a shown top-level window, the geometry's top-left is the client origin on screen, so
    // both checks below should agree: (130,140) plus (20,20).
    window.setGeometry(130, 140, 200, 100);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QPoint point(20, 20);
    ClientToScreen(&window, point);
    EXPECT_EQ(point, window.mapToGlobal(QPoint(20, 20)));
    EXPECT_EQ(point, window.geometry().topLeft() + QPoint(20, 20));
}

TEST(RealMessageBox, ShowsTheRequestAndMapsKeysAndClosing)
{
    // Esc and the close button on Yes/No/Cancel count as Cancel; Enter takes the default button.
    struct Case
    {
        MsgButtons buttons;
        int defaultButton;
        std::function<void(QMessageBox*)> act;
        MsgAnswer expected;
    };
    // Escape and the close box on Yes/No/Cancel give Cancel; Return takes the default button,
    // index 0 for Yes and 1 for No. On an OK-only box, Escape still answers OK.
    const Case cases[] = {
        {MsgButtons::YesNoCancel, 0, [](QMessageBox* b) { QTest::keyClick(b, Qt::Key_Escape); },
         MsgAnswer::Cancel},
        {MsgButtons::YesNoCancel, 0, [](QMessageBox* b) { b->close(); }, MsgAnswer::Cancel},
        {MsgButtons::YesNoCancel, 0, [](QMessageBox* b) { QTest::keyClick(b, Qt::Key_Return); },
         MsgAnswer::Yes},
        {MsgButtons::YesNoCancel, 1, [](QMessageBox* b) { QTest::keyClick(b, Qt::Key_Return); },
         MsgAnswer::No},
        {MsgButtons::YesNoCancel, 0, [](QMessageBox* b) { b->button(QMessageBox::No)->click(); },
         MsgAnswer::No},
        {MsgButtons::OK, 0, [](QMessageBox* b) { QTest::keyClick(b, Qt::Key_Escape); },
         MsgAnswer::OK},
    };
    for (const Case& c : cases) {
        QString title, text;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        int buttonCount = 0;
        // Registered before MsgBox, which blocks. The lambda writes into locals by reference, and
        // those are checked once MsgBox returns.
        WhenModalShows([&](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            // A failed ASSERT only leaves the lambda; the box stays up until WhenModalShows
            // rejects it.
            ASSERT_NE(box, nullptr);
            title = box->windowTitle();
            text = box->text();
            icon = box->icon();
            buttonCount = int(box->buttons().size());
            c.act(box);
        });
        EXPECT_EQ(
            MsgBox(nullptr, "Save Changes?", c.buttons, MsgIcon::Exclamation, {}, c.defaultButton),
            c.expected);
        EXPECT_EQ(title, "Tarvo_XMLViewer");
        EXPECT_EQ(text, "Save Changes?");
        // The Exclamation icon is shown as Qt's Warning icon.
        EXPECT_EQ(icon, QMessageBox::Warning);
        EXPECT_EQ(buttonCount, c.buttons == MsgButtons::OK ? 1 : 3);
    }
}

TEST(RealInputBox, ReturnsTypedTextOrEmptyWhenCancelled)
{
    QString label, title, preset;
    WhenModalShows([&](QWidget* modal) {
        auto* dialog = qobject_cast<QInputDialog*>(modal);
        ASSERT_NE(dialog, nullptr);
        label = dialog->labelText();
        title = dialog->windowTitle();
        // Read before editing, so it shows the preset passed as the default text.
        preset = dialog->textValue();
        dialog->setTextValue("typed");
        dialog->accept();
    });
    EXPECT_EQ(InputBox(nullptr, "What is the name of the new property?", "Property Name", "pre"),
              "typed");
    EXPECT_EQ(label, "What is the name of the new property?");
    EXPECT_EQ(title, "Property Name");
    EXPECT_EQ(preset, "pre");

    WhenModalShows([](QWidget* modal) {
        auto* dialog = qobject_cast<QInputDialog*>(modal);
        ASSERT_NE(dialog, nullptr);
        dialog->setTextValue("typed but cancelled");
        // Text typed before a reject is discarded: InputBox returns "".
        dialog->reject();
    });
    EXPECT_EQ(InputBox(nullptr, "p", "t", "pre"), "");
}

TEST(RealFileDialog, UsesFolderFilterAndPresetAndReturnsTheChoice)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // An empty a.xml, so the Open case below names a file that exists.
    QFile existing(dir.filePath("a.xml"));
    ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
    existing.close();

    CommonDialog dialog(nullptr);
    dialog.InitDir = dir.path();
    dialog.Filter = "XML Files|*.xml|HTML Files|*.html;*.htm";
    // Preset to a name that does not exist yet, which a Save dialog accepts.
    dialog.FileName = dir.filePath("new.xml");

    QStringList filters;
    QString folder;
    QFileDialog::AcceptMode mode = QFileDialog::AcceptOpen;
    QStringList preset;
    WhenModalShows([&](QWidget* modal) {
        auto* fileDialog = qobject_cast<QFileDialog*>(modal);
        ASSERT_NE(fileDialog, nullptr);
        filters = fileDialog->nameFilters();
        folder = fileDialog->directory().absolutePath();
        mode = fileDialog->acceptMode();
        preset = fileDialog->selectedFiles();
        // QFileDialog::accept is protected, so it is called through the public QDialog slot; being
        // virtual, the call still reaches QFileDialog's version.
        static_cast<QDialog*>(fileDialog)->accept(); // the dialog's own accept checks the name
    });
    dialog.ShowSave();
    // The program's filter, converted by QtFileDialogFilter into one Qt name filter per entry.
    EXPECT_EQ(filters, (QStringList{"XML Files (*.xml)", "HTML Files (*.html *.htm)"}));
    EXPECT_EQ(folder, QDir(dir.path()).absolutePath());
    EXPECT_EQ(mode, QFileDialog::AcceptSave);
    // The preset FileName shows as the selection.
    EXPECT_EQ(preset, QStringList{dir.filePath("new.xml")});
    EXPECT_EQ(dialog.FileName, dir.filePath("new.xml"));

    WhenModalShows([&](QWidget* modal) {
        auto* fileDialog = qobject_cast<QFileDialog*>(modal);
        ASSERT_NE(fileDialog, nullptr);
        mode = fileDialog->acceptMode();
        // As typed: selectFile() leaves the focused name field of a visible dialog alone.
        auto* name = fileDialog->findChild<QLineEdit*>("fileNameEdit");
        ASSERT_NE(name, nullptr);
        name->setText(dir.filePath("a.xml"));
        static_cast<QDialog*>(fileDialog)->accept(); // the dialog's own accept checks the name
    });
    dialog.ShowOpen();
    EXPECT_EQ(mode, QFileDialog::AcceptOpen);
    EXPECT_EQ(dialog.FileName, dir.filePath("a.xml"));

    // Rejecting clears FileName.
    WhenModalShows([](QWidget* modal) { static_cast<QDialog*>(modal)->reject(); });
    dialog.ShowOpen();
    EXPECT_EQ(dialog.FileName, "") << "cancelled";

    // A stored folder that was removed since: the dialog starts at its nearest existing ancestor.
    dialog.InitDir = dir.filePath("gone/deeper");
    WhenModalShows([&](QWidget* modal) {
        auto* fileDialog = qobject_cast<QFileDialog*>(modal);
        ASSERT_NE(fileDialog, nullptr);
        folder = fileDialog->directory().absolutePath();
        fileDialog->reject();
    });
    dialog.ShowOpen();
    EXPECT_EQ(folder, QDir(dir.path()).absolutePath());
}

// Runs handle on the next pop-up menu once it is up.
void WhenPopupShows(std::function<void(QMenu*)> handle)
{
    // Polls for the active pop-up the same way WhenModalShows polls for a modal dialog, but with
    // no watchdog.
    auto* timer = new QTimer;
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [timer, handle] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (menu == nullptr)
            return;
        timer->stop();
        timer->deleteLater();
        handle(menu);
        // A menu still open after handle is closed here, so that popupMenu returns and the test
        // does not block.
        if (menu->isVisible()) {
            ADD_FAILURE() << "the menu was left open";
            menu->close();
        }
    });
    timer->start();
}

TEST(RealPopupMenu, ReturnsAndTriggersTheChosenItemOrNothing)
{
    QMenu menu;
    QAction* first = menu.addAction("&First");
    menu.addSeparator();
    QAction* second = menu.addAction("&Second");
    int secondTriggered = 0;
    QObject::connect(second, &QAction::triggered, [&] { ++secondTriggered; });

    // S is the accelerator of "&Second", so the key press chooses it and triggers it once.
    WhenPopupShows([](QMenu* shown) { QTest::keyClick(shown, Qt::Key_S); });
    EXPECT_EQ(Platform::current().popupMenu(&menu, QPoint(50, 60)), second);
    EXPECT_EQ(secondTriggered, 1);

    // Escape dismisses the menu: popupMenu returns null and nothing is triggered.
    WhenPopupShows([](QMenu* shown) { QTest::keyClick(shown, Qt::Key_Escape); });
    EXPECT_EQ(Platform::current().popupMenu(&menu, QPoint(50, 60)), nullptr);
    EXPECT_EQ(secondTriggered, 1);
    (void)first;
}

// The progress window of work that can stop: a Cancel button, a close box that does the same,
// and a width that leaves room for its title. Work that must finish gets neither.
TEST(RealProgress, CancelButtonAndCloseBoxStopTheWorkAndTheTitleHasRoom)
{
    Platform& platform = Platform::current();
    // Returns the last visible progress dialog among the top-level widgets, or null once none is
    // visible.
    const auto dialog = [] {
        QProgressDialog* found = nullptr;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* p = qobject_cast<QProgressDialog*>(w); p && p->isVisible())
                found = p;
        return found;
    };
    const struct
    {
        const char* name;
        std::function<void(QProgressDialog*)> stop;
    } cases[] = {
        {"Cancel button",
         [](QProgressDialog* d) {
             QPushButton* cancel = d->findChild<QPushButton*>();
             ASSERT_NE(cancel, nullptr);
             EXPECT_EQ(cancel->text(), "Cancel");
             QTest::mouseClick(cancel, Qt::LeftButton);
         }},
        {"close box", [](QProgressDialog* d) { d->close(); }},
        {"Escape", [](QProgressDialog* d) { QTest::keyClick(d, Qt::Key_Escape); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // True means carry on. A final true asks for work that can stop, which brings a Cancel
        // button and a close box.
        ASSERT_TRUE(platform.showProgress(nullptr, "Opening a.xml...", 10, true));
        QProgressDialog* d = dialog();
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->windowTitle(), "Tarvo_XMLViewer");
        EXPECT_TRUE(d->windowFlags() & Qt::WindowCloseButtonHint);
        EXPECT_EQ(d->windowModality(), Qt::ApplicationModal);
        // Leaves room for the title: at least its text width plus 150 pixels.
        EXPECT_GE(d->width(), d->fontMetrics().horizontalAdvance(d->windowTitle()) + 150);
        c.stop(d);
        // Once stopped, the next update returns false, and keeps doing so until hideProgress.
        EXPECT_FALSE(platform.showProgress(nullptr, "Opening a.xml...", 20, true));
        platform.hideProgress();
        // hideProgress takes the dialog off the screen.
        EXPECT_EQ(dialog(), nullptr);
    }

    // Work that must finish: no button and no close hint, and closing the dialog anyway does not
    // stop the work, since the next update still returns true.
    ASSERT_TRUE(platform.showProgress(nullptr, "Rebuilding the tree...", 10, false));
    QProgressDialog* d = dialog();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->findChild<QPushButton*>(), nullptr);
    EXPECT_FALSE(d->windowFlags() & Qt::WindowCloseButtonHint);
    d->close();
    EXPECT_TRUE(platform.showProgress(nullptr, "Rebuilding the tree...", 20, false));
    platform.hideProgress();
}

TEST(RealPointer, HourglassOverrideIsBalanced)
{
    Platform& platform = Platform::current();
    ASSERT_EQ(QApplication::overrideCursor(), nullptr);
    // 11 pushes a Qt WaitCursor override. A second 11 does not stack another one, so a single 0
    // takes it away.
    platform.setMousePointer(11);
    ASSERT_NE(QApplication::overrideCursor(), nullptr);
    EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
    EXPECT_EQ(platform.mousePointer(), 11);
    platform.setMousePointer(11);
    platform.setMousePointer(0);
    EXPECT_EQ(QApplication::overrideCursor(), nullptr) << "two hourglasses, one restore";
    EXPECT_EQ(platform.mousePointer(), 0);

    // Someone else's override survives our extra resets.
    QApplication::setOverrideCursor(Qt::CrossCursor);
    // With no override of its own, the platform's 0 does nothing. The 11 and 0 that follow push
    // and pop only its own override, so the cross cursor set here stays.
    platform.setMousePointer(0);
    platform.setMousePointer(11);
    platform.setMousePointer(0);
    platform.setMousePointer(0);
    ASSERT_NE(QApplication::overrideCursor(), nullptr);
    EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::CrossCursor);
    QApplication::restoreOverrideCursor();
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

class MoveRecorder : public QWidget
{
public:
    // Global position of each move event the widget receives, in order.
    QList<QPoint> globals;

protected:
    void mouseMoveEvent(QMouseEvent* event) override
    {
        globals << event->globalPosition().toPoint();
    }
};

TEST(RealConfinement, ClampsMovesIntoTheRectangleUntilReleased)
{
    MoveRecorder widget;
    widget.setGeometry(0, 0, 600, 400);
    widget.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&widget));

    // Sends a synthetic move to a global point and returns what the widget actually saw, or
    // (-1,-1) if it saw nothing. This is how clamping shows up.
    const auto move = [&](QPoint global) {
        QMouseEvent event(QEvent::MouseMove, widget.mapFromGlobal(QPointF(global)), QPointF(global),
                          Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&widget, &event);
        return widget.globals.isEmpty() ? QPoint(-1, -1) : widget.globals.last();
    };

    // Left and top edges belong to the rectangle, right and bottom do not.
    const RECT rect{100, 50, 300, 250};
    QCursor::setPos(10, 10);
    ClipCursor(&rect);
    // Confining moves a pointer that is outside straight in: (10,10) clamps to the corner
    // (100,50).
    EXPECT_EQ(QCursor::pos(), QPoint(100, 50)) << "pulled in at once";
    EXPECT_EQ(move({150, 60}), QPoint(150, 60));
    EXPECT_EQ(move({500, 60}), QPoint(299, 60));
    EXPECT_EQ(move({10, 20}), QPoint(100, 50));
    EXPECT_EQ(move({300, 250}), QPoint(299, 249));
    // A clamped move also moves the real pointer, not just the event.
    EXPECT_EQ(QCursor::pos(), QPoint(299, 249)) << "the pointer itself was put back";
    EXPECT_EQ(move({100, 249}), QPoint(100, 249));
    EXPECT_EQ(move({-40, 900}), QPoint(100, 249));
    EXPECT_EQ(QCursor::pos(), QPoint(100, 249));

    // After the release, moves pass through unchanged, even outside the old rectangle.
    ClipCursor(nullptr);
    EXPECT_EQ(move({500, 300}), QPoint(500, 300));
    EXPECT_EQ(move({10, 20}), QPoint(10, 20));
}

} // namespace

// The window itself: its controls and menus at their fixed geometry, the wiring of every control event to
// its handler, and the window's own events (load, terminate, close, resize).
#include "frmXMLViewer.h"

#include "AccessibleNames.h"
#include "DropTextBox.h"
#include "Globals.h"
#include "ImageList.h"
#include "LayoutGeometry.h"
#include "LongWork.h"
#include "PathTools.h"
#include "Resources.h"
#include "Settings.h"
#include "SplitterBar.h"
#include "TextBoxKeys.h"
#include "TextBoxMenu.h"
#include "TreeControl.h"
#include "TreeImages.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFileInfo>
#include <QGroupBox>
#include <QKeySequence>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QPushButton>
#include <QShortcut>
#include <QTimer>

#include <new>

namespace {

using layout::kTwipsPerPixel;

// The controls' fixed geometry is kept in twips; the client area works in pixels.
QRect Twips(int left, int top, int width, int height)
{
    return QRect(left / kTwipsPerPixel, top / kTwipsPerPixel, width / kTwipsPerPixel,
                 height / kTwipsPerPixel);
}

// Runs a handler the way the toolkit calls it: whatever it raises is shown to the user and the
// program goes on. An exception must never leave a slot or a document event.
template<typename Handler>
void Guarded(QWidget* window, Handler&& handler)
{
    try {
        handler();
    } catch (const std::exception& error) {
        ReportError(window, error);
    } catch (...) {
        MsgBox(window, QStringLiteral("An unexpected error occurred."));
    }
}

// The same for a document event, except out of memory: that abandons the operation that raised
// the event (a load, an import), whose caller reports it once. A message box opened in the
// middle of a parse would only run out of memory again.
template<typename Handler>
void GuardedEvent(QWidget* window, Handler&& handler)
{
    try {
        handler();
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& error) {
        ReportError(window, error);
    } catch (...) {
        MsgBox(window, QStringLiteral("An unexpected error occurred."));
    }
}

QAction* MenuItem(QMenu* menu, const char* name, const QString& caption)
{
    QAction* action = menu->addAction(caption);
    action->setObjectName(QString::fromLatin1(name));
    return action;
}

// The desktop's keys for a standard command. Without a desktop theme Qt knows none for some
// (Save as, Quit): then the keys the common desktops use.
QList<QKeySequence> StandardKeys(QKeySequence::StandardKey command)
{
    QList<QKeySequence> keys = QKeySequence::keyBindings(command);
    if (keys.isEmpty() && command == QKeySequence::SaveAs)
        keys << QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_S);
    if (keys.isEmpty() && command == QKeySequence::Quit)
        keys << QKeySequence(Qt::CTRL | Qt::Key_Q);
    return keys;
}

QAction* MenuSeparator(QMenu* menu, const char* name)
{
    QAction* action = menu->addSeparator();
    action->setObjectName(QString::fromLatin1(name));
    return action;
}

} // namespace

void ReportError(QWidget* parent, const std::exception& error)
{
    // An allocation failure's what() names only its type ("std::bad_alloc").
    if (dynamic_cast<const std::bad_alloc*>(&error)) {
        MsgBox(parent, QString::fromUtf8(kNotEnoughMemory));
        return;
    }
    MsgBox(parent, QString::fromUtf8(error.what()));
}

frmXMLViewer::frmXMLViewer(QWidget* parent)
    : QMainWindow(parent)
{
    setObjectName(QStringLiteral("frmXMLViewer"));
    setWindowTitle(QStringLiteral("Tarvo XML Viewer"));
    setWindowIcon(Resources::AppIcon());
    setupControls();
    m_treeImages = ResolveTreeImages(TreeView1->Nodes());
    setupMenus();
    connectHandlers();
    // The window's initial client area; the menu bar comes on top of it.
    resize(767, 570 + menuBar()->sizeHint().height());
}

frmXMLViewer::~frmXMLViewer()
{
    // Closing the window below (in QWidget's destructor) moves the focus: by then this is no
    // frmXMLViewer any more, so its handler must not run.
    disconnect(qApp, &QApplication::focusChanged, this, nullptr);
    Form_Terminate();
    // The document must not call back into a half-destroyed window.
    if (mXML)
        mXML.SetListener(nullptr);
    delete CommonDialog1;
    delete ImageList1;
}

void frmXMLViewer::setupControls()
{
    client = new QWidget(this);
    client->setObjectName(QStringLiteral("client"));
    setCentralWidget(client);

    ImageList1 = new ImageList;
    for (const QString& name : {kImageNode, kImageNodeSelected, kImageText, kImageTextSelected})
        ImageList1->Add(name, Resources::TreeIcon(name));
    CommonDialog1 = new CommonDialog(this);

    TreeView1 = new TreeControl(client);
    TreeView1->setObjectName(QStringLiteral("TreeView1"));
    TreeView1->setGeometry(Twips(0, 360, 2775, 7815));
    TreeView1->SetImageList(ImageList1);

    txtText = new DropTextBox(client);
    txtText->setObjectName(QStringLiteral("txtText"));
    txtText->setGeometry(Twips(8040, 480, 2775, 8535));
    txtText->setFont(QFont(QStringLiteral("MS Sans Serif"), 12));
    // Undo and Redo in the boxes are the document's: one history, never two.
    const auto undo = [this] { Guarded(this, [this] { mnuUndo_Click(); }); };
    const auto redo = [this] { Guarded(this, [this] { mnuRedo_Click(); }); };
    TextBoxKeys::Apply(txtText, undo, redo);

    Splitter[0] = new SplitterBar(0, client);
    Splitter[0]->setObjectName(QStringLiteral("Splitter"));
    Splitter[0]->setGeometry(Twips(3000, 1920, 375, 3015));
    Splitter[0]->setCursor(Resources::SplitterCursor());

    fraProperties = new QGroupBox(QStringLiteral("Properties"), client);
    fraProperties->setObjectName(QStringLiteral("fraProperties"));
    fraProperties->setGeometry(Twips(3600, 600, 2655, 7335));

    lstName = new QListWidget(fraProperties);
    lstName->setObjectName(QStringLiteral("lstName"));
    lstName->setGeometry(Twips(120, 600, 2415, 2400));

    cmdRemove = new QPushButton(QStringLiteral("Remove"), fraProperties);
    cmdRemove->setObjectName(QStringLiteral("cmdRemove"));
    cmdRemove->setGeometry(Twips(1680, 6840, 855, 375));

    cmdAdd = new QPushButton(QStringLiteral("Add"), fraProperties);
    cmdAdd->setObjectName(QStringLiteral("cmdAdd"));
    cmdAdd->setGeometry(Twips(120, 6840, 855, 375));

    txtValue = new TextBox(fraProperties);
    txtValue->setObjectName(QStringLiteral("txtValue"));
    txtValue->setGeometry(Twips(120, 3480, 2415, 3285));
    TextBoxKeys::Apply(txtValue, undo, redo);

    Label1[1] = new QLabel(QStringLiteral("Value"), fraProperties);
    Label1[1]->setObjectName(QStringLiteral("Label1_1"));
    Label1[1]->setGeometry(Twips(120, 3240, 1935, 255));

    Label1[0] = new QLabel(QStringLiteral("Name"), fraProperties);
    Label1[0]->setObjectName(QStringLiteral("Label1_0"));
    Label1[0]->setGeometry(Twips(120, 360, 1935, 255));

    pctToolBar = new QWidget(client);
    pctToolBar->setObjectName(QStringLiteral("pctToolBar"));
    pctToolBar->setGeometry(Twips(120, 0, 10335, 15));

    // Tab order: tree, text, attribute list, Remove, Add, value; labels, the frame, the bar and
    // the strip take no focus.
    setTabOrder(TreeView1, txtText);
    setTabOrder(txtText, lstName);
    setTabOrder(lstName, cmdRemove);
    setTabOrder(cmdRemove, cmdAdd);
    setTabOrder(cmdAdd, txtValue);
    DescribeControls(*this);
}

void frmXMLViewer::setupMenus()
{
    mnufile = menuBar()->addMenu(QStringLiteral("&File"));
    mnufile->setObjectName(QStringLiteral("mnufile"));
    mnuNew = MenuItem(mnufile, "mnuNew", QStringLiteral("&New"));
    mnuOpen = MenuItem(mnufile, "mnuOpen", QStringLiteral("&Open"));
    mnusave = MenuItem(mnufile, "mnusave", QStringLiteral("&Save"));
    mnusaveas = MenuItem(mnufile, "mnusaveas", QStringLiteral("Save &as..."));
    mnusep = MenuSeparator(mnufile, "mnusep");
    mnuclose = MenuItem(mnufile, "mnuclose", QStringLiteral("&Close"));
    mnuexit = MenuItem(mnufile, "mnuexit", QStringLiteral("E&xit"));

    // The keys of Undo, Redo and the node commands work through the window's shortcuts
    // (connectHandlers): Undo and Redo anywhere in the window, the node commands while the tree
    // has the focus. The find commands' keys are their own, anywhere in the window.
    mnuEdit = menuBar()->addMenu(QStringLiteral("&Edit"));
    mnuEdit->setObjectName(QStringLiteral("mnuEdit"));
    mnuUndo = MenuItem(mnuEdit, "mnuUndo", QStringLiteral("&Undo"));
    mnuRedo = MenuItem(mnuEdit, "mnuRedo", QStringLiteral("&Redo"));
    mnusep3 = MenuSeparator(mnuEdit, "mnusep3");
    mnuEditCut = MenuItem(mnuEdit, "mnuEditCut", QStringLiteral("Cu&t Node"));
    mnuEditCopy = MenuItem(mnuEdit, "mnuEditCopy", QStringLiteral("&Copy Node"));
    mnuEditPaste = MenuItem(mnuEdit, "mnuEditPaste", QStringLiteral("&Paste Node"));
    for (const auto& [action, keys] :
         {std::pair{mnuUndo, QList<QKeySequence>{QKeySequence(Qt::CTRL | Qt::Key_Z)}},
          std::pair{mnuRedo, QList<QKeySequence>{QKeySequence(Qt::CTRL | Qt::Key_Y),
                                                 QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z)}},
          std::pair{mnuEditCut, QList<QKeySequence>{QKeySequence(Qt::CTRL | Qt::Key_X)}},
          std::pair{mnuEditCopy, QList<QKeySequence>{QKeySequence(Qt::CTRL | Qt::Key_C)}},
          std::pair{mnuEditPaste, QList<QKeySequence>{QKeySequence(Qt::CTRL | Qt::Key_V)}}}) {
        // Shown beside the caption only: the menu is their one widget.
        action->setShortcuts(keys);
        action->setShortcutContext(Qt::WidgetShortcut);
    }
    mnusep4 = MenuSeparator(mnuEdit, "mnusep4");
    mnuFind = MenuItem(mnuEdit, "mnuFind", QStringLiteral("&Find..."));
    mnuFindNext = MenuItem(mnuEdit, "mnuFindNext", QStringLiteral("Find &Next"));
    mnuFindPrevious = MenuItem(mnuEdit, "mnuFindPrevious", QStringLiteral("Find Pre&vious"));
    mnuReplace = MenuItem(mnuEdit, "mnuReplace", QStringLiteral("R&eplace..."));
    mnuFind->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_F));
    mnuFindNext->setShortcut(QKeySequence(Qt::Key_F3));
    mnuFindPrevious->setShortcut(QKeySequence(Qt::SHIFT | Qt::Key_F3));
    mnuReplace->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_H));

    mnuHelp = menuBar()->addMenu(QStringLiteral("&Help"));
    mnuHelp->setObjectName(QStringLiteral("mnuHelp"));
    mnuAbout = MenuItem(mnuHelp, "mnuAbout", QStringLiteral("&About"));

    // Never on the menu bar: only shown as the tree's context menu.
    mnuNodeActions = new QMenu(QStringLiteral("NodeActions"), this);
    mnuNodeActions->setObjectName(QStringLiteral("mnuNodeActions"));
    mnuDeleteNode = MenuItem(mnuNodeActions, "mnuDeleteNode", QStringLiteral("&Delete Node"));
    mnuDeleteNode->setVisible(false);
    mnuRefreshTree = MenuItem(mnuNodeActions, "mnuRefreshTree", QStringLiteral("&Refresh Tree"));
    mnusep2 = MenuSeparator(mnuNodeActions, "mnusep2");
    mnuCut = MenuItem(mnuNodeActions, "mnuCut", QStringLiteral("Cu&t Node"));
    mnuCopyNode = MenuItem(mnuNodeActions, "mnuCopyNode", QStringLiteral("&Copy Node"));
    mnuPasteNode = MenuItem(mnuNodeActions, "mnuPasteNode", QStringLiteral("&Paste Node"));

    // The desktop's own keys, shown beside the captions.
    mnuNew->setShortcuts(StandardKeys(QKeySequence::New));
    mnuOpen->setShortcuts(StandardKeys(QKeySequence::Open));
    mnusave->setShortcuts(StandardKeys(QKeySequence::Save));
    mnusaveas->setShortcuts(StandardKeys(QKeySequence::SaveAs));
    mnuclose->setShortcuts(StandardKeys(QKeySequence::Close));
    mnuexit->setShortcuts(StandardKeys(QKeySequence::Quit));
    mnuRefreshTree->setShortcut(QKeySequence(Qt::Key_F5));
    // The context menu is only ever a pop-up; its key works through the window.
    addAction(mnuRefreshTree);
}

void frmXMLViewer::connectHandlers()
{
    // Each handler runs guarded, so that nothing raised in one can end the program.
    auto on = [this](auto handler) {
        return [this, handler](auto&&... args) {
            Guarded(this, [&] { (this->*handler)(std::forward<decltype(args)>(args)...); });
        };
    };

    // One place follows the selection, whatever changed it (click, press-drag, keyboard,
    // program).
    connect(TreeView1, &TreeControl::SelectionChanged, this, [this] {
        if (!m_holdingPanels)
            Guarded(this, [this] { TreeView1_Click(); });
    });
    connect(TreeView1, &TreeControl::MouseUp, this, on(&frmXMLViewer::TreeView1_MouseUp));
    connect(TreeView1, &TreeControl::MenuKey, this, on(&frmXMLViewer::TreeView1_MenuKey));
    connect(TreeView1, &TreeControl::GotFocus, this, on(&frmXMLViewer::TreeView1_GotFocus));
    connect(TreeView1, &TreeControl::LostFocus, this, on(&frmXMLViewer::TreeView1_LostFocus));
    // The label-edit handlers refuse and report their own failures, and the tree refuses the
    // edit if anything still escapes them.
    connect(TreeView1, &TreeControl::BeforeLabelEdit, this,
            &frmXMLViewer::TreeView1_BeforeLabelEdit);
    connect(TreeView1, &TreeControl::AfterLabelEdit, this, &frmXMLViewer::TreeView1_AfterLabelEdit);
    connect(TreeView1, &TreeControl::OLEDragDrop, this, on(&frmXMLViewer::TreeView1_OLEDragDrop));

    connect(txtText, &TextBox::contentsChange, this, &frmXMLViewer::txtText_ContentsChange);
    connect(txtText, &TextBox::textChanged, this, on(&frmXMLViewer::txtText_Change));
    connect(txtText, &DropTextBox::OLEDragDrop, this, on(&frmXMLViewer::txtText_OLEDragDrop));
    connect(txtValue, &TextBox::textChanged, this, on(&frmXMLViewer::txtValue_Change));
    // The list's Click follows what it highlights, whether the user or the program changed it;
    // the current row alone (where tabbing into the list puts it) is not a choice.
    connect(lstName, &QListWidget::itemSelectionChanged, this,
            [this] { Guarded(this, [this] { lstName_Click(); }); });
    connect(cmdAdd, &QPushButton::clicked, this,
            [this] { Guarded(this, [this] { cmdAdd_Click(); }); });
    connect(cmdRemove, &QPushButton::clicked, this,
            [this] { Guarded(this, [this] { cmdRemove_Click(); }); });

    connect(Splitter[0], &SplitterBar::MouseDown, this, on(&frmXMLViewer::Splitter_MouseDown));
    connect(Splitter[0], &SplitterBar::MouseMove, this, on(&frmXMLViewer::Splitter_MouseMove));
    connect(Splitter[0], &SplitterBar::MouseUp, this, on(&frmXMLViewer::Splitter_MouseUp));

    const std::pair<QAction*, void (frmXMLViewer::*)()> menuHandlers[] = {
        {mnuNew, &frmXMLViewer::mnuNew_Click},
        {mnuOpen, &frmXMLViewer::mnuOpen_Click},
        {mnusave, &frmXMLViewer::mnusave_Click},
        {mnusaveas, &frmXMLViewer::mnusaveas_Click},
        {mnuclose, &frmXMLViewer::mnuclose_Click},
        {mnuexit, &frmXMLViewer::mnuexit_Click},
        {mnuAbout, &frmXMLViewer::mnuAbout_Click},
        {mnuFind, &frmXMLViewer::mnuFind_Click},
        {mnuFindNext, &frmXMLViewer::mnuFindNext_Click},
        {mnuFindPrevious, &frmXMLViewer::mnuFindPrevious_Click},
        {mnuReplace, &frmXMLViewer::mnuReplace_Click},
        {mnuDeleteNode, &frmXMLViewer::mnuDeleteNode_Click},
        {mnuRefreshTree, &frmXMLViewer::mnuRefreshTree_Click},
        {mnuCut, &frmXMLViewer::mnuCut_Click},
        {mnuCopyNode, &frmXMLViewer::mnuCopyNode_Click},
        {mnuPasteNode, &frmXMLViewer::mnuPasteNode_Click},
    };
    for (const auto& [action, handler] : menuHandlers)
        connect(action, &QAction::triggered, this,
                [this, handler = handler] { Guarded(this, [&] { (this->*handler)(); }); });

    const std::pair<QAction*, void (frmXMLViewer::*)()> editHandlers[] = {
        {mnuUndo, &frmXMLViewer::mnuUndo_Click},
        {mnuRedo, &frmXMLViewer::mnuRedo_Click},
        {mnuEditCut, &frmXMLViewer::mnuEditCut_Click},
        {mnuEditCopy, &frmXMLViewer::mnuEditCopy_Click},
        {mnuEditPaste, &frmXMLViewer::mnuEditPaste_Click},
    };
    for (const auto& [action, handler] : editHandlers) {
        const auto run = [this, handler = handler] { Guarded(this, [&] { (this->*handler)(); }); };
        connect(action, &QAction::triggered, this, run);
        // Undo and Redo reach the document from anywhere in the window, the text boxes
        // included (TextBoxKeys leaves them their keys); the node commands only from the tree,
        // as the boxes keep their own cut, copy and paste.
        const bool wholeWindow = action == mnuUndo || action == mnuRedo;
        for (const QKeySequence& key : action->shortcuts()) {
            auto* shortcut = new QShortcut(key, wholeWindow ? static_cast<QWidget*>(this)
                                                            : static_cast<QWidget*>(TreeView1));
            shortcut->setContext(wholeWindow ? Qt::WindowShortcut : Qt::WidgetShortcut);
            connect(shortcut, &QShortcut::activated, this, run);
        }
    }
    connect(mnuEdit, &QMenu::aboutToShow, this,
            [this] { Guarded(this, [this] { UpdateEditMenu(); }); });
    const auto updateEditMenu = [this] { Guarded(this, [this] { UpdateEditMenu(); }); };
    TextBoxMenu::Apply(txtText, mnuUndo, mnuRedo, updateEditMenu);
    TextBoxMenu::Apply(txtValue, mnuUndo, mnuRedo, updateEditMenu);

    // Keystrokes join one undo step until the user pauses or moves to another box.
    m_typingPause = new QTimer(this);
    m_typingPause->setSingleShot(true);
    m_typingPause->setInterval(1000);
    connect(m_typingPause, &QTimer::timeout, this,
            [this] { Guarded(this, [this] { EndTyping(); }); });
    connect(txtText, &TextBox::textChanged, m_typingPause, qOverload<>(&QTimer::start));
    connect(txtValue, &TextBox::textChanged, m_typingPause, qOverload<>(&QTimer::start));
    connect(qApp, &QApplication::focusChanged, this,
            [this] { Guarded(this, [this] { EndTyping(); }); });
}

void frmXMLViewer::Form_Load(const QString& commandLine)
{
    PlaceSplitter();
    Guarded(this, [&] {
        if (!commandLine.isEmpty()) {
            if (!gPathTools)
                throw std::runtime_error("The path tools are not available.");
            const std::string path = gPathTools->PathFromCommandLine(commandLine.toStdString());
            // The folder stored at the end must not depend on where the program was started.
            OpenFile(QFileInfo(QString::fromStdString(path)).absoluteFilePath());
        } else {
            NewDocument();
            OfferRecoveryAtStart();
        }
    });
}

void frmXMLViewer::Form_Terminate()
{
    if (m_terminated)
        return;
    m_terminated = true;
    SaveSettings();
}

void frmXMLViewer::closeEvent(QCloseEvent* event)
{
    if (LongWork::running()) {
        LongWork::closeWhenDone(this);
        event->ignore();
        return;
    }
    bool close = true;
    // At the session's end nobody answers: the unsaved changes stay in the journal.
    if (!m_exitConfirmed && !m_sessionEnding)
        Guarded(this, [&] { close = QuerySaveChanges(); });
    if (close && !m_sessionEnding)
        Guarded(this, [this] { DiscardJournal(); });
    if (close)
        event->accept();
    else
        event->ignore();
}

void frmXMLViewer::resizeEvent(QResizeEvent* event)
{
    QMainWindow::resizeEvent(event);
    Guarded(this, [this] { Form_Resize(); });
}

void frmXMLViewer::changeEvent(QEvent* event)
{
    QMainWindow::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange)
        Guarded(this, [this] { Form_Resize(); });
}

int frmXMLViewer::ScaleWidth() const
{
    return client->width();
}

int frmXMLViewer::ScaleHeight() const
{
    return client->height();
}

int frmXMLViewer::WindowState() const
{
    if (isMinimized())
        return 1;
    if (isMaximized())
        return 2;
    return 0;
}

// The document's events, delivered synchronously from inside the document's operations: a
// failure here must not unwind through the document, except out of memory (GuardedEvent).
void frmXMLViewer::NodeAdded(const std::string& Relative, int Relationship, XMLKey NewKey,
                             const std::string& Name)
{
    GuardedEvent(this, [&] { mXML_NodeAdded(Relative, Relationship, NewKey, Name); });
}

void frmXMLViewer::TextAdded(const std::string& Relative, int Relationship, XMLKey NewKey,
                             const std::string& Name)
{
    GuardedEvent(this, [&] { mXML_TextAdded(Relative, Relationship, NewKey, Name); });
}

void frmXMLViewer::ItemLoaded(const XMLWalkItem& Item)
{
    GuardedEvent(this, [&] { mXML_ItemLoaded(Item); });
}

void frmXMLViewer::NodeRemoved(XMLKey Key)
{
    GuardedEvent(this, [&] { mXML_NodeRemoved(Key); });
}

void frmXMLViewer::TextChanged(XMLKey Key)
{
    GuardedEvent(this, [&] { mXML_TextChanged(Key); });
}

void frmXMLViewer::TextRemoved(XMLKey Key)
{
    GuardedEvent(this, [&] { mXML_TextRemoved(Key); });
}

void frmXMLViewer::NodeRenamed(XMLKey Key, const std::string& Name)
{
    GuardedEvent(this, [&] { mXML_NodeRenamed(Key, Name); });
}

bool frmXMLViewer::NodeRestored(const std::string& Relative, int Relationship, XMLKey Key,
                                const std::string& Name)
{
    bool restored = false;
    GuardedEvent(this, [&] { restored = mXML_NodeRestored(Relative, Relationship, Key, Name); });
    return restored;
}

void frmXMLViewer::NodeReleased(XMLKey Key)
{
    GuardedEvent(this, [&] { mXML_NodeReleased(Key); });
}

void frmXMLViewer::Error(const std::string& MsgText)
{
    GuardedEvent(this, [&] { mXML_Error(MsgText); });
}

#pragma once

// The main window. Its handlers are named control_Event after the control and the event that
// runs them; they are public so tests can drive them as the toolkit would.
//
// One file per concern:
//   frmXMLViewer.cpp     controls, menus, wiring, load / terminate / close
//   DocumentCommands.cpp New, Open, Save, Save as, Close, Exit, About, the window title
//   TreeMirror.cpp       BuildTree and the document's event handlers
//   Selection.cpp        the selection handler, focus colours, label editing
//   PropertyPanel.cpp    the attribute list and value box
//   TextPanel.cpp        the text box and files dropped on it
//   NodeCommands.cpp     the tree's context menu and the node clipboard
//   EditCommands.cpp     the Edit menu: undo, redo, and the node clipboard for the selection
//   FindReplace.cpp      the Edit menu's Find and Replace: showing a match, replacing
//                        (the dialog itself: FindDialog.h)
//   Layout.cpp           the layout pass and the splitter drag
//   AccessibleNames.cpp  what assistive technology is told about each control
//   Recovery.cpp         the journal of unsaved edits, restoring it, the session's end

#include "Platform.h"
#include "RecoveryJournal.h"
#include "XMLDocument.h"
#include "XMLSearch.h"

#include <QMainWindow>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

class DropTextBox;
class FindDialog;
class ImageList;
class QGroupBox;
class QLabel;
class QListWidget;
class QMenu;
class QMimeData;
class TextBox;
class QPushButton;
class QShortcut;
class QTimer;
class SplitterBar;
class TreeControl;
class TreeNodes;
class LongWork;

// The tree's numbers for the element and text pictures, looked up once.
struct TreeImageIds
{
    std::uint8_t node = 0, nodeSelected = 0, text = 0, textSelected = 0;
};
TreeImageIds ResolveTreeImages(TreeNodes& nodes);

class frmXMLViewer : public QMainWindow, private XMLDocumentEvents
{
    Q_OBJECT
public:
    explicit frmXMLViewer(QWidget* parent = nullptr);
    ~frmXMLViewer() override;

    // --- Start-up and shutdown ------------------------------------------------------------
    // Runs before the window is first shown; commandLine is everything after the program name.
    void Form_Load(const QString& commandLine);
    // Runs once when the window is finally released: stores the last folder.
    void Form_Terminate();

    // --- Document commands and title ------------------------------------------------------
    bool QuerySaveChanges();
    void ClearDocument();
    void NewDocument();
    void OpenFile(const QString& PathAndName);
    void mnuNew_Click();
    void mnuOpen_Click();
    void mnusave_Click();
    void mnusaveas_Click();
    void mnuclose_Click();
    void mnuexit_Click();
    void mnuAbout_Click();
    // Files dropped onto the tree: the first local file is opened, after the unsaved-changes
    // question (the text panel imports instead).
    void TreeView1_OLEDragDrop(const QMimeData* Data);

    // --- Tree mirror ----------------------------------------------------------------------
    void BuildTree();
    void AddChildNodes(XMLDocument& node);
    void mnuRefreshTree_Click();
    void mXML_NodeAdded(const std::string& Relative, int Relationship, XMLKey NewKey,
                        const std::string& Name);
    void mXML_TextAdded(const std::string& Relative, int Relationship, XMLKey NewKey,
                        const std::string& Name);
    void mXML_ItemLoaded(const XMLWalkItem& Item);
    void mXML_NodeRemoved(XMLKey Key);
    void mXML_TextChanged(XMLKey Key);
    void mXML_TextRemoved(XMLKey Key);
    void mXML_NodeRenamed(XMLKey Key, const std::string& Name);
    bool mXML_NodeRestored(const std::string& Relative, int Relationship, XMLKey Key,
                           const std::string& Name);
    void mXML_NodeReleased(XMLKey Key);
    void mXML_Error(const std::string& MsgText);

    // --- Selection and label editing ------------------------------------------------------
    void TreeView1_Click();
    void TreeView1_GotFocus();
    void TreeView1_LostFocus();
    void TreeView1_BeforeLabelEdit(bool& Cancel);
    void TreeView1_AfterLabelEdit(bool& Cancel, QString& NewString);
    // Empties and hides both panels: with no node selected in the tree they show nothing.
    void ClearPanels();

    // --- Property panel -------------------------------------------------------------------
    void ShowProperties();
    void lstName_Click();
    void txtValue_Change();
    void cmdAdd_Click();
    void cmdRemove_Click();

    // --- Text panel and drop --------------------------------------------------------------
    void txtText_Change();
    // Each edit of the text box as it reports it, before txtText_Change.
    void txtText_ContentsChange(int Position, int Removed, int Added);
    void txtText_OLEDragDrop(const QMimeData* Data);

    // --- Node clipboard and context menu --------------------------------------------------
    void TreeView1_MouseUp(int Button, int Shift, int x, int y);
    void TreeView1_MenuKey(const QPoint& globalPos);
    // The context menu for the selected node at globalPos, through the platform.
    void ShowNodeMenu(const QPoint& globalPos);
    void mnuCopyNode_Click();
    void mnuCut_Click();
    void mnuPasteNode_Click();
    void mnuDeleteNode_Click();

    // --- Edit menu --------------------------------------------------------------------------
    void mnuUndo_Click();
    void mnuRedo_Click();
    void mnuEditCut_Click();
    void mnuEditCopy_Click();
    void mnuEditPaste_Click();
    // The captions and states of the Edit menu's commands, from the document and the selection.
    void UpdateEditMenu();
    // Keystrokes typed from here on start a new undo step.
    void EndTyping();

    // --- Recovery ---------------------------------------------------------------------------
    // Writes the journal's pending entries to disk (the timer does it every second).
    void FlushJournal();
    // The edits so far were saved or thrown away: the journal goes. Not while the session ends.
    void DiscardJournal();
    // The document as loaded, saved or made new now: the next edit begins a journal from it.
    void JournalFromHere();
    // Offers to restore the unsaved changes left for the file just opened.
    void OfferRecovery(const QString& PathAndName);
    // At start with no file named: offers the journals left for any document.
    void OfferRecoveryAtStart();
    // SIGTERM or the session's end: the journal is synced and the window closes without a
    // question nobody could answer; the unsaved changes stay in the journal.
    void EndSession();
    // The journal's file, "" while no edit is journalled.
    std::string JournalPath() const;
    // --- Find and replace (FindReplace.cpp) -----------------------------------------------
    void mnuFind_Click();
    void mnuFindNext_Click();
    void mnuFindPrevious_Click();
    void mnuReplace_Click();
    // The Find and Replace dialog, made the first time it is asked for.
    FindDialog* FindReplace();
    // Selects and reveals the match's node and highlights the match in its panel.
    void ShowMatch(const XMLMatch& match);
    // After search replaced one match with with: journalled, the tree's label and the panels
    // follow.
    void ShowReplaced(const XMLSearch& search, const XMLMatch& match, const std::string& with);
    // After a Replace All of search with with (ended, or stopped): the same.
    void ShowReplacedAll(const XMLSearch& search, const std::string& with, bool stopped);

    // --- Layout and splitter --------------------------------------------------------------
    void PlaceSplitter(); // the initial placement, first statement of Form_Load
    void Form_Resize();
    void Splitter_MouseDown(int Index, int Button, int Shift, float x, float y);
    void Splitter_MouseMove(int Index, int Button, int Shift, float x, float y);
    void Splitter_MouseUp(int Index, int Button, int Shift, float x, float y);
    QPoint ClientPointToScreen(int x, int y) const;

    // --- Controls (owned through Qt parents) ------------------------------------------------
    TreeControl* TreeView1 = nullptr;
    DropTextBox* txtText = nullptr;
    std::array<SplitterBar*, 1> Splitter{};
    QGroupBox* fraProperties = nullptr;
    QListWidget* lstName = nullptr;
    QPushButton* cmdRemove = nullptr;
    QPushButton* cmdAdd = nullptr;
    TextBox* txtValue = nullptr;
    std::array<QLabel*, 2> Label1{};
    QWidget* pctToolBar = nullptr;
    FindDialog* frmFind = nullptr;         // Through its Qt parent, once made.
    ImageList* ImageList1 = nullptr;       // Owned.
    CommonDialog* CommonDialog1 = nullptr; // Owned.
    // The client area: the widget all positioned controls live in.
    QWidget* client = nullptr;

    // --- Menus ----------------------------------------------------------------------------
    QMenu* mnufile = nullptr;
    QAction* mnuNew = nullptr;
    QAction* mnuOpen = nullptr;
    QAction* mnusave = nullptr;
    QAction* mnusaveas = nullptr;
    QAction* mnusep = nullptr;
    QAction* mnuclose = nullptr;
    QAction* mnuexit = nullptr;
    QMenu* mnuEdit = nullptr;
    QAction* mnuUndo = nullptr;
    QAction* mnuRedo = nullptr;
    QAction* mnusep3 = nullptr;
    QAction* mnuEditCut = nullptr;
    QAction* mnuEditCopy = nullptr;
    QAction* mnuEditPaste = nullptr;
    QAction* mnusep4 = nullptr;
    QAction* mnuFind = nullptr;
    QAction* mnuFindNext = nullptr;
    QAction* mnuFindPrevious = nullptr;
    QAction* mnuReplace = nullptr;
    QMenu* mnuHelp = nullptr;
    QAction* mnuAbout = nullptr;
    QMenu* mnuNodeActions = nullptr;
    QAction* mnuDeleteNode = nullptr;
    QAction* mnuRefreshTree = nullptr;
    QAction* mnusep2 = nullptr;
    QAction* mnuCut = nullptr;
    QAction* mnuCopyNode = nullptr;
    QAction* mnuPasteNode = nullptr;

    // --- State ----------------------------------------------------------------------------
    XMLDocument mXML;
    XMLDocument mCurrentNode;
    bool mDirty = false;
    bool mUpdating = false;
    bool mBuilding = false;
    bool mSplitterDragging = false;
    bool m_holdingPanels = false; // the panels wait for the selection to settle
    RECT mSplitterClip{};

    // Client size in pixels, and the outer size in twips.
    int ScaleWidth() const;
    int ScaleHeight() const;
    int WindowState() const; // 0 normal, 1 minimised, 2 maximised

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    // XMLDocumentEvents: forwarded to the mXML_ handlers.
    void NodeAdded(const std::string& Relative, int Relationship, XMLKey NewKey,
                   const std::string& Name) override;
    void TextAdded(const std::string& Relative, int Relationship, XMLKey NewKey,
                   const std::string& Name) override;
    void NodeRemoved(XMLKey Key) override;
    void TextChanged(XMLKey Key) override;
    void TextRemoved(XMLKey Key) override;
    void NodeRenamed(XMLKey Key, const std::string& Name) override;
    bool NodeRestored(const std::string& Relative, int Relationship, XMLKey Key,
                      const std::string& Name) override;
    void NodeReleased(XMLKey Key) override;
    bool TakesLoadedItems() const override { return true; }
    void ItemLoaded(const XMLWalkItem& Item) override;
    void Error(const std::string& MsgText) override;

    void setupControls();
    void setupMenus();
    void connectHandlers();
    // Undoes or redoes a step, then shows what it changed.
    void UndoOrRedo(bool undo);
    void ShowStep(const XMLStep& step);

    // Recovery: hands the journal (made at the first edit) to record; nothing when journalling
    // is off. edit: a change (not an undo or redo) that empties the redo list.
    void Journal(const std::function<void(RecoveryJournal&)>& record, bool edit = true);
    void JournalText(XMLKey key, const std::u16string& before, const std::u16string& after);
    void JournalUndoOrRedo(bool undo, bool atSavedStateBefore);
    // A step the journal cannot follow (an undo past its start): rather than restore something
    // else, this document's edits have no second copy until the next save, open or new.
    void StopJournal();
    bool RestoreJournal(const RecoveryFile& file, bool fileIsOpen);

    std::unique_ptr<RecoveryJournal> m_journal;
    QTimer* m_journalFlush = nullptr;
    bool m_journalOff = false;           // this document's edits are not journalled
    bool m_historyBeforeJournal = false; // undo can reach steps from before the journal began
    int m_journalUndos = 0;              // undos journalled since the last edit: what redo can take
    bool m_sessionEnding = false;
    bool m_restoring = false;
    // What the text box's edits since txtText_Change last took them changed, in UTF-16 units
    // of its text: one range covering them all, for the journal. None reported after the box
    // was given a whole new text; not known when one did not fit its text.
    struct BoxChange
    {
        bool reported = false;
        bool known = false;
        qsizetype position = 0;
        qsizetype removed = 0;
        qsizetype added = 0;
    } m_boxChange;
    qsizetype m_boxLength = 0; // the box's text length, followed through its reported edits

    TreeImageIds m_treeImages;
    // A rebuild in progress: where it reports, and the node count it is heading for.
    struct BuildProgress
    {
        LongWork* work = nullptr;
        std::uint64_t expected = 0;
        std::uint64_t next = 0; // the count at which it reports again
    } m_buildProgress;
    // A pause in typing ends the undo step the keystrokes joined.
    QTimer* m_typingPause = nullptr;
    bool m_exitConfirmed = false; // Exit already asked QuerySaveChanges
    bool m_terminated = false;
};

// What ReportError shows when a command ran out of memory.
inline constexpr const char* kNotEnoughMemory
    = "There is not enough memory to complete this command.";

// Shows the description of a failure the way trapping handlers do: OK only, default title.
void ReportError(QWidget* parent, const std::exception& error);

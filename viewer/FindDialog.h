#pragma once

// The Find and Replace dialog: small, non-modal, open while the user works in the window. It
// searches the document's records (XMLSearch) in slices from the event loop, so the window keeps
// repainting on a large document; long work shows its progress and can be stopped (Esc, Stop).
// The window shows each match (frmXMLViewer::ShowMatch).

#include "XMLSearch.h"

#include <QDialog>
#include <QElapsedTimer>
#include <QTimer>

#include <memory>
#include <optional>

class QCheckBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class frmXMLViewer;

class FindDialog : public QDialog
{
    Q_OBJECT
public:
    explicit FindDialog(frmXMLViewer* window);
    ~FindDialog() override;

    // Shows and raises the dialog, the text to find (or to replace with) selected.
    void ShowFor(bool replace);
    // Find Next (forward) and Find Previous, from the match shown.
    void FindNext(bool forward);
    void Count();
    void ReplaceOne();
    void ReplaceAll();
    // Stops the work in progress.
    void Stop();
    bool Busy() const { return m_job != Job::None; }
    // The match shown, if any.
    const std::optional<XMLMatch>& Current() const { return m_current; }

    QLineEdit* txtFind = nullptr;
    QLineEdit* txtReplace = nullptr;
    QCheckBox* chkElementNames = nullptr;
    QCheckBox* chkAttributeNames = nullptr;
    QCheckBox* chkAttributeValues = nullptr;
    QCheckBox* chkTexts = nullptr;
    QCheckBox* chkMatchCase = nullptr;
    QCheckBox* chkWholeWord = nullptr;
    QCheckBox* chkRegularExpression = nullptr;
    QCheckBox* chkWrapAround = nullptr;
    QPushButton* cmdFindNext = nullptr;
    QPushButton* cmdFindPrevious = nullptr;
    QPushButton* cmdCount = nullptr;
    QPushButton* cmdReplace = nullptr;
    QPushButton* cmdReplaceAll = nullptr;
    QPushButton* cmdStop = nullptr;
    QPushButton* cmdClose = nullptr;
    QLabel* lblStatus = nullptr;
    QProgressBar* prgWork = nullptr;
    // A slice of work between two turns of the event loop (well under the 100 ms a window may
    // stay unpainted), and how long work runs before it shows its progress.
    qint64 SliceMilliseconds = 40;
    qint64 ShowProgressAfter = 500;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    // While a Replace All runs, the window repaints but takes no input: its undo step is open.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    enum class Job { None, Find, Count, Replace };
    // A search for what the dialog holds now; nothing (the reason shown) when it cannot be made.
    bool prepare();
    void startJob(Job job);
    void slice();
    void finishJob();
    // A Replace All ended (stopped: by Stop, Esc or a fault): the window shows the result.
    void endReplaceAll(bool stopped);
    void setStatus(const QString& text);
    void optionsChanged();

    frmXMLViewer* m_window;
    std::unique_ptr<XMLSearch> m_search;
    XMLDocument m_document; // the document m_search reads
    QString m_pattern;
    XMLSearchOptions m_options;
    std::optional<XMLMatch> m_current;
    std::string m_with; // what the Replace All in progress replaces with
    Job m_job = Job::None;
    bool m_countAfterFind = false;
    QTimer m_timer;
    QElapsedTimer m_elapsed;
};

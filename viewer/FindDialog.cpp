/*
 * A modeless Find and Replace dialog over the main window's document. prepare turns the pattern
 * and check boxes into an XMLSearch and keeps it while the document and pattern stay the same, and
 * optionsChanged drops it whenever the pattern or a scope or option box changes. Find, Count and
 * Replace All run as jobs in time slices: slice feeds the search a fixed number of bytes at a time
 * until its time is up, then re-arms a zero-delay timer so the event loop keeps running between
 * slices. A found match is shown in the window and then counted, to report "n of m". While Replace
 * All runs, an application-wide event filter lets input reach only the dialog, and Stop, Escape,
 * Close and hiding all end the current job.
 */
#include "FindDialog.h"

#include "EditingSupport.h"
#include "frmXMLViewer.h"

#include <QApplication>
#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QVBoxLayout>

namespace {

// Read between two looks at the clock.
constexpr std::size_t kSliceBytes = std::size_t(1) << 16;

// English grouping gives 1234567 as "1,234,567", whatever the user's locale.
QString Number(std::uint64_t n)
{
    return QLocale(QLocale::English).toString(static_cast<qulonglong>(n));
}

// The box is owned by parent and carries an object name so it can be found by name.
QCheckBox* Check(QWidget* parent, const char* name, const QString& caption, bool on)
{
    auto* box = new QCheckBox(caption, parent);
    box->setObjectName(QString::fromLatin1(name));
    box->setChecked(on);
    return box;
}

// Push buttons in a QDialog default to auto-default, so a focused button would take Enter. Turning
// that off keeps Enter on Find Next, the one default button.
QPushButton* Button(QWidget* parent, const char* name, const QString& caption)
{
    auto* button = new QPushButton(caption, parent);
    button->setObjectName(QString::fromLatin1(name));
    button->setAutoDefault(false);
    return button;
}

} // namespace

FindDialog::FindDialog(frmXMLViewer* window)
    : QDialog(window)
    , m_window(window)
{
    setObjectName(QStringLiteral("frmFind"));
    setWindowTitle(QStringLiteral("Find and Replace"));
    // Modeless, so the user can go on editing in the main window between searches.
    setModal(false);

    txtFind = new QLineEdit(this);
    txtFind->setObjectName(QStringLiteral("txtFind"));
    txtReplace = new QLineEdit(this);
    txtReplace->setObjectName(QStringLiteral("txtReplace"));
    auto* findLabel = new QLabel(QStringLiteral("Fi&nd what:"), this);
    findLabel->setBuddy(txtFind);
    auto* replaceLabel = new QLabel(QStringLiteral("Re&place with:"), this);
    replaceLabel->setBuddy(txtReplace);

    auto* scope = new QGroupBox(QStringLiteral("Look in"), this);
    chkElementNames = Check(scope, "chkElementNames", QStringLiteral("&Element names"), true);
    chkAttributeNames = Check(scope, "chkAttributeNames", QStringLiteral("A&ttribute names"), true);
    chkAttributeValues = Check(scope, "chkAttributeValues", QStringLiteral("Attribute &values"),
                               true);
    chkTexts = Check(scope, "chkTexts", QStringLiteral("Te&xts"), true);
    auto* scopeLayout = new QVBoxLayout(scope);
    for (QCheckBox* box : {chkElementNames, chkAttributeNames, chkAttributeValues, chkTexts})
        scopeLayout->addWidget(box);

    auto* options = new QGroupBox(QStringLiteral("Options"), this);
    chkMatchCase = Check(options, "chkMatchCase", QStringLiteral("Match &case"), false);
    chkWholeWord = Check(options, "chkWholeWord", QStringLiteral("Whole &word"), false);
    chkRegularExpression = Check(options, "chkRegularExpression",
                                 QStringLiteral("Re&gular expression"), false);
    chkWrapAround = Check(options, "chkWrapAround", QStringLiteral("Wrap ar&ound"), true);
    auto* optionsLayout = new QVBoxLayout(options);
    for (QCheckBox* box : {chkMatchCase, chkWholeWord, chkRegularExpression, chkWrapAround})
        optionsLayout->addWidget(box);

    cmdFindNext = Button(this, "cmdFindNext", QStringLiteral("&Find Next"));
    cmdFindNext->setDefault(true);
    cmdFindPrevious = Button(this, "cmdFindPrevious", QStringLiteral("Find Pre&vious"));
    cmdCount = Button(this, "cmdCount", QStringLiteral("Co&unt"));
    cmdReplace = Button(this, "cmdReplace", QStringLiteral("&Replace"));
    cmdReplaceAll = Button(this, "cmdReplaceAll", QStringLiteral("Replace &All"));
    cmdStop = Button(this, "cmdStop", QStringLiteral("&Stop"));
    // Stop is enabled only while a job runs: startJob and the chained count enable it, and
    // finishJob, Stop and endReplaceAll disable it.
    cmdStop->setEnabled(false);
    cmdClose = Button(this, "cmdClose", QStringLiteral("Close"));

    lblStatus = new QLabel(this);
    lblStatus->setObjectName(QStringLiteral("lblStatus"));
    lblStatus->setWordWrap(true);
    prgWork = new QProgressBar(this);
    prgWork->setObjectName(QStringLiteral("prgWork"));
    // The range matches the factor 1000 in slice, so a Fraction of 0.25 fills a quarter of the
    // bar.
    prgWork->setRange(0, 1000);
    prgWork->hide();

    auto* grid = new QGridLayout(this);
    grid->addWidget(findLabel, 0, 0);
    grid->addWidget(txtFind, 0, 1, 1, 2);
    grid->addWidget(replaceLabel, 1, 0);
    grid->addWidget(txtReplace, 1, 1, 1, 2);
    grid->addWidget(scope, 2, 0, 1, 2);
    grid->addWidget(options, 2, 2);
    auto* buttons = new QVBoxLayout;
    for (QPushButton* b :
         {cmdFindNext, cmdFindPrevious, cmdCount, cmdReplace, cmdReplaceAll, cmdStop, cmdClose})
        buttons->addWidget(b);
    buttons->addStretch();
    // The button column spans rows 0 to 3 at the right, and the progress bar below takes the full
    // width.
    grid->addLayout(buttons, 0, 3, 4, 1);
    grid->addWidget(lblStatus, 3, 0, 1, 3);
    grid->addWidget(prgWork, 4, 0, 1, 4);

    connect(cmdFindNext, &QPushButton::clicked, this, [this] { FindNext(true); });
    connect(cmdFindPrevious, &QPushButton::clicked, this, [this] { FindNext(false); });
    connect(cmdCount, &QPushButton::clicked, this, [this] { Count(); });
    connect(cmdReplace, &QPushButton::clicked, this, [this] { ReplaceOne(); });
    connect(cmdReplaceAll, &QPushButton::clicked, this, [this] { ReplaceAll(); });
    connect(cmdStop, &QPushButton::clicked, this, [this] { Stop(); });
    // Hiding runs Stop again through hideEvent. That second call returns at once because m_job is
    // already None.
    connect(cmdClose, &QPushButton::clicked, this, [this] {
        Stop();
        hide();
    });
    connect(txtFind, &QLineEdit::textChanged, this, [this] { optionsChanged(); });
    // Wrap around and the replace text are left out on purpose. They are read at each use, so
    // changing them keeps the prepared search and the current match.
    for (QCheckBox* box : {chkElementNames, chkAttributeNames, chkAttributeValues, chkTexts,
                           chkMatchCase, chkWholeWord, chkRegularExpression})
        connect(box, &QCheckBox::toggled, this, [this] { optionsChanged(); });
    // The window's keys for the next and previous match work here too.
    auto* next = new QShortcut(QKeySequence(Qt::Key_F3), this);
    connect(next, &QShortcut::activated, this, [this] { FindNext(true); });
    auto* previous = new QShortcut(QKeySequence(Qt::SHIFT | Qt::Key_F3), this);
    connect(previous, &QShortcut::activated, this, [this] { FindNext(false); });

    // Single-shot: each unfinished slice starts it again with 0 ms, so the next slice runs only
    // after pending events are handled.
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, [this] { slice(); });
}

FindDialog::~FindDialog() = default;

// The replace box gets focus only when Replace is asked for and a pattern is already entered. The
// text is selected so that typing overwrites it.
void FindDialog::ShowFor(bool replace)
{
    show();
    raise();
    activateWindow();
    QLineEdit* box = replace && !txtFind->text().isEmpty() ? txtReplace : txtFind;
    box->setFocus();
    box->selectAll();
}

// Dropping the search makes the next command rebuild it with the new settings. m_current is kept,
// so the next find goes on from the last match.
void FindDialog::optionsChanged()
{
    Stop();
    m_search.reset();
    setStatus(QString());
}

void FindDialog::setStatus(const QString& text)
{
    lblStatus->setText(text);
}

// Returns false, with the reason in the status line, on an empty pattern or one the search
// rejects. Options are not compared when reusing the search, because any change to them has
// already reset m_search through optionsChanged.
bool FindDialog::prepare()
{
    XMLSearchOptions options;
    options.matchCase = chkMatchCase->isChecked();
    options.wholeWord = chkWholeWord->isChecked();
    options.regularExpression = chkRegularExpression->isChecked();
    options.elementNames = chkElementNames->isChecked();
    options.attributeNames = chkAttributeNames->isChecked();
    options.attributeValues = chkAttributeValues->isChecked();
    options.texts = chkTexts->isChecked();
    const QString pattern = txtFind->text();
    if (pattern.isEmpty()) {
        setStatus(QStringLiteral("Enter the text to find."));
        return false;
    }
    if (m_search && m_document == m_window->mXML && pattern == m_pattern)
        return true;
    try {
        m_search = std::make_unique<XMLSearch>(m_window->mXML, pattern.toStdString(), options);
    } catch (const std::exception& error) {
        m_search.reset();
        setStatus(QString::fromStdString(error.what()));
        return false;
    }
    // With the same document, m_current survives a rebuild, so a new pattern still searches on
    // from the last match.
    if (!(m_document == m_window->mXML))
        m_current.reset(); // a match of another document means nothing here
    m_document = m_window->mXML;
    m_pattern = pattern;
    m_options = options;
    return true;
}

// Stop comes first so only one job runs at a time. The wrap setting is read here for each find.
void FindDialog::FindNext(bool forward)
{
    Stop();
    if (!prepare())
        return;
    try {
        m_search->StartFind(m_current, forward, chkWrapAround->isChecked());
    } catch (const std::exception& error) {
        setStatus(QString::fromStdString(error.what()));
        return;
    }
    startJob(Job::Find);
}

void FindDialog::Count()
{
    Stop();
    if (!prepare())
        return;
    // A plain Count reports the total rather than "n of m".
    m_countAfterFind = false;
    m_search->StartCount();
    startJob(Job::Count);
}

// The first slice runs at once, inside the click. m_elapsed times the whole job so the progress
// bar appears only for long ones.
void FindDialog::startJob(Job job)
{
    m_job = job;
    m_elapsed.start();
    cmdStop->setEnabled(true);
    slice();
}

void FindDialog::slice()
{
    if (m_job == Job::None)
        return;
    // The window's document was replaced between slices, so the search's positions no longer apply
    // to it.
    if (!(m_document == m_window->mXML)) {
        Stop();
        setStatus(QStringLiteral("The document changed: search again."));
        return;
    }
    QElapsedTimer timer;
    timer.start();
    bool done = false;
    try {
        // At least one Work call runs per slice, each over at most kSliceBytes (64 KiB), until the
        // search reports done or SliceMilliseconds pass.
        while (!done && timer.elapsed() < SliceMilliseconds)
            done = m_search->Work(kSliceBytes);
    } catch (const std::exception& error) {
        Stop();
        setStatus(QString::fromStdString(error.what()));
        return;
    }
    if (!done) {
        // The bar and status appear only once the job has run ShowProgressAfter ms in total, so
        // quick searches do not flash them.
        if (m_elapsed.elapsed() >= ShowProgressAfter) {
            prgWork->show();
            prgWork->setValue(static_cast<int>(m_search->Fraction() * 1000));
            setStatus(m_job == Job::Find      ? QStringLiteral("Searching...")
                      : m_job == Job::Replace ? QStringLiteral("Replacing...")
                                              : QStringLiteral("Counting..."));
        }
        // A zero delay lets clicks such as Stop be handled before the next slice.
        m_timer.start(0);
        return;
    }
    finishJob();
}

// A Replace job ends in endReplaceAll. A Find either reports "Not found" or shows the match and
// chains into a count of the matches before it.
void FindDialog::finishJob()
{
    if (m_job == Job::Replace) {
        endReplaceAll(false);
        return;
    }
    const Job job = m_job;
    m_job = Job::None;
    cmdStop->setEnabled(false);
    prgWork->hide();
    if (job == Job::Find) {
        const std::optional<XMLMatch>& found = m_search->Found();
        if (!found) {
            setStatus(QStringLiteral("Not found"));
            return;
        }
        m_current = found;
        setStatus(QString());
        m_window->ShowMatch(*found);
        // Its number among all, counted in the same slices.
        m_countAfterFind = true;
        // The count starts from the match just found, so CountBefore gives its rank. With 2
        // matches before it out of 10, finishJob shows "3 of 10".
        m_search->StartCount(m_current);
        m_job = Job::Count;
        m_elapsed.start();
        cmdStop->setEnabled(true);
        // The count runs through the timer like any other job, with its own progress delay,
        // because m_elapsed restarts above.
        m_timer.start(0);
        return;
    }
    const std::uint64_t count = m_search->Count();
    if (m_countAfterFind)
        setStatus(
            QStringLiteral("%1 of %2").arg(Number(m_search->CountBefore() + 1), Number(count)));
    else
        setStatus(count == 0   ? QStringLiteral("Not found")
                  : count == 1 ? QStringLiteral("1 match")
                               : QStringLiteral("%1 matches").arg(Number(count)));
}

// Replace All is stopped through the search and then reported as partial. Stopping the count after
// a find leaves the status empty, since the match is already shown.
void FindDialog::Stop()
{
    if (m_job == Job::None)
        return;
    if (m_job == Job::Replace) {
        m_search->Stop();
        endReplaceAll(true);
        return;
    }
    const bool counting = m_job == Job::Count && m_countAfterFind;
    m_timer.stop();
    m_job = Job::None;
    cmdStop->setEnabled(false);
    prgWork->hide();
    if (!counting)
        setStatus(QStringLiteral("Stopped"));
}

void FindDialog::ReplaceOne()
{
    Stop();
    if (!prepare())
        return;
    // The first Replace with no current match only finds one. The next click replaces it.
    if (!m_current) {
        FindNext(true);
        return;
    }
    const std::string with = txtReplace->text().toStdString();
    try {
        // The replacement text is computed before Replace so its length is known afterwards.
        // Replace returns an empty string on success, or the reason it refused.
        const std::string by = m_search->Replacement(*m_current, with);
        const std::string refusal = m_search->Replace(*m_current, with);
        if (!refusal.empty()) {
            setStatus(QString::fromStdString(editing::Sentence(refusal)));
            return;
        }
        m_window->ShowReplaced(*m_search, *m_current, with);
        // For example, a match starting at 10 replaced by a 5-byte text ends at 15.
        m_current->end = m_current->begin + by.size(); // on after what replaced it
    } catch (const XMLError&) {
        // No longer a match (the text was edited since): on to the next one.
    } catch (const std::exception& error) {
        setStatus(QString::fromStdString(error.what()));
        return;
    }
    FindNext(true);
}

void FindDialog::ReplaceAll()
{
    Stop();
    if (!prepare())
        return;
    try {
        // Kept in a member because endReplaceAll needs it when the job ends, long after this call.
        m_with = txtReplace->text().toStdString();
        m_search->StartReplaceAll(m_with);
    } catch (const std::exception& error) {
        setStatus(QString::fromStdString(error.what()));
        return;
    }
    m_current.reset();
    // The filter stays installed for the whole job and is removed in endReplaceAll, on both its
    // normal end and a Stop.
    qApp->installEventFilter(this);
    startJob(Job::Replace);
}

// Reports, for example, "Stopped: 12 replaced; 3 left: " followed by the search's refusal as a
// sentence. A count of exactly 1 gives "1 replaced".
void FindDialog::endReplaceAll(bool stopped)
{
    qApp->removeEventFilter(this);
    m_timer.stop();
    m_job = Job::None;
    cmdStop->setEnabled(false);
    prgWork->hide();
    const XMLSearch::ReplaceAllResult result = m_search->Replaced();
    m_window->ShowReplacedAll(*m_search, m_with, stopped);
    QString status = result.replaced == 1
                         ? QStringLiteral("1 replaced")
                         : QStringLiteral("%1 replaced").arg(Number(result.replaced));
    if (stopped)
        status = QStringLiteral("Stopped: ") + status;
    if (result.refused > 0)
        status += QStringLiteral("; %1 left: %2")
                      .arg(Number(result.refused),
                           QString::fromStdString(editing::Sentence(result.refusal)));
    setStatus(status);
}

// The filter acts only during Replace All. The listed input and close events aimed outside the
// dialog are swallowed, while paint and timer events pass, so the window repaints and the slices
// go on.
bool FindDialog::eventFilter(QObject* watched, QEvent* event)
{
    if (m_job != Job::Replace)
        return QDialog::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::Shortcut:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::Wheel:
    case QEvent::ContextMenu:
    case QEvent::DragEnter:
    case QEvent::Drop:
    case QEvent::Close: {
        // Input for the dialog (its Stop button, Esc, its own shortcuts) goes through.
        const QWidget* widget = qobject_cast<const QWidget*>(watched);
        // The parent test covers the dialog's non-widget children, such as the F3 QShortcut
        // objects that receive Shortcut events.
        if (watched == this || watched->parent() == this || (widget && isAncestorOf(widget)))
            return QDialog::eventFilter(watched, event);
        event->ignore();
        return true;
    }
    default:
        return QDialog::eventFilter(watched, event);
    }
}

// However the dialog is hidden, the job ends, so the Replace All filter never outlives the
// dialog's visibility.
void FindDialog::hideEvent(QHideEvent* event)
{
    Stop();
    QDialog::hideEvent(event);
}

void FindDialog::keyPressEvent(QKeyEvent* event)
{
    // While a job runs, Escape stops it instead of closing the dialog. Otherwise QDialog's own
    // handling closes it.
    if (event->key() == Qt::Key_Escape && Busy()) {
        Stop();
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

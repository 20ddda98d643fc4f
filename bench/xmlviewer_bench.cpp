// Large documents in the real main window, as ratios against a reference measured in the same
// run: expat parsing the same file, already read into memory with one read(), with no-op
// handlers. Each file is measured in a fresh child process (so that one file's peak memory and
// heap do not bleed into the next): one warm-up round, then the median of --runs rounds (3).
//
//   open      OpenFile on the file until the tree holds every node (one node per element and
//             per text segment: 3 x elements - 1), events processed once
//   refresh   Refresh Tree (mnuRefreshTree_Click), the same way
//   close     Close (mnuclose_Click) back to the new document, events processed once
//   copy      Copy Node with the root selected
//   undo      Undo of a Cut Node (mnuUndo_Click until the tree holds every node again), over the
//             Cut itself; the element cut is the one whose subtree holds nearest half the
//             document's elements (for a document of many small records, the largest there is)
//   save      XMLDocument::SaveFile to a new file after one small edit (a root text segment)
//   keystroke txtText_Change after one character typed at the end of a 10 MB text segment,
//             over one memcpy of that text as UTF-8 (its own reference, not expat)
//   longline  selecting a 20 MB text segment with no line break (and no space) until the text
//             panel has painted, over expat's parse of that file (its own reference)
//   bigtext   the same for a 20 MB text segment of 80-character lines
//   click     milliseconds: a left click on the deepest element's row (the last element at the
//             greatest depth) until its attribute panel has painted; the row shown beforehand
//             (ancestors expanded, scrolled to, the mouse over it), as a user must see a row to
//             click it
//   keys      milliseconds: the slowest single key press moving through the root's rows (End,
//             Home, Down, Up, PageDown, PageUp) until the window has painted
//   expand    milliseconds: the slowest single key press expanding or collapsing the root
//             (Left, Right, -, +, *) until the window has painted
//   (reveal)  in the table only: selecting that element on a tree freshly opened (no ancestor
//             expanded), which expands its ancestors, then the selection handler, until the
//             panel has painted; Qt's view lays out every row of each expanded parent
//   find      Find Next (default options: any case, every field, wrap around) for a string
//             that does not occur, over the whole document (XMLSearch on the loaded document)
//   count     counting every match of a frequent word (the one of a few common words whose
//             count is nearest 100,000; in a file of digits only, the digit 7)
//   replaceall Replace All (once, on a freshly loaded document) of the word bench/gen plants
//             about once per KiB in every shape, about 100,000 matches at 100 MB; in other
//             files, of the frequent word (the table gives how many it replaced)
//   rss       peak resident memory (VmHWM) during the first open, less the resident memory just
//             before it, over the file's size
//   qdom      QDomDocument reading the file plus a QTreeWidget with one item per element and per
//             text segment (the same 3 x elements - 1 items), over our open. In a child of its
//             own with a time budget (--qdom-budget, 180 s; QDom is quadratic in the depth):
//             the median of the rounds that finished in time, else the warm-up round, else the
//             budget as a lower bound, printed with a "+" (qdom=R+)
//
// Prints a table of absolute figures while it goes, then one line per file:
//   ratios FILE open=R refresh=R close=R copy=R save=R keystroke=R click=MS keys=MS expand=MS
//          rss=R qdom=R
//          undo=R find=R count=R replaceall=R longline=R bigtext=R
//
// Usage: xmlviewer-bench [--cpu] [--runs N] [--qdom-budget SECONDS] FILE...
//        --cpu: times are the process's CPU time, not the wall clock (for a busy machine)
//        xmlviewer-bench --open-only FILE     one open in this process, for perf / heaptrack
//        xmlviewer-bench --click-only FILE    one open and the click, for perf
//        xmlviewer-bench --keys-only FILE     one open and the key presses, for perf
//        xmlviewer-bench [--cpu] --search-only FILE   find, count and Replace All alone, for perf
//        xmlviewer-bench --refresh-only FILE  one open and Refresh Tree, for perf
//        xmlviewer-bench --undo-only FILE     one open, then Cut, Undo and Redo of the half
//                                             element three times, for perf

#include "DropTextBox.h"
#include "EditingSupport.h"
#include "Globals.h"
#include "ScriptedPlatform.h"
#include "TreeControl.h"
#include "TreeModel.h"
#include "XMLSearch.h"
#include "frmXMLViewer.h"

#include <QApplication>
#include <QClipboard>
#include <QDomDocument>
#include <QFile>
#include <QGroupBox>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTextCursor>
#include <QTreeWidget>
#include <QtTest/QTest>

#include <expat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <map>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// --cpu (passed to the children through the environment): the process's CPU time instead of
// the wall clock, far steadier on a machine shared with other work.
bool CpuClock()
{
    static const bool cpu = qgetenv("XMLVIEWER_BENCH_CLOCK") == "cpu";
    return cpu;
}

double Now()
{
    if (CpuClock()) {
        timespec now = {};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
        return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
    }
    return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

double SecondsOf(const std::function<void()>& work)
{
    const double start = Now();
    work();
    return Now() - start;
}

double Median(std::vector<double> samples)
{
    if (samples.empty())
        return 0;
    std::sort(samples.begin(), samples.end());
    const std::size_t middle = samples.size() / 2;
    return samples.size() % 2 ? samples[middle] : (samples[middle - 1] + samples[middle]) / 2;
}

[[noreturn]] void Fail(const std::string& what)
{
    throw std::runtime_error(what);
}

// The whole file with one read() (a regular file gives it all at once; the loop is a guard).
std::string ReadWhole(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        Fail("cannot open " + path + ": " + std::strerror(errno));
    struct stat info = {};
    fstat(fd, &info);
    std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = read(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) {
            close(fd);
            Fail("cannot read " + path);
        }
        done += static_cast<std::size_t>(n);
    }
    close(fd);
    return bytes;
}

// A field of /proc/self/status in KiB (VmRSS, VmHWM).
long StatusKiB(const char* field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray prefix = QByteArray(field) + ':';
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').value(0).toLong();
    return 0;
}

// Lets VmHWM start again from the current resident size (Linux 4.0 and later).
bool ResetPeak()
{
    QFile clearRefs(QStringLiteral("/proc/self/clear_refs"));
    return clearRefs.open(QIODevice::WriteOnly) && clearRefs.write("5") == 1;
}

void KeepAlive(void* data)
{
    asm volatile("" : : "g"(data) : "memory");
}

// --- What expat sees in the file ----------------------------------------------------------

struct Shape
{
    std::uint64_t elements = 0;
    // 1-based child-element positions from the root to the deepest element (the last one at
    // the greatest depth); empty for the root itself.
    std::vector<int> deepest;
};

struct ShapeScan
{
    Shape shape;
    std::vector<int> path;    // positions from the root to the open element
    std::vector<int> seen{0}; // child elements seen so far, per open element (and the prolog)
    std::size_t deepestDepth = 0;
};

void XMLCALL ScanStart(void* data, const XML_Char*, const XML_Char**)
{
    auto& scan = *static_cast<ShapeScan*>(data);
    ++scan.shape.elements;
    if (scan.seen.size() > 1) // not the root
        scan.path.push_back(++scan.seen.back());
    scan.seen.push_back(0);
    if (scan.path.size() >= scan.deepestDepth) {
        scan.deepestDepth = scan.path.size();
        scan.shape.deepest = scan.path;
    }
}

void XMLCALL ScanEnd(void* data, const XML_Char*)
{
    auto& scan = *static_cast<ShapeScan*>(data);
    scan.seen.pop_back();
    if (!scan.path.empty())
        scan.path.pop_back();
}

// Streams the file through expat in 1 MiB pieces, so that nothing of file size is resident
// before the measured open.
Shape ScanFile(const std::string& path)
{
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        Fail("cannot open " + path + ": " + std::strerror(errno));
    ShapeScan scan;
    XML_Parser parser = XML_ParserCreate(nullptr);
    XML_SetUserData(parser, &scan);
    XML_SetElementHandler(parser, ScanStart, ScanEnd);
    std::vector<char> buffer(1 << 20);
    bool ok = true;
    for (;;) {
        const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), file);
        const bool last = n < buffer.size();
        if (XML_Parse(parser, buffer.data(), static_cast<int>(n), last) != XML_STATUS_OK) {
            ok = false;
            break;
        }
        if (last)
            break;
    }
    const std::string error = ok ? "" : XML_ErrorString(XML_GetErrorCode(parser));
    XML_ParserFree(parser);
    std::fclose(file);
    if (!ok)
        Fail(path + " is not well-formed: " + error);
    return scan.shape;
}

void XMLCALL NoStart(void*, const XML_Char*, const XML_Char**) {}
void XMLCALL NoEnd(void*, const XML_Char*) {}
void XMLCALL NoText(void*, const XML_Char*, int) {}

// The reference: one parse of bytes already in memory, handlers that do nothing.
double ExpatParse(const std::string& bytes)
{
    return SecondsOf([&] {
        XML_Parser parser = XML_ParserCreate(nullptr);
        XML_SetElementHandler(parser, NoStart, NoEnd);
        XML_SetCharacterDataHandler(parser, NoText);
        // One call up to 256 MiB; a larger file in pieces of that size (expat takes an int
        // length, and its own buffer, twice the largest piece, must fit one too).
        constexpr std::size_t kMostAtOnce = std::size_t(256) << 20;
        bool ok = true;
        for (std::size_t off = 0; ok && off < bytes.size();) {
            const std::size_t n = std::min(kMostAtOnce, bytes.size() - off);
            off += n;
            ok = XML_Parse(parser, bytes.data() + off - n, static_cast<int>(n), off == bytes.size())
                 == XML_STATUS_OK;
        }
        XML_ParserFree(parser);
        if (!ok)
            Fail("expat refused the file");
    });
}

// --- The window ---------------------------------------------------------------------------

// One main window with dialogs answered by a ScriptedPlatform; every step checks that it did
// what it stands for, so a failing step cannot pass for a fast one.
class WindowBench
{
public:
    WindowBench()
    {
        window.Form_Load(QString());
        window.show();
        QApplication::processEvents();
    }

    int treeCount() { return window.TreeView1->Nodes().Count(); }

    // Runs work, then events until the tree holds `expected` nodes.
    double untilTree(const std::function<void()>& work, long expected, const char* what)
    {
        return SecondsOf([&] {
            work();
            const auto deadline = Clock::now() + std::chrono::minutes(20);
            while (treeCount() < expected && platform.messages.size() <= m_answered
                   && Clock::now() < deadline)
                QApplication::processEvents(QEventLoop::AllEvents, 10);
            QApplication::processEvents();
            checkNoMessage(what);
            if (treeCount() != expected)
                Fail(std::string(what) + ": the tree holds " + std::to_string(treeCount())
                     + " nodes, expected " + std::to_string(expected));
        });
    }

    double open(const QString& path, long expected)
    {
        return untilTree([&] { window.OpenFile(path); }, expected, "open");
    }

    double refresh(long expected)
    {
        return untilTree([&] { window.mnuRefreshTree_Click(); }, expected, "refresh");
    }

    double close()
    {
        if (window.mDirty) {
            platform.queueMessageBoxAnswer(MsgAnswer::No); // "Save Changes?"
            ++m_answered;
        }
        const double seconds = SecondsOf([&] {
            window.mnuclose_Click();
            QApplication::processEvents();
        });
        checkNoMessage("close");
        if (treeCount() != 2) // a new document: the root and its text segment
            Fail("close left " + std::to_string(treeCount()) + " nodes");
        return seconds;
    }

    QString nodeKey(const std::vector<int>& positions)
    {
        XMLDocument node = window.mXML;
        for (int position : positions)
            node = node.Children().Item(position);
        return QLatin1Char(kTreeKeyPrefix) + QString::fromStdString(node.Key());
    }

    // Selecting a node that is not shown yet, then the handler, until the panel has painted.
    double reveal(const QString& key)
    {
        const double seconds = SecondsOf([&] {
            window.TreeView1->SetSelectedItem(window.TreeView1->Nodes().Item(key));
            window.TreeView1_Click();
            QApplication::processEvents();
        });
        checkNoMessage("reveal");
        if (!window.fraProperties->isVisible() || !window.mCurrentNode
            || QLatin1Char(kTreeKeyPrefix) + QString::fromStdString(window.mCurrentNode.Key())
                   != key)
            Fail("selecting did not show the element's panel");
        return seconds;
    }

    // A user's click: the row is shown (its ancestors expanded and the row scrolled into view
    // beforehand, untimed, while another node was selected), then a left click on it until its
    // panel has painted.
    double userClick(const QString& key)
    {
        TreeControl* tree = window.TreeView1;
        const TreeNode node = tree->Nodes().Item(key);
        tree->SetSelectedItem(node);
        tree->SetSelectedItem(tree->Nodes().Item(nodeKey({})));
        window.TreeView1_Click();
        const QModelIndex index = tree->treeModel()->indexOf(node);
        tree->scrollTo(index);
        QApplication::processEvents();
        // Deep rows lie far to the right: scrolled sideways as a user would.
        QScrollBar* sideways = tree->horizontalScrollBar();
        sideways->setValue(sideways->value() + tree->visualRect(index).left() - 8);
        QApplication::processEvents();
        const QRect row = tree->visualRect(index);
        const QPoint at(row.left() + 4, row.center().y());
        if (!tree->viewport()->rect().contains(at) || tree->indexAt(at) != index)
            Fail("the row to click is not shown");
        QCursor::setPos(tree->viewport()->mapToGlobal(at)); // the mouse is over the row
        QApplication::processEvents();
        const double seconds = SecondsOf([&] {
            QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, at);
            QApplication::processEvents();
        });
        checkNoMessage("click");
        if (!window.fraProperties->isVisible() || !window.mCurrentNode
            || QLatin1Char(kTreeKeyPrefix) + QString::fromStdString(window.mCurrentNode.Key())
                   != key)
            Fail("the click did not show the element's panel");
        return seconds;
    }

    // The slowest of the keys a user moves through a long list of rows with, pressed on the
    // rows of the root (the parent with the most children in every generated shape): each
    // until the window has painted. Then, as a figure of their own, the slowest of the keys
    // that collapse and expand the root (Left, Right, -, +, *). Each press is checked to have
    // done what it stands for.
    struct KeyPresses
    {
        double move = 0;
        double expand = 0;
    };
    KeyPresses worstKeyPress()
    {
        TreeControl* tree = window.TreeView1;
        TreeModel* model = tree->treeModel();
        const QModelIndex root = model->indexOf(tree->Nodes().Item(nodeKey({})));
        const int rows = model->rowCount(root);
        if (rows < 2)
            Fail("keys: the root has too few rows");
        // Only the root open (a reveal or a click opened the ancestors of the deepest element).
        tree->collapseAll();
        tree->expand(root);
        tree->setFocus();
        tree->SetSelectedItem(model->nodeAt(model->index(0, 0, root)));
        window.TreeView1_Click();
        QApplication::processEvents();
        KeyPresses worst;
        double* figure = &worst.move;
        const auto press = [&](Qt::Key key, const QModelIndex& expected) {
            const double seconds = SecondsOf([&] {
                QTest::keyClick(tree, key);
                QApplication::processEvents();
            });
            checkNoMessage("keys");
            if (expected.isValid() && tree->currentIndex() != expected)
                Fail("keys: a key press did not reach the row it should");
            *figure = std::max(*figure, seconds);
            if (printKeys)
                std::printf("  %s: %.1f ms\n", QKeySequence(key).toString().toUtf8().constData(),
                            seconds * 1000);
        };
        const QModelIndex first = model->index(0, 0, root);
        const QModelIndex last = model->index(rows - 1, 0, root);
        press(Qt::Key_End, last);
        press(Qt::Key_Home, root);
        press(Qt::Key_Down, first);
        press(Qt::Key_PageDown, {});
        press(Qt::Key_PageDown, {});
        press(Qt::Key_Down, {});
        press(Qt::Key_End, last);
        press(Qt::Key_Up, model->index(rows - 2, 0, root));
        press(Qt::Key_PageUp, {});
        press(Qt::Key_Home, root);
        figure = &worst.expand;
        const auto expandKey = [&](Qt::Key key, bool expanded) {
            press(key, root);
            if (tree->isExpanded(root) != expanded)
                Fail("keys: " + QKeySequence(key).toString().toStdString() + " did not "
                     + (expanded ? "expand" : "collapse") + " the root");
        };
        expandKey(Qt::Key_Left, false);
        expandKey(Qt::Key_Right, true);
        expandKey(Qt::Key_Minus, false);
        expandKey(Qt::Key_Plus, true);
        expandKey(Qt::Key_Left, false);
        expandKey(Qt::Key_Asterisk, true);
        figure = &worst.move;
        press(Qt::Key_Down, first);
        press(Qt::Key_End, last);
        return worst;
    }

    double copyRoot(bool check)
    {
        reveal(nodeKey({}));
        QGuiApplication::clipboard()->clear();
        const double seconds = SecondsOf([&] { window.mnuCopyNode_Click(); });
        checkNoMessage("copy");
        if (check && QGuiApplication::clipboard()->text().size() < 8)
            Fail("Copy Node put nothing on the clipboard");
        return seconds;
    }

    // Cut Node on the element at positions, then Undo, each until the tree is complete again.
    std::pair<double, double> cutAndUndo(const std::vector<int>& positions, long expected,
                                         long cutAway)
    {
        reveal(nodeKey(positions));
        const double cut = untilTree([&] { window.mnuCut_Click(); }, expected - cutAway, "cut");
        const double undo = untilTree([&] { window.mnuUndo_Click(); }, expected, "undo");
        if (window.mDirty)
            Fail("the undo did not go back to the opened state");
        return {cut, undo};
    }

    // Redo of the Cut cutAndUndo took back, then its Undo again.
    std::pair<double, double> redoAndUndo(long expected, long cutAway)
    {
        const double redo = untilTree([&] { window.mnuRedo_Click(); }, expected - cutAway, "redo");
        const double undo = untilTree([&] { window.mnuUndo_Click(); }, expected, "undo");
        return {redo, undo};
    }

    double editAndSave(const std::string& target, int round)
    {
        const XMLKey segment = KeyFromText(window.mXML.TextKey(0));
        window.mXML.SetText(segment, "\nedited " + std::to_string(round) + "\n");
        const double seconds = SecondsOf([&] { window.mXML.SaveFile(target); });
        struct stat info = {};
        if (stat(target.c_str(), &info) != 0 || info.st_size == 0)
            Fail("the save wrote nothing");
        std::remove(target.c_str());
        return seconds;
    }

    void checkNoMessage(const char* what)
    {
        if (platform.messages.size() > m_answered)
            Fail(std::string(what) + " showed \"" + platform.messages.back().text.toStdString()
                 + "\"");
    }

    bool printKeys = false;    // each key press's time, for --keys-only
    ScriptedPlatform platform; // before the window: no dialog may open
    frmXMLViewer window;

private:
    std::size_t m_answered = 0; // message boxes the bench expected and answered
};

struct Figures
{
    std::map<std::string, double> values;
    double& operator[](const std::string& name) { return values[name]; }
};

// Typing into a 10 MB text segment: txtText_Change after one character more (or less) at the
// end of the box, over one memcpy of the box's text as UTF-8.
void MeasureKeystroke(WindowBench& bench, const QString& folder, int runs, Figures& figures)
{
    const QString path = folder + QStringLiteral("/typing.xml");
    {
        const QByteArray line = QByteArray(78, 'a') + '\n';
        QByteArray xml = "<r><t>";
        for (int i = 0; i < 10 * 1024 * 1024 / line.size(); ++i)
            xml += line;
        xml += "</t></r>";
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(xml) != xml.size())
            Fail("cannot write the typing file");
    }
    frmXMLViewer& window = bench.window;
    bench.open(path, 5);
    const XMLDocument t = window.mXML.Children().Item(1);
    const QString key = QLatin1Char(kTreeKeyPrefix) + QString::fromStdString(t.TextKey(0));
    window.TreeView1->SetSelectedItem(window.TreeView1->Nodes().Item(key));
    window.TreeView1_Click();
    const XMLKey segment = KeyFromTreeKey(key.toStdString());

    std::vector<double> keystrokes, copies;
    for (int round = 0; round <= runs; ++round) {
        {
            editing::FlagScope updating(window.mUpdating, editing::FlagScope::Restore);
            window.txtText->moveCursor(QTextCursor::End);
            if (round % 2 == 0)
                window.txtText->insertPlainText(QStringLiteral("x"));
            else {
                window.txtText->moveCursor(QTextCursor::Left, QTextCursor::KeepAnchor);
                window.txtText->insertPlainText(QString());
            }
        }
        const double seconds = SecondsOf([&] { window.txtText_Change(); });
        bench.checkNoMessage("keystroke");
        const std::string stored = window.mXML.GetText(segment);
        const QByteArray typed = editing::BoxText(window.txtText).toUtf8();
        if (stored.size() != static_cast<std::size_t>(typed.size())
            || stored.back() != typed.back())
            Fail("the keystroke did not reach the document");
        if (round == 0)
            continue;
        keystrokes.push_back(seconds);
        // A few copies per round: at a few milliseconds each, one would be mostly noise.
        std::string copy(stored.size(), '\0');
        for (int i = 0; i < 5; ++i)
            copies.push_back(SecondsOf([&] {
                std::memcpy(copy.data(), typed.constData(), copy.size());
                KeepAlive(copy.data());
            }));
    }
    figures["keystroke"] = Median(keystrokes);
    figures["memcpy"] = Median(copies);
    bench.close();
}

// Showing a 20 MB text segment: selecting it (after its parent) until the text panel has
// painted, over expat's parse of the same file. oneLine: no line break and no space in it;
// otherwise lines of 80 characters.
double MeasureShowText(WindowBench& bench, const QString& folder, int runs, bool oneLine)
{
    const QString path = folder + QStringLiteral("/text.xml");
    constexpr int kTextBytes = 20 * 1024 * 1024;
    QByteArray xml = "<r><t>";
    xml.reserve(kTextBytes + 16);
    const QByteArray alphabet("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
    for (int i = 0; i < kTextBytes; ++i)
        xml += !oneLine && i % 80 == 79 ? '\n' : alphabet[i % 61 % alphabet.size()];
    xml += "</t></r>";
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(xml) != xml.size())
            Fail("cannot write the text file");
    }
    frmXMLViewer& window = bench.window;
    bench.open(path, 5);
    const XMLDocument t = window.mXML.Children().Item(1);
    const TreeNode text = window.TreeView1->Nodes().Item(QLatin1Char(kTreeKeyPrefix)
                                                         + QString::fromStdString(t.TextKey(0)));
    const TreeNode parent = window.TreeView1->Nodes().Item(QLatin1Char(kTreeKeyPrefix)
                                                           + QString::fromStdString(t.Key()));
    std::vector<double> shows, parses;
    const std::string bytes = xml.toStdString();
    // The box keeps its last text while an element is shown: each round must set it anew.
    int shown = 0;
    const QMetaObject::Connection counting = QObject::connect(window.txtText, &TextBox::textChanged,
                                                              [&] { ++shown; });
    for (int round = 0; round <= runs; ++round) {
        window.TreeView1->SetSelectedItem(parent);
        QApplication::processEvents();
        shown = 0;
        const double seconds = SecondsOf([&] {
            window.TreeView1->SetSelectedItem(text);
            QApplication::processEvents();
        });
        bench.checkNoMessage("show text");
        if (shown == 0 || !window.txtText->isVisible()
            || window.txtText->Text().size() != kTextBytes)
            Fail("selecting the text segment did not show its text");
        const double parse = ExpatParse(bytes);
        if (round == 0)
            continue;
        shows.push_back(seconds);
        parses.push_back(parse);
    }
    QObject::disconnect(counting);
    bench.close();
    return Median(shows) / Median(parses);
}

// A typical Qt viewer: the file into a QDomDocument, then a QTreeWidget item per element and
// per text segment, the tree built off-screen and handed to the widget in one piece.
double QDomOpen(const QString& path, long expected)
{
    static const QString textLabel = QString::fromUtf8(kTextSegmentLabel);
    QTreeWidget tree;
    tree.show();
    QApplication::processEvents();
    long items = 0;
    QDomDocument document;
    const double seconds = SecondsOf([&] {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly) || !document.setContent(&file))
            Fail("QDomDocument refused the file");
        const QDomElement root = document.documentElement();
        auto* top = new QTreeWidgetItem(QStringList(root.tagName()));
        ++items;
        std::vector<std::pair<QDomElement, QTreeWidgetItem*>> pending{{root, top}};
        while (!pending.empty()) {
            const auto [element, item] = pending.back();
            pending.pop_back();
            for (QDomNode child = element.firstChild(); !child.isNull();
                 child = child.nextSibling()) {
                if (!child.isElement())
                    continue;
                new QTreeWidgetItem(item, QStringList(textLabel));
                pending.emplace_back(child.toElement(),
                                     new QTreeWidgetItem(item, QStringList(child.nodeName())));
                items += 2;
            }
            new QTreeWidgetItem(item, QStringList(textLabel));
            ++items;
        }
        tree.addTopLevelItem(top);
        QApplication::processEvents();
    });
    if (items != expected)
        Fail("the QTreeWidget got " + std::to_string(items) + " items, expected "
             + std::to_string(expected));
    return seconds;
}

struct Globals
{
    Globals()
    {
        gPathTools = std::make_unique<PathTools>();
        gRegistry = std::make_unique<RegistryStore>();
    }
    ~Globals()
    {
        gRegistry.reset();
        gPathTools.reset();
    }
};

// The word bench/gen plants about once per KiB of every shape.
constexpr const char* kPlantedWord = "zebra";

// Search and Replace All on the document component, the file loaded once more for them.
void MeasureSearch(const std::string& path, int runs, Figures& figures)
{
    XMLDocument doc = XMLDocument::Create();
    doc.LoadFile(path);
    std::vector<double> finds, counts;
    for (int round = 0; round <= runs; ++round) {
        XMLSearch missing(doc, "qzxjvw-none", {});
        const double find = SecondsOf([&] {
            if (missing.FindNext(std::nullopt, true, true))
                Fail("a string that does not occur was found");
        });
        if (round > 0)
            finds.push_back(find);
    }
    // The frequent word: of a few common ones, the one whose count is nearest 100,000.
    std::string word;
    std::uint64_t matches = 0;
    for (const char* candidate : {"the", "large", "text", "value", "Oslo", "level"}) {
        XMLSearch search(doc, candidate, {});
        const std::uint64_t n = search.CountAll();
        const auto distance = [](std::uint64_t x) { return x > 100000 ? x - 100000 : 100000 - x; };
        if (n > 0 && (word.empty() || distance(n) < distance(matches))) {
            word = candidate;
            matches = n;
        }
    }
    if (word.empty()) {
        // Digits only (the dense file): one digit is a tenth of its texts.
        word = "7";
        matches = XMLSearch(doc, word, {}).CountAll();
        if (matches == 0)
            Fail("none of the common words occurs");
    }
    for (int round = 0; round <= runs; ++round) {
        XMLSearch search(doc, word, {});
        std::uint64_t n = 0;
        const double count = SecondsOf([&] { n = search.CountAll(); });
        if (n != matches)
            Fail("the count changed from one round to the next");
        if (round > 0)
            counts.push_back(count);
    }
    // Replace All: of the word bench/gen plants about once per KiB in every shape (about
    // 100,000 matches at 100 MB), else of the frequent word.
    std::string toReplace = word;
    std::uint64_t replaceMatches = matches;
    if (const std::uint64_t planted = XMLSearch(doc, kPlantedWord, {}).CountAll(); planted > 0) {
        toReplace = kPlantedWord;
        replaceMatches = planted;
    }
    XMLSearch search(doc, toReplace, {});
    XMLSearch::ReplaceAllResult result;
    const double replaceAll = SecondsOf([&] { result = search.ReplaceAll("Replaced"); });
    if (result.replaced != replaceMatches)
        Fail("Replace All did not replace every match");
    figures["find"] = Median(finds);
    figures["count"] = Median(counts);
    figures["count_matches"] = static_cast<double>(matches);
    figures["replaceall"] = replaceAll;
    figures["replaced"] = static_cast<double>(replaceMatches);
}

// expat's no-op parse of the file, the reference of the ratios: the median of runs after a
// warm-up round.
double ExpatMedian(const std::string& path, int runs)
{
    const std::string bytes = ReadWhole(path);
    std::vector<double> parses;
    for (int round = 0; round <= runs; ++round) {
        const double seconds = ExpatParse(bytes);
        if (round > 0)
            parses.push_back(seconds);
    }
    return Median(parses);
}

// The search figures alone, against the same reference: what perf record should look at when
// find=, count= or replaceall= is off target.
int SearchOnly(const std::string& path, int runs)
{
    Figures figures;
    figures["expat"] = ExpatMedian(path, runs);
    MeasureSearch(path, runs, figures);
    const double reference = figures["expat"];
    std::printf("%s: expat %.3f s, find %.3f s, count %.3f s (%.0f matches), replaceall %.3f s "
                "(%.0f replaced): find=%.2f count=%.2f replaceall=%.2f\n",
                path.c_str(), reference, figures["find"], figures["count"],
                figures["count_matches"], figures["replaceall"], figures["replaced"],
                figures["find"] / reference, figures["count"] / reference,
                figures["replaceall"] / reference);
    std::fflush(stdout);
    return 0;
}

// The element (as child positions from the root) whose subtree holds nearest half of the
// document's elements, the root excepted; and how many tree nodes go with it when it is cut
// (its elements and their text segments, and the segment after it).
std::pair<std::vector<int>, long> HalfElement(const XMLDocument& root)
{
    // Each element as its parent's entry and its position there: a path per element would cost
    // the depth times the elements (gigabytes for chains 10,000 deep).
    struct Entry
    {
        std::size_t parent;
        int position;
        long elements;
    };
    struct Frame
    {
        XMLDocument node;
        std::size_t entry;
        int next = 0;
    };
    std::vector<Entry> entries{{0, 0, 1}};
    std::vector<Frame> stack{{root, 0, 0}};
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.next < f.node.Children().Count()) {
            ++f.next;
            entries.push_back({f.entry, f.next, 1});
            stack.push_back({f.node.Children().Item(f.next), entries.size() - 1, 0});
            continue;
        }
        const std::size_t done = f.entry;
        stack.pop_back();
        if (!stack.empty())
            entries[stack.back().entry].elements += entries[done].elements;
    }
    if (entries.size() < 2)
        Fail("the document has no element to cut");
    const long total = entries[0].elements;
    std::size_t best = 1;
    for (std::size_t i = 2; i < entries.size(); ++i)
        if (std::labs(2 * entries[i].elements - total)
            < std::labs(2 * entries[best].elements - total))
            best = i;
    std::vector<int> positions;
    for (std::size_t i = best; i != 0; i = entries[i].parent)
        positions.push_back(entries[i].position);
    std::reverse(positions.begin(), positions.end());
    return {positions, 3 * entries[best].elements};
}

// Everything about one file, in this (child) process; prints one "result" line.
int MeasureFile(const std::string& path, int runs)
{
    QTemporaryDir folder;
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(folder.path()));
    qputenv("XDG_STATE_HOME", QFile::encodeName(folder.path()));
    int argc = 1;
    char name[] = "xmlviewer-bench";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    Globals globals;
    Figures figures;

    const Shape shape = ScanFile(path);
    const long expected = static_cast<long>(3 * shape.elements - 1);
    struct stat info = {};
    stat(path.c_str(), &info);
    figures["bytes"] = static_cast<double>(info.st_size);
    figures["items"] = static_cast<double>(expected);
    figures["depth"] = static_cast<double>(shape.deepest.size());
    const QString file = QFile::decodeName(QByteArray::fromStdString(path));
    const std::string savePath = folder.filePath(QStringLiteral("saved.xml")).toStdString();

    std::vector<double> opens, refreshes, closes, copies, saves, reveals, clicks, keyPresses,
        expandPresses, cuts, undos;
    {
        WindowBench bench;
        QApplication::processEvents();
        // The first open is the warm-up round's, and the one whose peak memory counts.
        const bool peakReset = ResetPeak();
        const long before = StatusKiB("VmRSS");
        const double firstOpen = bench.open(file, expected);
        const long peak = StatusKiB("VmHWM");
        figures["rss_before_kib"] = static_cast<double>(before);
        figures["rss_peak_kib"] = static_cast<double>(peak);
        figures["peak_reset"] = peakReset ? 1 : 0;
        figures["first_open"] = firstOpen;
        const auto [half, halfNodes] = HalfElement(bench.window.mXML);
        figures["cut_nodes"] = static_cast<double>(halfNodes);
        for (int round = 0; round <= runs; ++round) {
            const double open = round == 0 ? firstOpen : bench.open(file, expected);
            const double reveal = bench.reveal(bench.nodeKey(shape.deepest));
            const double click = bench.userClick(bench.nodeKey(shape.deepest));
            const auto keys = bench.worstKeyPress();
            const double copy = bench.copyRoot(round == 0);
            const double refresh = bench.refresh(expected);
            const auto [cut, undo] = bench.cutAndUndo(half, expected, halfNodes);
            const double save = bench.editAndSave(savePath, round);
            const double close = bench.close();
            if (round == 0)
                continue;
            opens.push_back(open);
            reveals.push_back(reveal);
            clicks.push_back(click);
            keyPresses.push_back(keys.move);
            expandPresses.push_back(keys.expand);
            copies.push_back(copy);
            refreshes.push_back(refresh);
            saves.push_back(save);
            closes.push_back(close);
            cuts.push_back(cut);
            undos.push_back(undo);
        }
        figures["open"] = Median(opens);
        figures["reveal"] = Median(reveals);
        figures["click"] = Median(clicks);
        figures["keys"] = Median(keyPresses);
        figures["expand"] = Median(expandPresses);
        figures["copy"] = Median(copies);
        figures["refresh"] = Median(refreshes);
        figures["save"] = Median(saves);
        figures["close"] = Median(closes);
        figures["cut"] = Median(cuts);
        figures["undo"] = Median(undos);
        MeasureKeystroke(bench, folder.path(), runs, figures);
        figures["longline"] = MeasureShowText(bench, folder.path(), runs, true);
        figures["bigtext"] = MeasureShowText(bench, folder.path(), runs, false);
    }

    figures["expat"] = ExpatMedian(path, runs);
    MeasureSearch(path, runs, figures);

    std::printf("result");
    for (const auto& [key, value] : figures.values)
        std::printf(" %s=%.9g", key.c_str(), value);
    std::printf("\n");
    std::fflush(stdout);
    return 0;
}

// The QDom rounds of one file, each printed as soon as it is done: the parent stops this
// process when it runs over its time budget (QDom is quadratic in the depth).
int MeasureQDom(const std::string& path, int runs)
{
    int argc = 1;
    char name[] = "xmlviewer-bench";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    const Shape shape = ScanFile(path);
    const QString file = QFile::decodeName(QByteArray::fromStdString(path));
    for (int round = 0; round <= runs; ++round) {
        std::printf("qdom_round %d %.9g\n", round, QDomOpen(file, long(3 * shape.elements - 1)));
        std::fflush(stdout);
    }
    return 0;
}

// One open in this process and, with click, the reveal and the click on the deepest element
// after it: what perf record or heaptrack should look at (the open dominates a click profile;
// look below WindowBench::reveal and userClick).
int ProfileRun(const std::string& path, bool click, bool keys = false, bool refresh = false,
               bool undo = false)
{
    QTemporaryDir folder;
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(folder.path()));
    qputenv("XDG_STATE_HOME", QFile::encodeName(folder.path()));
    int argc = 1;
    char name[] = "xmlviewer-bench";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    Globals globals;
    const Shape shape = ScanFile(path);
    WindowBench bench;
    const double seconds = bench.open(QFile::decodeName(QByteArray::fromStdString(path)),
                                      long(3 * shape.elements - 1));
    if (refresh) {
        std::printf("%s: refresh %.3f s\n", path.c_str(),
                    bench.refresh(long(3 * shape.elements - 1)));
    } else if (undo) {
        const auto [half, halfNodes] = HalfElement(bench.window.mXML);
        for (int round = 0; round < 3; ++round) {
            const long expected = long(3 * shape.elements - 1);
            const auto [cut, undone] = bench.cutAndUndo(half, expected, halfNodes);
            const auto [redo, again] = bench.redoAndUndo(expected, halfNodes);
            std::printf("%s: cut %.3f s, undo %.3f s, redo %.3f s, undo %.3f s\n", path.c_str(),
                        cut, undone, redo, again);
        }
    } else if (keys) {
        bench.printKeys = true;
        const auto worst = bench.worstKeyPress();
        std::printf("%s: worst key press %.1f ms moving, %.1f ms expanding or collapsing\n",
                    path.c_str(), worst.move * 1000, worst.expand * 1000);
    } else if (click) {
        const double reveal = bench.reveal(bench.nodeKey(shape.deepest));
        const double clicked = bench.userClick(bench.nodeKey(shape.deepest));
        std::printf("%s: reveal %.1f ms, click %.1f ms\n", path.c_str(), reveal * 1000,
                    clicked * 1000);
    } else {
        std::printf("open %s: %.3f s, %ld tree nodes, peak resident %.0f MiB, resident after "
                    "%.0f MiB\n",
                    path.c_str(), seconds, long(3 * shape.elements - 1),
                    StatusKiB("VmHWM") / 1024.0, StatusKiB("VmRSS") / 1024.0);
    }
    std::fflush(stdout);
    // Out without tearing the window down, so that a profile holds only the work above.
    _exit(0);
}

// --- The parent: one child per file, then the table and the ratio lines ----------------------

// Runs this program with args in a child process and returns what it printed. A child still
// running after budgetSeconds (0: no limit) is killed; timedOut tells.
bool RunChild(const std::string& self, const std::vector<std::string>& args, double budgetSeconds,
              std::string& output, bool& timedOut, std::string& failure,
              double* childCpuSeconds = nullptr)
{
    timedOut = false;
    int fds[2];
    if (pipe(fds) != 0) {
        failure = "pipe failed";
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    std::vector<char*> argv{const_cast<char*>(self.c_str())};
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (spawned != 0) {
        close(fds[0]);
        failure = std::string("cannot start a child: ") + std::strerror(spawned);
        return false;
    }
    const auto deadline = Clock::now() + std::chrono::duration<double>(budgetSeconds);
    char buffer[4096];
    for (;;) {
        int waitMs = -1;
        if (budgetSeconds > 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline
                                                                                    - Clock::now());
            if (left.count() <= 0) {
                kill(pid, SIGKILL);
                timedOut = true;
                break;
            }
            waitMs = static_cast<int>(std::min<long long>(left.count(), 1000));
        }
        struct pollfd readable = {fds[0], POLLIN, 0};
        if (poll(&readable, 1, waitMs) <= 0)
            continue;
        const ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        output.append(buffer, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    struct rusage usage = {};
    wait4(pid, &status, 0, &usage);
    if (childCpuSeconds)
        *childCpuSeconds = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
                           + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    if (!timedOut && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
        failure = WIFSIGNALED(status)
                      ? "the child died of signal " + std::to_string(WTERMSIG(status))
                      : "the child failed (exit status " + std::to_string(WEXITSTATUS(status))
                            + ")";
        return false;
    }
    return true;
}

// Every "name=value" after the last "result" the child printed.
bool ParseResult(const std::string& output, Figures& figures)
{
    const std::size_t at = output.rfind("result ");
    if (at == std::string::npos)
        return false;
    const QList<QByteArray> fields
        = QByteArray::fromStdString(output.substr(at + 7)).trimmed().split(' ');
    for (const QByteArray& field : fields) {
        const int equals = field.indexOf('=');
        if (equals > 0)
            figures[field.left(equals).toStdString()] = field.mid(equals + 1).toDouble();
    }
    return true;
}

// The QDom figure of one file within budgetSeconds: the median of the measured rounds that
// finished, else the warm-up round, else (nothing finished) the budget itself as a lower bound.
void RunQDom(const std::string& self, const std::string& path, int runs, double budgetSeconds,
             Figures& figures)
{
    std::string output, failure;
    bool timedOut = false;
    double childCpu = 0;
    const auto start = Clock::now();
    RunChild(self, {"--qdom", std::to_string(runs), path}, budgetSeconds, output, timedOut, failure,
             &childCpu);
    const double elapsed = CpuClock() ? childCpu
                                      : std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> measured;
    double warmUp = -1;
    for (const QByteArray& line : QByteArray::fromStdString(output).split('\n')) {
        const QList<QByteArray> words = line.split(' ');
        if (words.size() != 3 || words[0] != "qdom_round")
            continue;
        if (words[1] == "0")
            warmUp = words[2].toDouble();
        else
            measured.push_back(words[2].toDouble());
    }
    figures["qdom_rounds"] = static_cast<double>(measured.size());
    figures["qdom_at_least"] = 0;
    if (!measured.empty()) {
        figures["qdom"] = Median(measured);
    } else if (warmUp >= 0) {
        figures["qdom"] = warmUp;
    } else {
        figures["qdom"] = elapsed;
        figures["qdom_at_least"] = 1;
    }
    if (!timedOut && !failure.empty())
        std::fprintf(stderr, "xmlviewer-bench: qdom on %s: %s\n", path.c_str(), failure.c_str());
}

std::string Ratio(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, value < 0.1 ? "%.3f" : "%.2f", value);
    return text;
}

std::string RatioLine(const std::string& path, Figures& f)
{
    const double reference = f["expat"];
    const double rss = (f["rss_peak_kib"] - f["rss_before_kib"]) * 1024.0 / f["bytes"];
    char click[32], keys[32], expand[32];
    std::snprintf(click, sizeof click, "%.1f", f["click"] * 1000);
    std::snprintf(keys, sizeof keys, "%.1f", f["keys"] * 1000);
    std::snprintf(expand, sizeof expand, "%.1f", f["expand"] * 1000);
    const std::string qdomMark = f["qdom_at_least"] != 0 ? "+" : "";
    return "ratios " + path + " open=" + Ratio(f["open"] / reference) + " refresh="
           + Ratio(f["refresh"] / reference) + " close=" + Ratio(f["close"] / reference)
           + " copy=" + Ratio(f["copy"] / reference) + " save=" + Ratio(f["save"] / reference)
           + " keystroke=" + Ratio(f["keystroke"] / f["memcpy"]) + " click=" + click
           + " keys=" + keys + " expand=" + expand + " rss=" + Ratio(rss) + " qdom="
           + Ratio(f["qdom"] / f["open"]) + qdomMark + " undo=" + Ratio(f["undo"] / f["cut"])
           + " find=" + Ratio(f["find"] / reference) + " count=" + Ratio(f["count"] / reference)
           + " replaceall=" + Ratio(f["replaceall"] / reference)
           + " longline=" + Ratio(f["longline"]) + " bigtext=" + Ratio(f["bigtext"]);
}

void PrintHeader()
{
    std::printf("times: %s\n", CpuClock() ? "process CPU time" : "wall clock");
    std::printf("%-34s %7s %9s %8s %8s %8s %8s %8s %8s %9s %8s %8s %9s %9s %8s %8s %8s %8s %8s "
                "%8s %8s %8s\n",
                "file", "MiB", "nodes", "expat s", "open s", "refr s", "close s", "copy s",
                "save s", "reveal ms", "click ms", "keys ms", "expand ms", "key ms", "copy ms",
                "qdom s", "peak MiB", "find s", "count s", "repl s", "matches", "replaced");
}

void PrintRow(const std::string& path, Figures& f)
{
    std::string name = path.substr(path.find_last_of('/') + 1);
    if (name.size() > 34)
        name = "..." + name.substr(name.size() - 31);
    std::printf(
        "%-34s %7.1f %9.0f %8.3f %8.3f %8.3f %8.3f %8.3f %8.3f %9.1f %8.2f %8.1f %9.1f %9.3f "
        "%8.3f %8.3f %8.0f %8.3f %8.3f %8.3f %8.0f %8.0f\n",
        name.c_str(), f["bytes"] / 1048576, f["items"], f["expat"], f["open"], f["refresh"],
        f["close"], f["copy"], f["save"], f["reveal"] * 1000, f["click"] * 1000, f["keys"] * 1000,
        f["expand"] * 1000, f["keystroke"] * 1000, f["memcpy"] * 1000, f["qdom"],
        (f["rss_peak_kib"] - f["rss_before_kib"]) / 1024, f["find"], f["count"], f["replaceall"],
        f["count_matches"], f["replaced"]);
    std::fflush(stdout);
}

[[noreturn]] void Usage()
{
    std::fprintf(stderr,
                 "usage: xmlviewer-bench [--cpu] [--runs N] [--qdom-budget SECONDS] FILE...\n"
                 "       xmlviewer-bench --open-only FILE | --click-only FILE | --keys-only FILE\n"
                 "       xmlviewer-bench [--cpu] --search-only FILE\n"
                 "       xmlviewer-bench --refresh-only FILE | --undo-only FILE\n");
    std::exit(2);
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_QPA_PLATFORMTHEME", "");
    std::vector<std::string> args(argv + 1, argv + argc);
    while (!args.empty() && args[0] == "--cpu") {
        qputenv("XMLVIEWER_BENCH_CLOCK", "cpu");
        args.erase(args.begin());
    }
    try {
        if (args.size() == 3 && args[0] == "--child")
            return MeasureFile(args[2], std::max(1, std::atoi(args[1].c_str())));
        if (args.size() == 3 && args[0] == "--qdom")
            return MeasureQDom(args[2], std::max(1, std::atoi(args[1].c_str())));
        if (args.size() == 2 && args[0] == "--open-only")
            return ProfileRun(args[1], false);
        if (args.size() == 2 && args[0] == "--click-only")
            return ProfileRun(args[1], true);
        if (args.size() == 2 && args[0] == "--keys-only")
            return ProfileRun(args[1], false, true);
        if (args.size() == 2 && args[0] == "--search-only")
            return SearchOnly(args[1], 3);
        if (args.size() == 2 && args[0] == "--refresh-only")
            return ProfileRun(args[1], false, false, true);
        if (args.size() == 2 && args[0] == "--undo-only")
            return ProfileRun(args[1], false, false, false, true);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "xmlviewer-bench: %s\n", error.what());
        return 1;
    }

    int runs = 3;
    double qdomBudget = 180;
    while (args.size() >= 2 && (args[0] == "--runs" || args[0] == "--qdom-budget")) {
        if (args[0] == "--runs")
            runs = std::atoi(args[1].c_str());
        else
            qdomBudget = std::atof(args[1].c_str());
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.empty() || runs < 1)
        Usage();
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) {
        std::fprintf(stderr, "xmlviewer-bench: cannot find this program\n");
        return 1;
    }
    self[length] = '\0';

    PrintHeader();
    std::vector<std::string> lines;
    int failures = 0;
    for (const std::string& path : args) {
        Figures figures;
        std::string output, failure;
        bool timedOut = false;
        if (RunChild(self, {"--child", std::to_string(runs), path}, 0, output, timedOut, failure)
            && ParseResult(output, figures)) {
            RunQDom(self, path, runs, qdomBudget, figures);
            PrintRow(path, figures);
            lines.push_back(RatioLine(path, figures));
        } else {
            if (failure.empty())
                failure = "the child gave no result";
            std::printf("%s: %s\n", path.c_str(), failure.c_str());
            std::fflush(stdout);
            lines.push_back("ratios " + path + " failed: " + failure);
            ++failures;
        }
    }
    for (const std::string& line : lines)
        std::printf("%s\n", line.c_str());
    return failures ? 1 : 0;
}

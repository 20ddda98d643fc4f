// The program as it starts (Main), with a script of edits for the kill tests:
//     recovery-child FILE OUT PART
// opens FILE and makes one edit every few milliseconds through the window's widgets and
// handlers (rename, typing, attribute removal and value typing, cut, a drop of PART, undo,
// redo). After each edit it syncs the journal, writes the document it then holds to
// OUT/state-N.xml and prints N. Then it waits to be killed.
#include "DropTextBox.h"
#include "Module1.h"
#include "TreeControl.h"
#include "frmXMLViewer.h"

#include <QApplication>
#include <QFile>
#include <QListWidget>
#include <QMimeData>
#include <QTimer>
#include <QUrl>

#include <cstdio>
#include <functional>
#include <vector>

namespace {

// Returns the first top-level widget that is a frmXMLViewer, or nullptr; each timer tick looks
// again, since the window only appears once Main has created it.
frmXMLViewer* FindWindow()
{
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* window = qobject_cast<frmXMLViewer*>(widget))
            return window;
    }
    return nullptr;
}

// Selects the node as a user click would: the tree selection moves to the node's tree key, then
// the click handler loads the panels for it.
void Select(frmXMLViewer& w, XMLKey key)
{
    w.TreeView1->SetSelectedItem(
        w.TreeView1->Nodes().Item(QString::fromStdString(TreeKeyFromKey(key))));
    w.TreeView1_Click();
}

XMLKey Key(const XMLDocument& node)
{
    return KeyFromText(node.Key());
}

// Text always goes at the end of the box, wherever its cursor was left.
void Type(TextBox* box, const QString& text)
{
    box->moveCursor(QTextCursor::End);
    box->insertPlainText(text);
}

} // namespace

int main(int argc, char** argv)
{
    // The program name plus FILE, OUT and PART; anything else prints the usage and exits with 2.
    if (argc != 4) {
        std::fputs("usage: recovery-child FILE OUT PART\n", stderr);
        return 2;
    }
    QApplication app(argc, argv);
    const QString file = QString::fromLocal8Bit(argv[1]);
    const QString out = QString::fromLocal8Bit(argv[2]);
    const QString part = QString::fromLocal8Bit(argv[3]);

    using Edit = std::function<void(frmXMLViewer&)>;
    const auto book = [](frmXMLViewer& w, int n) { return w.mXML.Children().Item(n); };
    // Looked up at each edit, so the key follows the document as the earlier edits changed it.
    const auto secondText = [book](frmXMLViewer& w) { return KeyFromText(book(w, 2).TextKey(0)); };
    const std::vector<Edit> edits = {
        [book](frmXMLViewer& w) {
            Select(w, Key(book(w, 3)));
            bool cancel = false;
            QString name = QStringLiteral("rack");
            // Calls the rename handler directly, with cancel false, as a finished label edit
            // would.
            w.TreeView1_AfterLabelEdit(cancel, name);
        },
        [secondText](frmXMLViewer& w) {
            Select(w, secondText(w));
            Type(w.txtText, QStringLiteral(" a"));
        },
        [](frmXMLViewer& w) { Type(w.txtText, QStringLiteral("b")); },
        [](frmXMLViewer& w) { Type(w.txtText, QStringLiteral("c")); },
        [book](frmXMLViewer& w) {
            Select(w, Key(book(w, 1)));
            // Row 0 is selected so that Remove takes the first attribute.
            w.lstName->setCurrentRow(0, QItemSelectionModel::ClearAndSelect);
            w.cmdRemove_Click();
        },
        [](frmXMLViewer& w) {
            // Row 0 is selected again so the typing goes into the value of the attribute now first
            // in the list.
            w.lstName->setCurrentRow(0, QItemSelectionModel::ClearAndSelect);
            Type(w.txtValue, QStringLiteral("-x"));
        },
        [](frmXMLViewer& w) { Type(w.txtValue, QStringLiteral("y")); },
        [book](frmXMLViewer& w) {
            Select(w, Key(book(w, 1).Children().Item(1)));
            w.mnuCut_Click();
        },
        [secondText, part](frmXMLViewer& w) {
            Select(w, secondText(w));
            QMimeData drop;
            drop.setUrls({QUrl::fromLocalFile(part)});
            w.txtText_OLEDragDrop(&drop);
        },
        [](frmXMLViewer& w) { w.mnuUndo_Click(); },
        [](frmXMLViewer& w) { w.mnuRedo_Click(); },
        [secondText](frmXMLViewer& w) {
            Select(w, secondText(w));
            Type(w.txtText, QStringLiteral("d"));
        },
        [](frmXMLViewer& w) { Type(w.txtText, QStringLiteral("e")); },
    };

    // Counts the edits done; because it is raised before naming the file, the first edit writes
    // state-1.xml.
    std::size_t next = 0;
    QTimer script;
    script.setInterval(5);
    QObject::connect(&script, &QTimer::timeout, [&] {
        frmXMLViewer* window = FindWindow();
        if (window == nullptr)
            return;
        // After the last edit the timer stops, but Main's event loop keeps the process alive until
        // it is killed.
        if (next == edits.size()) {
            script.stop();
            return;
        }
        edits[next](*window);
        ++next;
        const QString state = out + QStringLiteral("/state-%1.xml").arg(next);
        // Written to a .tmp file and renamed, so state-N.xml never exists half written; a failed
        // open aborts the child.
        QFile snapshot(state + QStringLiteral(".tmp"));
        if (!snapshot.open(QIODevice::WriteOnly))
            std::abort();
        snapshot.write(QByteArray::fromStdString(window->mXML.XML()));
        snapshot.close();
        QFile::rename(state + QStringLiteral(".tmp"), state);
        window->FlushJournal();
        // N is printed and stdout flushed only after the state file and the journal are written,
        // so the parent reading N finds both.
        std::printf("%zu\n", next);
        std::fflush(stdout);
    });
    script.start();
    // The timer started above first fires inside the event loop that Main runs.
    return Main(file);
}

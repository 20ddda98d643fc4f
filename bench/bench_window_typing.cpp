// Typing into a large text segment, of 80-character lines and of one line with no break.
// Every keystroke writes the segment's whole text into the document, so a keystroke costs at
// least the document's SetText plus the text box's own work; everything the handler adds on
// top must stay small and linear.
//
// Measured in the same run, on the same text:
//   keystroke  QTest::keyClick into the window's text box (handler included)
//   document   XMLDocument::SetText with the whole text alone
//   widget     QTest::keyClick into a bare TextBox of the same size, no handler (for the lines,
//              a QPlainTextEdit's figure is printed beside it)
//   convert    the box's text to UTF-8 once (what the handler adds besides SetText)
//   handler    txtText_Change alone, after one character was added to the box
//   memcpy     one memcpy of the text's UTF-8
// and prints keystroke / (document + widget + convert), handler / memcpy, the growth from 1 MB
// to 10 MB, and the resident memory each keystroke leaves behind.
//
// Usage: bench_window_typing [megabytes=10] [keystrokes=20]

#include "DropTextBox.h"
#include "EditingSupport.h"
#include "Globals.h"
#include "ScriptedPlatform.h"
#include "TextBox.h"
#include "TreeControl.h"
#include "frmXMLViewer.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

struct Figures
{
    double keystrokeMemoryMB = 0; // resident memory added per keystroke
    double keystroke = 0;
    double document = 0;
    double widget = 0;
    double plainTextEdit = 0; // -1: not measured
    double convert = 0;
    double handler = 0;
    double memcpy = 0;
};

// A text segment of about megabytes MB: lines of 79 characters, or one line with no break.
QByteArray LargeDocument(int megabytes, bool oneLine)
{
    const QByteArray line = QByteArray(78, 'a') + (oneLine ? 'b' : '\n');
    const int lines = megabytes * 1024 * 1024 / line.size();
    QByteArray xml = "<r><t>";
    xml.reserve(lines * line.size() + 32);
    for (int i = 0; i < lines; ++i)
        xml += line;
    xml += "</t></r>";
    return xml;
}

// Resident memory of this process in MB (Linux).
double ResidentMB()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields[1].toDouble() * 4096 / (1024 * 1024) : 0;
}

template<typename Step>
double MillisecondsPerStep(int steps, Step&& step)
{
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < steps; ++i)
        step();
    return double(timer.nsecsElapsed()) / 1e6 / steps;
}

Figures Measure(const QTemporaryDir& dir, int megabytes, int keystrokes, bool oneLine)
{
    const QString path = dir.filePath(QStringLiteral("large.xml"));
    {
        QFile file(path);
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        file.write(LargeDocument(megabytes, oneLine));
    }

    Figures figures;
    frmXMLViewer window;
    window.Form_Load(QString());
    window.show();
    window.OpenFile(path);
    // The text node inside <t>.
    const XMLDocument t = window.mXML.Children().Item(1);
    const QString key = QLatin1Char(kTreeKeyPrefix) + QString::fromStdString(t.TextKey(0));
    window.TreeView1->SetSelectedItem(window.TreeView1->Nodes().Item(key));
    window.TreeView1_Click();
    window.txtText->setFocus();
    window.txtText->moveCursor(QTextCursor::End);
    QApplication::processEvents();

    const double residentBefore = ResidentMB();
    figures.keystroke = MillisecondsPerStep(keystrokes,
                                            [&] { QTest::keyClick(window.txtText, Qt::Key_X); });
    figures.keystrokeMemoryMB = (ResidentMB() - residentBefore) / keystrokes;

    const XMLKey k = KeyFromTreeKey(key.toStdString());
    const std::string text = editing::BoxText(window.txtText).toStdString();
    if (text.size() < size_t(megabytes) * 1000 * 1000 || !window.mDirty)
        std::fprintf(stderr, "warning: the keystrokes did not reach the document\n");
    {
        // As inside the handler: the document's TextChanged must not reload the box.
        editing::FlagScope updating(window.mUpdating, editing::FlagScope::Clear);
        const std::string texts[2] = {text + 'y', text};
        int i = 0;
        figures.document = MillisecondsPerStep(keystrokes,
                                               [&] { window.mXML.SetText(k, texts[i++ % 2]); });
    }
    figures.convert = MillisecondsPerStep(keystrokes, [&] {
        volatile size_t size = editing::BoxText(window.txtText).toStdString().size();
        (void)size;
    });

    {
        // The box changes outside the timing (mUpdating keeps the handler out), then the
        // handler runs as a keystroke would run it.
        QElapsedTimer timer;
        qint64 nanoseconds = 0;
        for (int i = 0; i < keystrokes; ++i) {
            {
                editing::FlagScope updating(window.mUpdating, editing::FlagScope::Clear);
                window.txtText->insertPlainText(QStringLiteral("z"));
            }
            timer.start();
            window.txtText_Change();
            nanoseconds += timer.nsecsElapsed();
        }
        figures.handler = double(nanoseconds) / 1e6 / keystrokes;
        const std::string source = editing::BoxText(window.txtText).toStdString();
        std::string target(source.size(), '\0');
        figures.memcpy = MillisecondsPerStep(keystrokes, [&] {
            std::memcpy(target.data(), source.data(), source.size());
            asm volatile("" : : "r"(target.data()) : "memory");
        });
    }

    const auto typeInto = [&](auto& box) {
        box.resize(window.txtText->size());
        box.setFont(window.txtText->font());
        box.setPlainText(window.txtText->toPlainText());
        box.show();
        box.setFocus();
        box.moveCursor(QTextCursor::End);
        QApplication::processEvents();
        return MillisecondsPerStep(keystrokes, [&] { QTest::keyClick(&box, Qt::Key_X); });
    };
    TextBox bare;
    figures.widget = typeInto(bare);
    // A QPlainTextEdit takes seconds per keystroke in a long line: only lines are measured.
    QPlainTextEdit plain;
    figures.plainTextEdit = oneLine ? -1 : typeInto(plain);

    // The edits are thrown away: no journal is left to offer to the next window.
    window.mDirty = false;
    window.DiscardJournal();
    return figures;
}

void Print(int megabytes, const char* shape, const Figures& f)
{
    std::printf("%s\n", shape);
    if (f.plainTextEdit >= 0)
        std::printf("        (a QPlainTextEdit: %.2f ms a keystroke)\n", f.plainTextEdit);
    std::printf("%3d MB  keystroke %8.2f ms   document %8.2f ms   widget %8.2f ms   "
                "convert %7.2f ms   keystroke/(document+widget+convert) %.2f   "
                "memory kept per keystroke %.1f MB\n"
                "        handler %8.2f ms   memcpy %7.2f ms   handler/memcpy %.1f\n",
                megabytes, f.keystroke, f.document, f.widget, f.convert,
                f.keystroke / (f.document + f.widget + f.convert), f.keystrokeMemoryMB, f.handler,
                f.memcpy, f.handler / f.memcpy);
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_QPA_PLATFORMTHEME", "");
    QTemporaryDir dir;
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(dir.path()));
    qputenv("XDG_STATE_HOME", QFile::encodeName(dir.path()));
    QApplication app(argc, argv);
    const int megabytes = argc > 1 ? std::atoi(argv[1]) : 10;
    const int keystrokes = argc > 2 ? std::atoi(argv[2]) : 20;

    gPathTools = std::make_unique<PathTools>();
    gRegistry = std::make_unique<RegistryStore>();
    ScriptedPlatform platform; // no dialog may open

    for (const bool oneLine : {false, true}) {
        const char* shape = oneLine ? "one line with no break" : "lines of 79 characters";
        const Figures small = Measure(dir, 1, keystrokes, oneLine);
        Print(1, shape, small);
        const Figures large = Measure(dir, megabytes, keystrokes, oneLine);
        Print(megabytes, shape, large);
        std::printf("growth of a keystroke from 1 MB to %d MB: %.1fx (linear: %dx)\n", megabytes,
                    large.keystroke / small.keystroke, megabytes);
    }
    if (!platform.messages.empty())
        std::printf("messages shown: %zu (first: %s)\n", platform.messages.size(),
                    platform.messages.front().text.toUtf8().constData());
    gRegistry.reset();
    gPathTools.reset();
    return 0;
}

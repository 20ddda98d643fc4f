// Start-up and shutdown: the stored folder, the command line, and the program's own entry.
#include "ScriptedPlatform.h"
#include "ViewerFixture.h"

#include "Globals.h"
#include "Module1.h"
#include "Settings.h"
#include "TreeControl.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QPointer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

namespace {

// Three registry key paths, each the parent of the next. A first LoadSettings must create all of
// them.
const char* const kChain[] = {"HKEY_LOCAL_MACHINE\\Software", "HKEY_LOCAL_MACHINE\\Software\\Tarvo",
                              "HKEY_LOCAL_MACHINE\\Software\\Tarvo\\Data"};

// What the main window looked like the moment it was first shown.
struct FirstShow
{
    bool seen = false;
    // treeNodes stays -1 until a show is recorded, so a missing show cannot pass as an empty tree.
    QString title;
    int treeNodes = -1;
};

// Runs Main as the executable does; the window is closed as soon as it has been shown.
class MainRun : public QObject
{
public:
    FirstShow shown;

    int run(const QString& commandLine)
    {
        // The filter sits on the whole application, so it sees the Show event of the window Main
        // creates.
        qApp->installEventFilter(this);
        // Never hang the suite if the window does not come up.
        QTimer watchdog;
        watchdog.setSingleShot(true);
        // After 20 seconds the watchdog exits the event loop with 99. A window that never shows
        // then fails the exit-code check instead of hanging the suite.
        QObject::connect(&watchdog, &QTimer::timeout, [] { QApplication::exit(99); });
        watchdog.start(20000);
        const int code = Main(commandLine);
        qApp->removeEventFilter(this);
        return code;
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // Only the first Show of an frmXMLViewer is recorded. Close is queued with a zero delay so
        // the show completes first, and the QPointer skips the close if the window is already
        // gone.
        if (event->type() == QEvent::Show && !shown.seen) {
            if (auto* window = qobject_cast<frmXMLViewer*>(watched)) {
                shown = {true, window->windowTitle(), window->TreeView1->Nodes().Count()};
                QTimer::singleShot(0, window, [w = QPointer<frmXMLViewer>(window)] {
                    if (w)
                        w->close();
                });
            }
        }
        // Returning false lets every event, including the recorded Show, continue to its target.
        return false;
    }
};

} // namespace

class Startup : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        // Config and state locations point into the temporary directory, so each test's settings
        // store starts absent and stays out of the user's own.
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(dir.filePath("config")));
        qputenv("XDG_STATE_HOME", QFile::encodeName(dir.filePath("state")));
        gLastPathOpened.clear();
    }
    void TearDown() override
    {
        // The globals are reset so the next test does not inherit a store, path tools or a folder.
        gRegistry.reset();
        gPathTools.reset();
        gLastPathOpened.clear();
    }
    std::string storedFolder() const
    {
        // A fresh RegistryStore, separate from gRegistry, reads the value back from the store
        // file, showing what was actually saved.
        RegistryStore store;
        std::string value;
        store.ReadValue(kSettingsKey, kSettingsValue, value);
        return value;
    }

    QTemporaryDir dir;
    ScriptedPlatform platform;
};

TEST_F(Startup, FirstRunCreatesTheKeyChainAndReadsNothing)
{
    gRegistry = std::make_unique<RegistryStore>();
    for (const char* key : kChain)
        ASSERT_FALSE(gRegistry->KeyExists(key));
    // The leftover value shows that LoadSettings clears the folder when nothing is stored.
    gLastPathOpened = "left over";
    LoadSettings();
    for (const char* key : kChain)
        EXPECT_TRUE(gRegistry->KeyExists(key)) << key;
    EXPECT_EQ(gLastPathOpened, "");
    EXPECT_TRUE(platform.messages.empty());
}

TEST_F(Startup, SavedFolderIsReadBackUnchanged)
{
    gRegistry = std::make_unique<RegistryStore>();
    // A space and a non-ASCII character check that the stored folder round-trips unchanged.
    gLastPathOpened = "/data/caf\u00e9 files/";
    SaveSettings();
    gLastPathOpened.clear();
    // A new store before loading makes the value come from what SaveSettings wrote.
    gRegistry = std::make_unique<RegistryStore>();
    LoadSettings();
    EXPECT_EQ(gLastPathOpened, "/data/caf\u00e9 files/");
}

TEST_F(Startup, DamagedStoreIsReportedAndTheFolderKept)
{
    gRegistry = std::make_unique<RegistryStore>();
    ASSERT_TRUE(
        QDir().mkpath(QFileInfo(QString::fromStdString(gRegistry->File().string())).path()));
    QFile damaged(QString::fromStdString(gRegistry->File().string()));
    ASSERT_TRUE(damaged.open(QIODevice::WriteOnly));
    // Bytes that do not form a store, so LoadSettings must take its damaged-store path.
    damaged.write("\x01\x02 not a store \xff\xfe\n[[[");
    damaged.close();
    gLastPathOpened = "/kept/";
    LoadSettings();
    ASSERT_EQ(platform.messages.size(), 1u);
    EXPECT_EQ(platform.messages[0].buttons, MsgButtons::OK);
    // The message must name the damaged file moved aside under the ".damaged" suffix, and that
    // file must exist.
    const QString aside = QString::fromStdString(gRegistry->File().string()) + ".damaged";
    EXPECT_TRUE(platform.messages[0].text.contains("\"" + aside + "\""))
        << platform.messages[0].text.toStdString();
    EXPECT_TRUE(QFile::exists(aside));
    EXPECT_EQ(gLastPathOpened, "/kept/");

    // Once only: the end of this run and the next start are silent and remember the folder.
    SaveSettings();
    gLastPathOpened.clear();
    gRegistry = std::make_unique<RegistryStore>();
    LoadSettings();
    EXPECT_EQ(platform.messages.size(), 1u);
    EXPECT_EQ(gLastPathOpened, "/kept/");
}

TEST_F(Startup, MainWithoutFileShowsNewDocument)
{
    MainRun main;
    EXPECT_EQ(main.run(QString()), 0);
    ASSERT_TRUE(main.shown.seen);
    EXPECT_EQ(main.shown.title, "XML Viewer");
    EXPECT_EQ(main.shown.treeNodes, 2);
    EXPECT_TRUE(platform.messages.empty());
    EXPECT_EQ(storedFolder(), "");
}

TEST_F(Startup, MainOpensCommandLineFileBeforeShowingAndStoresItsFolder)
{
    ASSERT_TRUE(QDir(dir.path()).mkpath("in"));
    const QString file = dir.filePath("in/start.xml");
    QFile out(file);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write("<start><a/><b/></start>");
    out.close();

    MainRun main;
    // The path is quoted as it would be on a command line, so a path containing spaces stays one
    // argument.
    EXPECT_EQ(main.run("\"" + file + "\""), 0);
    ASSERT_TRUE(main.shown.seen);
    EXPECT_EQ(main.shown.title, "XML Viewer [start.xml]");
    EXPECT_EQ(main.shown.treeNodes, 8);
    EXPECT_TRUE(platform.messages.empty());
    EXPECT_EQ(QDir::cleanPath(QString::fromStdString(storedFolder())),
              QDir::cleanPath(dir.filePath("in")));
}

TEST_F(Startup, MainStartsDespiteADamagedStore)
{
    const QString store = QString::fromStdString(RegistryStore().File().string());
    ASSERT_TRUE(QDir().mkpath(QFileInfo(store).path()));
    QFile damaged(store);
    ASSERT_TRUE(damaged.open(QIODevice::WriteOnly));
    damaged.write("\x01\x02 not a store \xff\xfe\n[[[");
    damaged.close();

    MainRun main;
    main.run(QString());
    EXPECT_TRUE(main.shown.seen);
    EXPECT_EQ(main.shown.title, "XML Viewer");
    // The one message comes from the damaged store, and the shutdown save must add no second one.
    EXPECT_EQ(platform.messages.size(), 1u) << "one message for the start and the end together";

    MainRun second;
    second.run(QString());
    EXPECT_EQ(platform.messages.size(), 1u) << "the next run is silent";
}

TEST_F(Startup, ReleasingTheWindowStoresTheFolderOnce)
{
    gPathTools = std::make_unique<PathTools>();
    gRegistry = std::make_unique<RegistryStore>();
    QFile out(dir.filePath("doc.xml"));
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write("<doc/>");
    out.close();
    {
        // The window is scoped so its destructor runs at the closing brace, after Form_Terminate
        // has already stored the folder.
        frmXMLViewer window;
        window.Form_Load(dir.filePath("doc.xml"));
        EXPECT_EQ(window.windowTitle(), "XML Viewer [doc.xml]");
        EXPECT_EQ(storedFolder(), "");
        window.Form_Terminate();
        EXPECT_EQ(QDir::cleanPath(QString::fromStdString(storedFolder())),
                  QDir::cleanPath(dir.path()));
        // If the release stored again, it would write this changed folder, and the final check
        // would fail.
        gLastPathOpened = "/changed/after/terminate/";
    }
    // The release did not store a second time.
    EXPECT_EQ(QDir::cleanPath(QString::fromStdString(storedFolder())), QDir::cleanPath(dir.path()));
}

TEST(StartupExecutable, WithoutDisplayExplainsAndFails)
{
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // With every display variable removed, the executable must exit normally with code 1 and
    // explain "no display" on stderr.
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    env.remove("QT_QPA_PLATFORM");
    process.setProcessEnvironment(env);
    process.start(XMLVIEWER_BIN, {});
    // The 30-second wait keeps a hung executable from stalling the suite.
    ASSERT_TRUE(process.waitForFinished(30000));
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 1);
    EXPECT_TRUE(process.readAllStandardError().contains("no display"));
}

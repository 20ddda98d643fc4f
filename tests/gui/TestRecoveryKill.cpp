// The real program killed while it edits: a child (tests/gui/child/RecoveryChild.cpp: Main and
// a script of edits) reports each edit it synced and the document it then held; it is killed
// with SIGKILL, or sent SIGTERM, at a random moment. The next start restores exactly the edits
// the journal holds, and a save of them is the document the killed window had.
#include "EditingFixture.h"

#include "RecoveryJournal.h"

#include <QDir>
#include <QProcess>

#include <csignal>
#include <random>

namespace {

class RecoveryKill : public EditingFixture
{
protected:
    // Starts the child on a fresh copy of the file, waits until it reported `edits` synced
    // edits, then a random pause, then sends sig. Returns the last edit it reported.
    int runAndKill(int edits, int sig, std::mt19937& random)
    {
        writeFile("library.xml", libraryBytes());
        QDir(path("out")).removeRecursively();
        QDir().mkpath(path("out"));
        writeFile("part.xml", "<part n=\"1\">dropped</part>");
        QProcess child;
        child.setProgram(QStringLiteral(RECOVERY_CHILD_BIN));
        child.setArguments({path("library.xml"), path("out"), path("part.xml")});
        child.setProcessChannelMode(QProcess::SeparateChannels);
        child.start();
        EXPECT_TRUE(child.waitForStarted(10000));
        int reported = 0;
        while (reported < edits && child.state() == QProcess::Running) {
            if (!child.canReadLine() && !child.waitForReadyRead(20000))
                break;
            while (child.canReadLine())
                reported = child.readLine().trimmed().toInt();
        }
        EXPECT_GE(reported, edits) << child.readAllStandardError().toStdString();
        QTest::qSleep(std::uniform_int_distribution<int>(0, 15)(random));
        ::kill(static_cast<pid_t>(child.processId()), sig);
        EXPECT_TRUE(child.waitForFinished(20000));
        while (child.canReadLine())
            reported = child.readLine().trimmed().toInt();
        if (sig == SIGTERM) {
            // The close path ran: a normal exit, and no question waited for an answer.
            EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
            EXPECT_EQ(child.exitCode(), 0) << child.readAllStandardError().toStdString();
        } else {
            EXPECT_EQ(child.exitStatus(), QProcess::CrashExit);
        }
        return reported;
    }

    std::string state(int n) const
    {
        return readFile(path(QStringLiteral("out/state-%1.xml").arg(n))).toStdString();
    }
    bool hasState(int n) const
    {
        return QFile::exists(path(QStringLiteral("out/state-%1.xml").arg(n)));
    }

    // Starts the window on the file, restoring with Return's answer, and saves.
    std::string restoreAndSave()
    {
        platform->queueMessageBoxAnswer(MsgAnswer::Yes);
        startWindow(path("library.xml"));
        EXPECT_TRUE(window->mDirty);
        const std::string restored = window->mXML.XML();
        trigger("mnusave");
        XMLDocument saved = XMLDocument::Create();
        saved.LoadFile(path("library.xml").toStdString());
        EXPECT_EQ(saved.XML(), restored) << "the save holds what was restored";
        EXPECT_TRUE(QDir(QString::fromStdString(RecoveryJournal::Folder()))
                        .entryList({QStringLiteral("*.journal")})
                        .isEmpty());
        return restored;
    }
};

} // namespace

// Killed outright, the window loses at most the edit it was making: the restored document is
// the last one it reported synced, or the next if that edit was synced but not reported.
TEST_F(RecoveryKill, SigkillAfterEditsRestoresTheSyncedEdits)
{
    std::mt19937 random(std::random_device{}());
    for (const int edits : {1, 3, 6, 9, 13}) {
        SCOPED_TRACE(edits);
        const int reported = runAndKill(edits, SIGKILL, random);
        const std::string restored = restoreAndSave();
        const bool last = restored == state(reported);
        const bool next = hasState(reported + 1) && restored == state(reported + 1);
        EXPECT_TRUE(last || next) << "restored: " << restored << "\nreported " << reported << ": "
                                  << state(reported);
        XMLDocument original = XMLDocument::Create();
        original.LoadFile(TEST_DATA_DIR "/edit/library.xml");
        EXPECT_NE(restored, original.XML()) << "edits were restored";
    }
}

// SIGTERM (logout, shutdown) goes through the close path: every edit made is kept, and the
// process exits by itself without asking.
TEST_F(RecoveryKill, SigtermKeepsEveryEditAndExitsWithoutAsking)
{
    std::mt19937 random(std::random_device{}());
    for (const int edits : {2, 7, 13}) {
        SCOPED_TRACE(edits);
        const int reported = runAndKill(edits, SIGTERM, random);
        EXPECT_FALSE(hasState(reported + 1)) << "an edit made after it was last reported";
        EXPECT_EQ(restoreAndSave(), state(reported));
    }
}

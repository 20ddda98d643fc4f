/*
 * Tests RegistryStore, which keeps backslash-separated keys and named string values in a text
 * file. The tests use the store's public calls and also read or write the file's bytes directly.
 * Each test gets a fresh temporary folder from the fixture, and the store's file sits two levels
 * down and does not yet exist. The tests cover key path rules, values read back through a second
 * store, the file's text form, and how damaged, unreadable or unwritable files are reported. They
 * also cover writes through a symbolic link, two forked processes writing at once, and where the
 * default constructor places the file.
 */
#include "RegistryStore.h"
#include "SaveFaults.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Written without a trailing backslash; several tests add one to show that both spellings name the
// same key.
const std::string kData = "HKEY_LOCAL_MACHINE\\Software\\Tarvo\\Data";

class RegistryStoreTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp fills in the six X characters in place, which is why it gets the string's
        // writable buffer; the string then names the folder it created.
        std::string pattern = (fs::temp_directory_path() / "registrystore.XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
        // The settings subfolder is not created here, so tests can see whether the store makes
        // folders and whether a read leaves the file uncreated.
        m_file = m_dir / "settings" / "settings.ini";
    }
    // Removes everything a test leaves, including lock files and damaged copies kept beside the
    // file.
    void TearDown() override { fs::remove_all(m_dir); }

    void WriteRaw(const std::string& content)
    {
        fs::create_directories(m_file.parent_path());
        // Binary mode writes the bytes exactly, so CRLF endings and control bytes in planted
        // content reach the store unchanged.
        std::ofstream(m_file, std::ios::binary) << content;
    }
    // Returns the file's exact bytes, or an empty string when the file is missing, because nothing
    // is copied from a stream that failed to open.
    std::string ReadRaw() const
    {
        std::ifstream in(m_file, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    fs::path m_dir;
    fs::path m_file;
};

TEST_F(RegistryStoreTest, MissingFileHasNoKeysAndReadsEmpty)
{
    RegistryStore store(m_file);
    EXPECT_FALSE(store.KeyExists("HKEY_LOCAL_MACHINE\\Software"));
    // Preset so the check below shows that a failed read clears the output rather than leaving it.
    std::string value = "stale";
    EXPECT_FALSE(store.ReadValue(kData + "\\", "LastPathOpened", value));
    EXPECT_EQ(value, "");
    EXPECT_FALSE(fs::exists(m_file)) << "reading must not create the file";
}

TEST_F(RegistryStoreTest, CreateKeyMakesTheKeyAndItsAncestors)
{
    RegistryStore store(m_file);
    long status = 0;
    // Takes status by reference; only the return value, 0 here, is checked.
    EXPECT_EQ(store.CreateKey(kData, status), 0);
    EXPECT_TRUE(store.KeyExists("HKEY_LOCAL_MACHINE"));
    EXPECT_TRUE(store.KeyExists("HKEY_LOCAL_MACHINE\\Software"));
    EXPECT_TRUE(store.KeyExists("HKEY_LOCAL_MACHINE\\Software\\Tarvo"));
    EXPECT_TRUE(store.KeyExists(kData));
    EXPECT_TRUE(store.KeyExists(kData + "\\")) << "a trailing backslash names the same key";
    // Key matching ignores letter case in every component.
    EXPECT_TRUE(store.KeyExists("hkey_local_machine\\SOFTWARE\\tarvo\\data"));
    EXPECT_FALSE(store.KeyExists(kData + "\\Other"));
    // A prefix of a component is not a key: Soft does not match Software.
    EXPECT_FALSE(store.KeyExists("HKEY_LOCAL_MACHINE\\Soft"));
    EXPECT_FALSE(store.KeyExists(""));
    // A second store on the same file sees the keys.
    EXPECT_TRUE(RegistryStore(m_file).KeyExists(kData));
}

TEST_F(RegistryStoreTest, InvalidKeyPathsAreRefused)
{
    RegistryStore store(m_file);
    long status = 0;
    // Each bad path is empty, starts with a backslash or has an empty component; a single trailing
    // backslash is allowed, but two make an empty last component.
    for (const char* bad : {"", "\\", "\\HKEY", "HKEY\\\\Software", "HKEY\\Software\\\\"}) {
        EXPECT_THROW(store.CreateKey(bad, status), RegistryError) << bad;
        EXPECT_THROW(store.WriteValue(bad, "v", "x"), RegistryError) << bad;
        EXPECT_FALSE(store.KeyExists(bad)) << bad;
    }
    // Refused calls leave no file behind.
    EXPECT_FALSE(fs::exists(m_file));
}

TEST_F(RegistryStoreTest, AwkwardValuesAndNamesRoundTrip)
{
    // Names and values hold characters that a line-based name=value file has to escape or keep:
    // newlines, equals signs, percent signs, brackets, a leading semicolon, blanks at the ends, an
    // empty name and non-ASCII text.
    const std::pair<std::string, std::string> cases[] = {
        {"LastPathOpened", "/home/user/xml files/"},
        {"Empty", ""},
        {"Newlines", "line 1\nline 2\r\nline 3\n"},
        {"Equals", "a=b==c="},
        {"Percent", "100% %41 %%"},
        {"Backslashes", "C:\\dir\\sub\\"},
        {"NonAscii", "Zürich/日本語/ü"},
        {"Blanks", "  leading and trailing  \t"},
        {"Brackets", "[not a key]"},
        {"Controls", std::string("nul\0tab\tdel\x7f", 12)},
        {"name=with=equals", "v"},
        {"[bracketed", "v"},
        {";semicolon", "v"},
        {"", "default value"},
        {"multi\nline name", "v"},
    };
    {
        // This store is destroyed at the end of the block, so the reads below come through a new
        // store working from the file alone.
        RegistryStore store(m_file);
        for (const auto& [name, value] : cases)
            EXPECT_TRUE(store.WriteValue(kData + "\\", name, value));
    }
    RegistryStore store(m_file);
    for (const auto& [name, value] : cases) {
        std::string read;
        EXPECT_TRUE(store.ReadValue(kData, name, read)) << name;
        EXPECT_EQ(read, value) << name;
    }
}

TEST_F(RegistryStoreTest, OverwriteKeepsOtherValuesAndKeys)
{
    RegistryStore store(m_file);
    store.WriteValue(kData, "A", "1");
    store.WriteValue(kData, "B", "2");
    store.WriteValue("HKEY_CURRENT_USER\\Other", "A", "elsewhere");
    store.WriteValue(kData, "a", "3"); // names ignore letter case
    std::string value;
    store.ReadValue(kData, "A", value);
    EXPECT_EQ(value, "3");
    store.ReadValue(kData, "B", value);
    EXPECT_EQ(value, "2");
    // The same name A under another key keeps its own value after the overwrite in kData.
    store.ReadValue("HKEY_CURRENT_USER\\Other\\", "A", value);
    EXPECT_EQ(value, "elsewhere");
    // value still holds 2 from the last read; a missing name returns false and empties it.
    EXPECT_FALSE(store.ReadValue(kData, "Missing", value));
    EXPECT_EQ(value, "");
}

TEST_F(RegistryStoreTest, FileIsReadableText)
{
    RegistryStore store(m_file);
    store.WriteValue(kData + "\\", "LastPathOpened", "/home/u/docs/");
    const std::string raw = ReadRaw();
    // Shows the format: the key in brackets on its own line, then name=value lines, each ending in
    // a newline.
    EXPECT_NE(
        raw.find("[HKEY_LOCAL_MACHINE\\Software\\Tarvo\\Data]\nLastPathOpened=/home/u/docs/\n"),
        std::string::npos)
        << raw;
    // No temporary file is left beside it.
    int entries = 0;
    // A lock file may stay beside the store; any entry besides settings.ini and the lock would be
    // a leftover.
    for (const auto& entry : fs::directory_iterator(m_file.parent_path()))
        entries += entry.path().filename() != "settings.ini.lock";
    EXPECT_EQ(entries, 1);
}

// A damaged file is reported once, by whichever call meets it first: it is moved aside (named in
// the message) and the store starts afresh, so the setting is remembered again from then on.
TEST_F(RegistryStoreTest, DamagedFileIsMovedAsideOnceAndAFreshStoreStarts)
{
    // A valid file's first line, as the hand-edited test uses, so the later cases each carry one
    // fault below it.
    const std::string header = "; tarvo-xmlviewer settings 1\n";
    // In order: text with no header, binary bytes, an unclosed bracket, a value before any key, a
    // line without an equals sign, a percent escape with one digit, one with a non-hex digit, a
    // name given twice, a key given twice, a key with an empty component and a last line with no
    // newline.
    const std::string damaged[] = {
        "garbage that is no settings file\n",
        std::string("\x7f"
                    "ELF\x02\x01\x01\0\0\0",
                    10),
        header + "[HKEY\\Software\n",
        header + "Value=before any key\n",
        header + "[HKEY]\nno equals sign here\n",
        header + "[HKEY]\nA=bad escape %4\n",
        header + "[HKEY]\nA=bad escape %G1\n",
        header + "[HKEY]\nA=1\nA=2\n",
        header + "[HKEY]\n[HKEY]\n",
        header + "[HKEY\\\\Software]\n",
        header + "[HKEY]\nA=truncated",
    };
    // Every entry point meets it: reads, and writes that hold the lock while they look.
    const std::function<void(RegistryStore&)> firstCalls[] = {
        [](RegistryStore& store) {
            std::string value = "stale";
            store.ReadValue(kData, "LastPathOpened", value);
        },
        [](RegistryStore& store) { store.KeyExists("HKEY"); },
        [](RegistryStore& store) {
            long status = 0;
            store.CreateKey(kData, status);
        },
        [](RegistryStore& store) { store.WriteValue(kData, "LastPathOpened", "lost"); },
    };
    const fs::path aside = m_file.string() + ".damaged";
    std::size_t n = 0;
    for (const std::string& content : damaged) {
        // Removing the folder each round also removes the previous copy, so every round expects
        // the plain .damaged name.
        fs::remove_all(m_file.parent_path());
        WriteRaw(content);
        RegistryStore store(m_file);
        try {
            // n++ modulo 4 rotates the entry points over the 11 cases: indices 0 to 10 give the
            // first three calls three cases each and the write two.
            firstCalls[n++ % std::size(firstCalls)](store);
            // Reached only when the call returned without throwing.
            ADD_FAILURE() << "no error for: " << content;
        } catch (const RegistryError& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find("\"" + m_file.string() + "\" was damaged"), std::string::npos)
                << what;
            EXPECT_NE(what.find("kept as \"" + aside.string() + "\""), std::string::npos) << what;
        }
        // The damaged file is moved, not copied: it is gone, and the aside copy holds the same
        // bytes.
        EXPECT_FALSE(fs::exists(m_file));
        std::ifstream kept(aside, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), content);

        // The same store that threw now reads nothing without throwing, so the damage is reported
        // once.
        std::string value = "stale";
        EXPECT_FALSE(store.ReadValue(kData, "LastPathOpened", value));
        EXPECT_EQ(value, "");
        EXPECT_TRUE(store.WriteValue(kData, "LastPathOpened", "/again/"));
        EXPECT_TRUE(RegistryStore(m_file).ReadValue(kData, "LastPathOpened", value));
        EXPECT_EQ(value, "/again/");
    }
}

// A later damage never replaces the copy kept from an earlier one.
TEST_F(RegistryStoreTest, SecondDamagedFileIsKeptUnderAnotherName)
{
    std::string value;
    WriteRaw("first damage\n");
    EXPECT_THROW(RegistryStore(m_file).ReadValue(kData, "A", value), RegistryError);
    WriteRaw("second damage\n");
    try {
        RegistryStore(m_file).ReadValue(kData, "A", value);
        ADD_FAILURE() << "no error";
    } catch (const RegistryError& e) {
        // With .damaged taken, the second copy is kept as .damaged-2, and the first copy keeps its
        // bytes.
        EXPECT_NE(std::string(e.what()).find(m_file.string() + ".damaged-2"), std::string::npos)
            << e.what();
    }
    std::ifstream first(m_file.string() + ".damaged", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(first), {}), "first damage\n");
}

TEST_F(RegistryStoreTest, HandEditedFileWithCommentsBlankLinesAndCrlfReads)
{
    // Mixes CRLF and LF endings, blank lines, semicolon comments and a lower-case key and name;
    // %0A and %0D read back as a newline and a carriage return, and the CR of each line ending is
    // not part of the value.
    WriteRaw("; tarvo-xmlviewer settings 1\r\n\n; a "
             "comment\n[hkey_local_machine\\software\\tarvo\\data]\r\n"
             "lastpathopened=/x/%0Ay/%0D\r\n\n");
    RegistryStore store(m_file);
    std::string value;
    EXPECT_TRUE(store.ReadValue(kData + "\\", "LastPathOpened", value));
    EXPECT_EQ(value, "/x/\ny/\r");
    EXPECT_TRUE(store.KeyExists("HKEY_LOCAL_MACHINE\\Software")) << "ancestors are implied";
}

TEST_F(RegistryStoreTest, UnreadableFileRaisesNamingTheFile)
{
    // A folder where the file should be cannot be read, not even by root.
    fs::create_directories(m_file);
    std::string value;
    try {
        RegistryStore(m_file).ReadValue(kData, "A", value);
        ADD_FAILURE() << "no error";
    } catch (const RegistryError& e) {
        EXPECT_NE(std::string(e.what()).find(m_file.string()), std::string::npos) << e.what();
    }
    // A write also throws and leaves the folder as it was.
    EXPECT_THROW(RegistryStore(m_file).WriteValue(kData, "A", "1"), RegistryError);
    EXPECT_TRUE(fs::is_directory(m_file));
}

TEST_F(RegistryStoreTest, UnwritableFolderRaisesAndKeepsTheOldFile)
{
    RegistryStore(m_file).WriteValue(kData, "A", "1");
    const std::string before = ReadRaw();
    // A regular file where the folder should be cannot be written through by anyone.
    const fs::path blocked = m_dir / "blocked" / "settings.ini";
    // A regular file named blocked stands where the folder of the blocked path would be.
    std::ofstream(m_dir / "blocked") << "not a folder";
    EXPECT_THROW(RegistryStore(blocked).WriteValue(kData, "A", "2"), RegistryError);
    // The failed write elsewhere leaves the bytes of m_file as they were.
    EXPECT_EQ(ReadRaw(), before);
}

// A settings folder the user cannot write and no store in it yet: the message says so (not
// that a lock failed). With an earlier store (and its lock file) that the user may write, the
// store is rewritten in place.
TEST_F(RegistryStoreTest, ReadOnlyFolderSaysTheFolderIsNotWritable)
{
    // First round: no file exists yet, so the write must create one; second round: a file and lock
    // from an earlier write already exist.
    for (const bool earlierStore : {false, true}) {
        fs::remove_all(m_file.parent_path());
        fs::create_directories(m_file.parent_path());
        if (earlierStore)
            RegistryStore(m_file).WriteValue(kData, "A", "1");
        // Empty when there is no file, so the first round also checks that none is created.
        const std::string before = ReadRaw();
        ::chmod(m_dir.c_str(), 0755);
        for (const auto& entry : fs::directory_iterator(m_file.parent_path()))
            faults::Unprivileged::Own(entry.path().string());
        faults::Unprivileged::Own(m_file.parent_path().string());
        ::chmod(m_file.parent_path().c_str(), 0555);
        std::string message;
        {
            // The write runs only while this object lives, and the block ends before the folder
            // mode is restored.
            faults::Unprivileged as;
            try {
                RegistryStore(m_file).WriteValue(kData, "A", "2");
            } catch (const RegistryError& e) {
                message = e.what();
            }
        }
        ::chmod(m_file.parent_path().c_str(), 0755);
        if (earlierStore) {
            // With an earlier store the write succeeds and the new value reads back, even though
            // the folder still allows no new entry.
            EXPECT_EQ(message, "");
            std::string value;
            EXPECT_TRUE(RegistryStore(m_file).ReadValue(kData, "A", value));
            EXPECT_EQ(value, "2");
            continue;
        }
        EXPECT_NE(
            message.find("the folder \"" + m_file.parent_path().string() + "\" is not writable"),
            std::string::npos)
            << message;
        EXPECT_EQ(message.find("lock"), std::string::npos) << message;
        EXPECT_EQ(ReadRaw(), before);
    }
}

TEST_F(RegistryStoreTest, WritesThroughASymbolicLink)
{
    const fs::path real = m_dir / "dotfiles" / "settings.ini";
    RegistryStore(real).WriteValue(kData, "A", "1");
    fs::create_directories(m_file.parent_path());
    fs::create_symlink(real, m_file);
    RegistryStore(m_file).WriteValue(kData, "B", "2");
    // The link survives the write, so the store changed the target rather than putting a regular
    // file in the link's place.
    EXPECT_TRUE(fs::is_symlink(m_file));
    std::string value;
    EXPECT_TRUE(RegistryStore(real).ReadValue(kData, "B", value));
    EXPECT_EQ(value, "2");
    // The read through the link finds A, which was written to the target before the link existed.
    EXPECT_TRUE(RegistryStore(m_file).ReadValue(kData, "A", value));
    EXPECT_EQ(value, "1");
}

// Two processes writing at once: every write holds the lock over read-modify-write and replaces
// the file atomically, so neither value is lost and the file is never damaged, not even for a
// reader that does not lock.
TEST_F(RegistryStoreTest, ConcurrentWritersFromTwoProcessesLoseNothing)
{
    constexpr int kWrites = 200;
    // Written before the fork so the file exists and the reader has a fixed value to check.
    RegistryStore(m_file).WriteValue(kData, "Start", "yes");

    const auto writer = [&](const std::string& name) {
        const pid_t pid = ::fork();
        // Only the child takes this branch, and it reports any exception through its exit status.
        if (pid == 0) {
            int status = 0;
            try {
                RegistryStore store(m_file);
                for (int i = 1; i <= kWrites; ++i)
                    store.WriteValue(kData, name, name + " " + std::to_string(i) + "\nline two");
            } catch (...) {
                status = 1;
            }
            ::_exit(status);
        }
        // The parent gets the child's id, or -1 if fork failed, which the ASSERTs below catch.
        return pid;
    };
    const pid_t first = writer("First");
    const pid_t second = writer("Second");
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);

    // Meanwhile this process reads without pause: it must always see a whole file.
    int readErrors = 0;
    // 300 reads while both children write; a throw, or any Start value other than yes, means a
    // partly written or damaged file was seen.
    for (int i = 0; i < 300; ++i) {
        std::string value;
        try {
            RegistryStore(m_file).ReadValue(kData, "Start", value);
            readErrors += value != "yes";
        } catch (const RegistryError&) {
            ++readErrors;
        }
    }
    EXPECT_EQ(readErrors, 0);

    for (const pid_t pid : {first, second}) {
        int status = -1;
        // Waits for each child; each must exit normally with status 0.
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    RegistryStore store(m_file);
    std::string value;
    EXPECT_TRUE(store.ReadValue(kData, "First", value));
    // Each child's last write, number 200 with its embedded newline, is what remains.
    EXPECT_EQ(value, "First " + std::to_string(kWrites) + "\nline two");
    EXPECT_TRUE(store.ReadValue(kData, "Second", value));
    EXPECT_EQ(value, "Second " + std::to_string(kWrites) + "\nline two");
    EXPECT_TRUE(store.ReadValue(kData, "Start", value));
    EXPECT_EQ(value, "yes");
}

// Sets or unsets one environment variable for its lifetime; on destruction it restores the earlier
// value, or removes the variable if it had none.
class ScopedEnv
{
public:
    ScopedEnv(const char* name, const std::optional<std::string>& value)
        : m_name(name)
    {
        // The old value is copied before setenv, which may invalidate the pointer getenv returned.
        if (const char* old = std::getenv(name))
            m_old = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv()
    {
        if (m_old)
            ::setenv(m_name, m_old->c_str(), 1);
        else
            ::unsetenv(m_name);
    }

private:
    // Kept as a pointer, so the name must outlive the object; the tests pass string literals.
    const char* m_name;
    std::optional<std::string> m_old;
};

TEST_F(RegistryStoreTest, DefaultFileHonoursXdgConfigHome)
{
    const fs::path config = m_dir / "xdg";
    {
        ScopedEnv xdg("XDG_CONFIG_HOME", config.string());
        RegistryStore store;
        EXPECT_EQ(store.File(), config / "tarvo-xmlviewer" / "settings.ini");
        store.WriteValue(kData + "\\", "LastPathOpened", "/somewhere/");
        // The write creates the folders below the configured base.
        EXPECT_TRUE(fs::is_regular_file(store.File()));
    }
    {
        // nullopt unsets the variable, so HOME decides.
        ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
        ScopedEnv home("HOME", (m_dir / "home").string());
        EXPECT_EQ(RegistryStore().File(),
                  m_dir / "home" / ".config" / "tarvo-xmlviewer" / "settings.ini");
    }
    {
        // A relative XDG_CONFIG_HOME is not a valid base folder and is ignored.
        ScopedEnv xdg("XDG_CONFIG_HOME", "relative/config");
        ScopedEnv home("HOME", (m_dir / "home").string());
        EXPECT_EQ(RegistryStore().File(),
                  m_dir / "home" / ".config" / "tarvo-xmlviewer" / "settings.ini");
    }
}

} // namespace

// A save keeps who may open the file: owner and group, mode, access ACL, extended attributes
// and hard links stay as they were, whoever saves. Each save runs in a child that becomes an
// ordinary user (with the groups the case gives it) on files of real other users, with real
// ACLs and attributes; when the new file cannot carry all of that, the old one is rewritten in
// place, and faults on that path leave the old file or, once the copy has begun, a named whole
// copy of the new bytes.
#include "AtomicFile.h"
#include "LargeDocuments.h"
#include "SaveFaults.h"
#include "XMLDocument.h"
#include "XmlTestSupport.h"

#include <grp.h>
#include <sys/xattr.h>

#include <map>
#include <sstream>

using namespace faults;

namespace {

// Users and groups with no other files on the machine.
constexpr uid_t kAlice = 61001;
constexpr uid_t kBob = 61002;
constexpr gid_t kBobGroup = 61002;
constexpr gid_t kTeam = 61100;
constexpr gid_t kStrangers = 61200;
constexpr uid_t kRoot = 0;

// An access or default ACL as the kernel stores it (system.posix_acl_*, version 2).
enum AclTag : std::uint16_t {
    UserObj = 0x01,
    User = 0x02,
    GroupObj = 0x04,
    Group = 0x08,
    Mask = 0x10,
    Other = 0x20
};
struct AclEntry
{
    AclTag tag;
    std::uint16_t perm;
    std::uint32_t id = 0xFFFFFFFFu;
};

std::string Acl(std::initializer_list<AclEntry> entries)
{
    std::string out;
    const auto put = [&](std::uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i)
            out += static_cast<char>((value >> (8 * i)) & 0xFF);
    };
    put(2, 4);
    for (const AclEntry& e : entries) {
        put(e.tag, 2);
        put(e.perm, 2);
        put(e.id, 4);
    }
    return out;
}

// rw for alice besides the owner; the group itself may only read, the mask lets it write.
const std::string kAliceMayWrite = Acl(
    {{UserObj, 6}, {User, 6, kAlice}, {GroupObj, 4}, {Mask, 6}, {Other, 0}});
// A folder default that gives a named user access and others nothing.
const std::string kFolderDefault = Acl(
    {{UserObj, 7}, {User, 6, 1234}, {GroupObj, 5}, {Mask, 7}, {Other, 0}});
const char* const kAccessAcl = "system.posix_acl_access";
const char* const kDefaultAcl = "system.posix_acl_default";

using Attributes = std::map<std::string, std::string>;

Attributes AttributesOf(const std::string& path)
{
    Attributes out;
    char names[8192];
    const ssize_t n = ::llistxattr(path.c_str(), names, sizeof names);
    for (ssize_t pos = 0; pos < n; pos += static_cast<ssize_t>(std::strlen(names + pos)) + 1) {
        char value[8192];
        const ssize_t size = ::lgetxattr(path.c_str(), names + pos, value, sizeof value);
        out[names + pos] = size < 0 ? "(unreadable)"
                                    : std::string(value, static_cast<std::size_t>(size));
    }
    return out;
}

std::string Hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// What a save must keep, and how it came out.
struct Identity
{
    uid_t owner = 0;
    gid_t group = 0;
    unsigned mode = 0;
    nlink_t links = 0;
    ino_t inode = 0;
    Attributes attributes;

    std::string describe() const
    {
        std::ostringstream out;
        out << "owner " << owner << ", group " << group << ", mode " << std::oct << mode << std::dec
            << ", links " << links;
        for (const auto& [name, value] : attributes)
            out << ", " << name << "=" << Hex(value);
        return out.str();
    }
};

Identity IdentityOf(const std::string& path)
{
    struct stat info = {};
    Identity id;
    if (::stat(path.c_str(), &info) != 0)
        return id;
    id.owner = info.st_uid;
    id.group = info.st_gid;
    id.mode = info.st_mode & 07777;
    id.links = info.st_nlink;
    id.inode = info.st_ino;
    id.attributes = AttributesOf(path);
    return id;
}

// The rest of this process is user uid with the given groups, and the umask most desktops set.
void Become(uid_t uid, gid_t gid, const std::vector<gid_t>& groups)
{
    ::umask(022);
    if (uid == kRoot)
        return;
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
        ::_exit(126);
}

std::string SaveAs(XMLDocument& doc, const std::string& target)
{
    try {
        doc.SaveFile(target);
        return "saved";
    } catch (const XMLError& error) {
        return error.what();
    }
}

// What this machine's file system under folder can hold; a case that needs what it lacks is
// skipped with the reason.
struct Support
{
    bool acl = false;
    bool user = false;
    bool security = false;
    bool trusted = false;
};

Support Probe(const std::string& folder)
{
    const std::string probe = folder + "/probe";
    testfiles::writeFile(probe, "x");
    Support s;
    s.acl = ::setxattr(probe.c_str(), kAccessAcl, kAliceMayWrite.data(), kAliceMayWrite.size(), 0)
            == 0;
    s.user = ::setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
    s.security = ::setxattr(probe.c_str(), "security.probe", "1", 1, 0) == 0;
    s.trusted = ::setxattr(probe.c_str(), "trusted.probe", "1", 1, 0) == 0;
    ::unlink(probe.c_str());
    return s;
}

std::string NewDocumentBytes(XMLDocument& doc, const std::string& scratch)
{
    doc.SaveFile(scratch);
    return testfiles::readFile(scratch);
}

class FileIdentity : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "only root can make files of other users for these cases";
        ::chmod(dir.path().c_str(), 0755);
        support = Probe(dir.path().string());
        source = dir.file("source.xml");
        testfiles::writeFile(source, "<doc a=\"1\">text</doc>\n");
    }
    // A document loaded from source with one change, and the bytes its save writes.
    XMLDocument edited(std::string& bytes)
    {
        XMLDocument doc = XMLDocument::Create();
        doc.LoadFile(source);
        doc.SetName("changed");
        bytes = NewDocumentBytes(doc, dir.file("expected.xml"));
        return doc;
    }
    // Where a save by bob into a folder only he may write goes: the large document loaded from
    // source with one change, the target in folder (made by the child), and bob's own
    // XDG_RUNTIME_DIR.
    struct BobsSave
    {
        XMLDocument doc;
        std::string folder;
        std::string runtime;
        std::string target;
    };
    BobsSave bobsSave()
    {
        testfiles::writeFile(source, testdocs::largeDocument("doc", 600000, [](int) {
                                 return "<e a=\"1\">some text that takes room</e>";
                             }));
        BobsSave save{XMLDocument::Create(), dir.file("place"), dir.file("runtime"), {}};
        save.doc.LoadFile(source);
        save.doc.SetName("changed");
        std::filesystem::create_directories(save.runtime);
        EXPECT_EQ(::chown(save.runtime.c_str(), kBob, kBobGroup), 0);
        save.target = save.folder + "/doc.xml";
        return save;
    }
    // In the child, before it becomes bob: the old target, bob's, in his folder that only he
    // may change and no one may write; "" when that is done, else what failed.
    static std::string handToBob(const BobsSave& save, const std::string& old)
    {
        testfiles::writeFile(save.target, old);
        if (::chown(save.target.c_str(), kBob, kBobGroup) != 0
            || ::chown(save.folder.c_str(), kBob, kBobGroup) != 0)
            return "cannot give the file to bob";
        ::chmod(save.folder.c_str(), 0555);
        ::setenv("XDG_RUNTIME_DIR", save.runtime.c_str(), 1);
        return {};
    }
    xmltest::TempDir dir;
    Support support;
    std::string source;
};

struct IdentityCase
{
    const char* name;
    // Who saves.
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
    // The file and its folder before the save.
    uid_t owner;
    gid_t group;
    unsigned mode;
    uid_t folderOwner;
    gid_t folderGroup;
    unsigned folderMode;
    std::string acl;
    Attributes attributes;
    bool secondLink;
    std::string folderDefaultAcl;
    // How the save must go: the old file rewritten in place, or replaced in one step.
    bool inPlace;
};

const IdentityCase kIdentityCases[] = {
    // Issue 1: bob, in team, saves alice's team file: it stays alice's and the team's.
    {"GroupSharedFileOfAnotherUser",
     kBob,
     kBobGroup,
     {kBobGroup, kTeam},
     kAlice,
     kTeam,
     0664,
     kAlice,
     kTeam,
     0775,
     {},
     {},
     false,
     {},
     true},
    // Bob's own file in a group of his keeps that group and is replaced as usual.
    {"OwnFileKeepsItsGroup",
     kBob,
     kBobGroup,
     {kBobGroup, kTeam},
     kBob,
     kTeam,
     0640,
     kBob,
     kBob,
     0755,
     {},
     {},
     false,
     {},
     false},
    // ... in a group he is no longer in, it cannot be: rewritten in place.
    {"OwnFileInAGroupTheSaverIsNotIn",
     kBob,
     kBobGroup,
     {kBobGroup},
     kBob,
     kStrangers,
     0640,
     kBob,
     kBob,
     0755,
     {},
     {},
     false,
     {},
     true},
    // Issue 2: the ACL stays, and the group bits stay the mask (not widened).
    {"AccessAclOfOwnFile",
     kBob,
     kBobGroup,
     {kBobGroup},
     kBob,
     kBobGroup,
     0660,
     kBob,
     kBob,
     0755,
     kAliceMayWrite,
     {},
     false,
     {},
     false},
    {"AccessAclOfAnotherUsersFileSavedByRoot",
     kRoot,
     0,
     {},
     kAlice,
     kTeam,
     0660,
     kAlice,
     kTeam,
     0775,
     kAliceMayWrite,
     {},
     false,
     {},
     false},
    {"AccessAclOfAnotherUsersFileSavedByAGroupMember",
     kBob,
     kBobGroup,
     {kBobGroup, kTeam},
     kAlice,
     kTeam,
     0660,
     kAlice,
     kTeam,
     0775,
     Acl({{UserObj, 6}, {User, 6, kBob}, {GroupObj, 4}, {Mask, 6}, {Other, 0}}),
     {},
     false,
     {},
     true},
    // Issue 3: user attributes (a desktop's tags) travel with a replacement ...
    {"UserAttributes",
     kBob,
     kBobGroup,
     {kBobGroup},
     kBob,
     kBobGroup,
     0644,
     kBob,
     kBob,
     0755,
     {},
     {{"user.xdg.tags", "work,urgent"}, {"user.xdg.comment", "draft"}},
     false,
     {},
     false},
    // ... a security label only root may set makes an ordinary user's save go in place ...
    {"SecurityAttributeTheSaverMayNotSet",
     kBob,
     kBobGroup,
     {kBobGroup},
     kBob,
     kBobGroup,
     0644,
     kBob,
     kBob,
     0755,
     {},
     {{"security.label", "confidential"}, {"user.tag", "a"}},
     false,
     {},
     true},
    // ... and root carries them all.
    {"EveryAttributeSavedByRoot",
     kRoot,
     0,
     {},
     kAlice,
     kTeam,
     0640,
     kAlice,
     kTeam,
     0775,
     {},
     {{"security.label", "confidential"}, {"trusted.origin", "mail"}, {"user.tag", "a"}},
     false,
     {},
     false},
    // Issue 4: the other name of a hard link sees the new contents.
    {"SecondHardLink",
     kBob,
     kBobGroup,
     {kBobGroup},
     kBob,
     kBobGroup,
     0644,
     kBob,
     kBob,
     0755,
     {},
     {},
     true,
     {},
     true},
    // Issue 5: a file the user may write, in a folder they may not.
    {"WritableFileInReadOnlyFolder",
     kBob,
     kBobGroup,
     {kBobGroup},
     kBob,
     kBobGroup,
     0644,
     kBob,
     kBob,
     0555,
     {},
     {},
     false,
     {},
     true},
    // The folder's default ACL would give the replacement an ACL the file never had.
    {"FileWithoutAclInAFolderWithADefaultAcl",
     kBob,
     kBobGroup,
     {kBobGroup},
     kBob,
     kBobGroup,
     0644,
     kBob,
     kBob,
     0755,
     {},
     {},
     false,
     kFolderDefault,
     false},
};

void PrintTo(const IdentityCase& c, std::ostream* out)
{
    *out << c.name;
}

class FileIdentityCases : public FileIdentity, public ::testing::WithParamInterface<IdentityCase>
{};

} // namespace

TEST_P(FileIdentityCases, SaveKeepsOwnerGroupModeAclAttributesAndLinks)
{
    const IdentityCase& c = GetParam();
    const bool needsAcl = !c.acl.empty() || !c.folderDefaultAcl.empty();
    if (needsAcl && !support.acl)
        GTEST_SKIP() << "this file system has no POSIX ACLs";
    for (const auto& entry : c.attributes) {
        const std::string& name = entry.first;
        if ((name.rfind("user.", 0) == 0 && !support.user)
            || (name.rfind("security.", 0) == 0 && !support.security)
            || (name.rfind("trusted.", 0) == 0 && !support.trusted))
            GTEST_SKIP() << "this file system cannot hold " << name;
    }
    std::string expected;
    XMLDocument doc = edited(expected);

    const std::string folder = dir.file("shared");
    std::filesystem::create_directories(folder);
    const std::string target = folder + "/doc.xml";
    const std::string other = dir.file("other-name.xml");
    const std::string runtime = dir.file("runtime");
    std::filesystem::create_directories(runtime);
    ASSERT_EQ(::chown(runtime.c_str(), c.uid, c.gid), 0);
    ::chmod(runtime.c_str(), 0700);
    testfiles::writeFile(target, "<old/>\n");
    ASSERT_EQ(::chown(target.c_str(), c.owner, c.group), 0);
    ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);
    if (!c.acl.empty()) {
        ASSERT_EQ(::setxattr(target.c_str(), kAccessAcl, c.acl.data(), c.acl.size(), 0), 0);
    }
    for (const auto& [name, value] : c.attributes)
        ASSERT_EQ(::setxattr(target.c_str(), name.c_str(), value.data(), value.size(), 0), 0);
    if (c.secondLink) {
        ASSERT_EQ(::link(target.c_str(), other.c_str()), 0);
    }
    if (!c.folderDefaultAcl.empty()) {
        ASSERT_EQ(::setxattr(folder.c_str(), kDefaultAcl, c.folderDefaultAcl.data(),
                             c.folderDefaultAcl.size(), 0),
                  0);
    }
    ASSERT_EQ(::chown(folder.c_str(), c.folderOwner, c.folderGroup), 0);
    ASSERT_EQ(::chmod(folder.c_str(), c.folderMode), 0);
    const Identity before = IdentityOf(target);

    const std::string result = RunInChild([&] { return SaveAs(doc, target); },
                                          [&] {
                                              ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
                                              Become(c.uid, c.gid, c.groups);
                                          });
    ::chmod(folder.c_str(), 0755);

    EXPECT_EQ(result, "saved");
    const Identity after = IdentityOf(target);
    EXPECT_EQ(after.describe(), before.describe());
    EXPECT_TRUE(testfiles::readFile(target) == expected) << testfiles::readFile(target);
    EXPECT_EQ(after.inode == before.inode, c.inPlace)
        << (c.inPlace ? "replaced, though the new file cannot carry all"
                      : "rewritten in place, though a replacement could carry all");
    if (c.secondLink) {
        EXPECT_TRUE(testfiles::readFile(other) == expected)
            << "the other name keeps the old contents";
    }
    EXPECT_EQ(Listing(folder), std::vector<std::string>({"doc.xml"}));
    EXPECT_TRUE(Listing(runtime).empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, FileIdentityCases, ::testing::ValuesIn(kIdentityCases),
                         [](const ::testing::TestParamInfo<IdentityCase>& c) {
                             return std::string(c.param.name);
                         });

// Issue 6: a new file is created through the folder's default ACL, not given a mode after.
TEST_F(FileIdentity, NewFileTakesTheFolderDefaultAcl)
{
    if (!support.acl)
        GTEST_SKIP() << "this file system has no POSIX ACLs";
    std::string expected;
    XMLDocument doc = edited(expected);
    const std::string folder = dir.file("private");
    std::filesystem::create_directories(folder);
    ASSERT_EQ(
        ::setxattr(folder.c_str(), kDefaultAcl, kFolderDefault.data(), kFolderDefault.size(), 0),
        0);
    ASSERT_EQ(::chown(folder.c_str(), kBob, kBobGroup), 0);
    const std::string target = folder + "/new.xml";

    const std::string result = RunInChild([&] { return SaveAs(doc, target); },
                                          [] { Become(kBob, kBobGroup, {kBobGroup}); });
    EXPECT_EQ(result, "saved");
    const Identity made = IdentityOf(target);
    ASSERT_EQ(made.attributes.count(kAccessAcl), 1u) << made.describe();
    // 0666 through the default ACL: others get nothing, the mask (the group bits) is rw.
    EXPECT_EQ(made.mode, 0660u) << made.describe();
    EXPECT_EQ(made.owner, kBob);
    EXPECT_EQ(made.attributes.at(kAccessAcl),
              Acl({{UserObj, 6}, {User, 6, 1234}, {GroupObj, 5}, {Mask, 6}, {Other, 0}}));
    EXPECT_TRUE(testfiles::readFile(target) == expected);
}

// Issue 6: Save as onto a dangling link creates the file it points to (through a chain of
// links, relative and absolute), and the links stay links.
TEST_F(FileIdentity, SaveOntoADanglingLinkCreatesItsFile)
{
    std::string expected;
    XMLDocument doc = edited(expected);
    const std::string folder = dir.file("links");
    std::filesystem::create_directories(folder + "/real");
    const std::string first = folder + "/first.xml";
    const std::string second = folder + "/second.xml";
    const std::string real = folder + "/real/doc.xml";
    std::filesystem::create_symlink("second.xml", first);
    std::filesystem::create_symlink(real, second);

    EXPECT_EQ(SaveAs(doc, first), "saved");
    EXPECT_TRUE(std::filesystem::is_symlink(first));
    EXPECT_TRUE(std::filesystem::is_symlink(second));
    EXPECT_TRUE(testfiles::readFile(real) == expected);
    EXPECT_EQ(Listing(folder + "/real"), std::vector<std::string>({"doc.xml"}));
    // Saved again through the link: the same file, replaced.
    doc.SetName("again");
    EXPECT_EQ(SaveAs(doc, first), "saved");
    EXPECT_TRUE(std::filesystem::is_symlink(first));
    EXPECT_EQ(testfiles::readFile(real).substr(0, 7), "<again ");
}

namespace {

// An in-place save (bob's file in a folder he may not write) that meets a fault.
struct InPlaceFault
{
    const char* name;
    bool sizeLimit; // else a file system too small for the new bytes
    const char* reason;
};

const InPlaceFault kInPlaceFaults[] = {
    {"FileSizeLimit", true, "File too large"},
    {"FullFileSystem", false, "No space left on device"},
};

void PrintTo(const InPlaceFault& c, std::ostream* out)
{
    *out << c.name;
}

class InPlaceFaults : public FileIdentity, public ::testing::WithParamInterface<InPlaceFault>
{};


} // namespace

// Found before the first byte is copied: the old file stays as it was, and no temporary stays.
TEST_P(InPlaceFaults, FaultBeforeTheCopyKeepsTheOldFile)
{
    const InPlaceFault& c = GetParam();
    BobsSave save = bobsSave();
    XMLDocument& doc = save.doc;
    const std::string& folder = save.folder;
    const std::string& runtime = save.runtime;
    const std::string& target = save.target;
    const std::string old = "<old>" + std::string(20000, 'o') + "</old>";

    const std::string seen = RunInChild([&]() -> std::string {
        if (!c.sizeLimit) {
            const std::string why = MountSmallFileSystem(folder, 256 * 1024);
            if (!why.empty())
                return "skip: " + why;
        }
        std::filesystem::create_directories(folder);
        if (const std::string failed = handToBob(save, old); !failed.empty())
            return failed;
        if (c.sizeLimit)
            LimitFileSize();
        Become(kBob, kBobGroup, {kBobGroup});
        const std::string message = SaveAs(doc, target);
        return message + "|old kept=" + std::to_string(testfiles::readFile(target) == old)
               + "|folder=" + std::to_string(Listing(folder).size())
               + "|runtime=" + std::to_string(Listing(runtime).size());
    });
    if (seen.rfind("skip: ", 0) == 0)
        GTEST_SKIP() << seen;
    EXPECT_NE(seen.find("Cannot save \"" + target + "\": " + c.reason), std::string::npos) << seen;
    EXPECT_NE(seen.find("|old kept=1|folder=1|runtime=0"), std::string::npos) << seen;
}

INSTANTIATE_TEST_SUITE_P(Faults, InPlaceFaults, ::testing::ValuesIn(kInPlaceFaults),
                         [](const ::testing::TestParamInfo<InPlaceFault>& c) {
                             return std::string(c.param.name);
                         });

// A fault once the copy has begun (a full file system that cannot reserve room ahead: ext2
// has no fallocate): the error names the temporary file, which holds the whole new contents.
TEST_F(FileIdentity, FaultDuringTheCopyNamesAWholeCopyOfTheNewBytes)
{
    BobsSave save = bobsSave();
    XMLDocument& doc = save.doc;
    const std::string& folder = save.folder;
    const std::string& runtime = save.runtime;
    const std::string& target = save.target;
    const std::string expected = NewDocumentBytes(doc, dir.file("expected.xml"));
    const std::string image = dir.file("small.ext2");

    const std::string seen = RunInChild([&]() -> std::string {
        // A mount namespace of this child's own: nothing stays mounted after it.
        if (::unshare(CLONE_NEWNS) != 0
            || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::string("skip: no mount namespace of our own: ") + std::strerror(errno);
        std::filesystem::create_directories(folder);
        ::setenv("PATH", "/usr/sbin:/sbin:/usr/bin:/bin", 1);
        const std::string make = "truncate -s 512K '" + image + "' && mkfs.ext2 -q -F '" + image
                                 + "' >/dev/null 2>&1 && mount -o loop '" + image + "' '" + folder
                                 + "' 2>/dev/null";
        if (std::system(make.c_str()) != 0)
            return "skip: cannot make and mount a small ext2 file system (mkfs.ext2, a loop "
                   "device)";
        if (const std::string failed = handToBob(save, "<old/>"); !failed.empty())
            return failed;
        Become(kBob, kBobGroup, {kBobGroup});
        return SaveAs(doc, target);
    });
    if (seen.rfind("skip: ", 0) == 0)
        GTEST_SKIP() << seen.substr(6);
    const std::string start = "Cannot save \"" + target
                              + "\": No space left on device; the file is incomplete, its new "
                                "contents are in \""
                              + runtime + "/.doc.xml.";
    ASSERT_EQ(seen.substr(0, start.size()), start) << seen;
    const std::vector<std::string> kept = Listing(runtime);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_NE(seen.find(runtime + "/" + kept[0] + "\""), std::string::npos) << seen;
    EXPECT_TRUE(testfiles::readFile(runtime + "/" + kept[0]) == expected);
}

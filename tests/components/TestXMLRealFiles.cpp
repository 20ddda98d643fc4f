// Real XML files from Debian packages: they save back byte for byte, and an edit changes only
// the bytes of what was edited. Files of this machine are read in place (skipped when absent);
// a few small ones are kept in tests/data/xml.

#include "XMLDocument.h"
#include "XmlTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace xmltest;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> realFiles()
{
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(std::string(TEST_DATA_DIR) + "/xml")) {
        if (entry.path().extension() != ".md")
            files.push_back(entry.path().string());
    }
    const char* inPlace[] = {
        "/etc/fonts/fonts.conf",
        "/usr/share/dbus-1/interfaces/org.freedesktop.PackageKit.xml",
        "/usr/share/X11/xkb/rules/base.xml",
        "/usr/share/xml/iso-codes/iso_3166-1.xml",
        "/usr/share/metainfo/org.freedesktop.appstream.cli.metainfo.xml",
        "/usr/share/glib-2.0/schemas/org.gnome.desktop.interface.gschema.xml",
        "/usr/share/mime/application/atom+xml.xml",
        "/usr/share/mime/packages/freedesktop.org.xml",
        "/usr/share/vulkan/registry/vk.xml",
        "/usr/share/djvu/osi/ja/messages.xml",
        "/usr/share/doc/libxmlsec1-dev/examples/sign1-res.xml",
        "/usr/share/maven-repo/org/apache/commons/commons-parent/56/commons-parent-56-site.xml",
        "/etc/ImageMagick-6/quantization-table.xml",
        "/usr/share/cmake-3.25/Templates/MSBuild/nasm.xml",
    };
    for (const char* path : inPlace) {
        if (fs::is_regular_file(path))
            files.push_back(path);
    }
    return files;
}

// Lengths of the common prefix and suffix of two byte strings, not overlapping.
std::pair<std::size_t, std::size_t> commonEnds(const std::string& a, const std::string& b)
{
    std::size_t prefix = 0;
    while (prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix])
        ++prefix;
    std::size_t suffix = 0;
    while (suffix < a.size() - prefix && suffix < b.size() - prefix
           && a[a.size() - 1 - suffix] == b[b.size() - 1 - suffix])
        ++suffix;
    return {prefix, suffix};
}

class RealFiles : public ::testing::Test
{
protected:
    TempDir dir;

    std::string save(XMLDocument& doc)
    {
        const std::string out = dir.file("out.xml");
        doc.SaveFile(out);
        XMLDocument again = XMLDocument::Create();
        again.LoadFile(out);
        EXPECT_EQ(content(again), content(doc));
        return readFile(out);
    }
};

TEST_F(RealFiles, SaveUnchanged)
{
    const std::vector<std::string> files = realFiles();
    ASSERT_GE(files.size(), 3u);
    for (const std::string& path : files) {
        XMLDocument doc = XMLDocument::Create();
        ASSERT_NO_THROW(doc.LoadFile(path)) << path;
        EXPECT_EQ(save(doc), readFile(path)) << path;
    }
    std::cout << files.size() << " files\n";
}

TEST_F(RealFiles, RemovingAnElementCutsOutExactlyItsBytes)
{
    for (const std::string& path : realFiles()) {
        XMLDocument doc = XMLDocument::Create();
        doc.LoadFile(path);
        const int count = doc.Children().Count();
        if (count == 0)
            continue;
        XMLDocument victim = doc.Children().Item((count + 1) / 2);
        const std::string removed = victim.XML();
        const std::size_t nameEnd = 1 + victim.Name().size();
        doc.RemoveNode(victim);
        const std::string in = readFile(path);
        const std::string out = save(doc);
        const auto [prefix, suffix] = commonEnds(in, out);
        EXPECT_EQ(prefix + suffix, out.size()) << path;
        // The bytes cut out are the element's XML (UTF-8 files), less the namespace
        // declarations from above it that its XML carries to stand on its own.
        ASSERT_GE(removed.size(), in.size() - out.size()) << path;
        const std::string cut = in.substr(prefix, in.size() - out.size());
        const std::size_t added = removed.size() - cut.size();
        EXPECT_EQ(removed.substr(0, nameEnd) + removed.substr(nameEnd + added), cut) << path;
        if (added != 0) {
            EXPECT_EQ(removed.substr(nameEnd, 6), " xmlns") << path;
        }
    }
}

TEST_F(RealFiles, SettingAnAttributeChangesOnlyItsValue)
{
    for (const std::string& path : realFiles()) {
        XMLDocument doc = XMLDocument::Create();
        doc.LoadFile(path);
        // The first element in document order with an attribute that is not a namespace.
        std::vector<XMLDocument> stack{doc};
        XMLDocument target;
        int position = 0;
        while (!stack.empty() && !target) {
            const XMLDocument node = stack.back();
            stack.pop_back();
            int p = 0;
            for (const XMLProperty& prop : node.Properties()) {
                ++p;
                if (prop.Name().rfind("xmlns", 0) != 0) {
                    target = node;
                    position = p;
                    break;
                }
            }
            for (int i = node.Children().Count(); i >= 1; --i)
                stack.push_back(node.Children().Item(i));
        }
        if (!target)
            continue;
        const std::string name = target.Properties().Item(position).Name();
        target.SetPropertyValue(position, "EDITED");
        const std::string in = readFile(path);
        const std::string out = save(doc);
        const auto [prefix, suffix] = commonEnds(in, out);
        const std::string changed = out.substr(prefix, out.size() - prefix - suffix);
        // Only the value: the new one is no longer than "EDITED".
        EXPECT_LE(changed.size(), 6u) << path << ": " << changed;
        EXPECT_TRUE(out.find(name + "=\"EDITED\"") != std::string::npos
                    || out.find(name + "='EDITED'") != std::string::npos)
            << path;
    }
}

TEST_F(RealFiles, SettingTextChangesOnlyThatSegment)
{
    for (const std::string& path : realFiles()) {
        XMLDocument doc = XMLDocument::Create();
        doc.LoadFile(path);
        if (doc.Children().Count() == 0)
            continue;
        XMLDocument node = doc.Children().Item(1);
        const XMLKey key = KeyFromText(node.TextKey(0));
        doc.SetText(key, "EDITED & <done>");
        const std::string in = readFile(path);
        const std::string out = save(doc);
        const auto [prefix, suffix] = commonEnds(in, out);
        std::string changed = out.substr(prefix, out.size() - prefix - suffix);
        const std::string endTag = "</" + node.Name();
        if (in.compare(prefix, 2, "/>") == 0 && changed.size() > endTag.size()
            && changed.compare(changed.size() - endTag.size(), endTag.size(), endTag) == 0) {
            // An empty-element tag that now has content gets an end tag.
            EXPECT_EQ(changed.front(), '>') << path;
            changed = changed.substr(1, changed.size() - 1 - endTag.size());
        }
        // Only the segment's text changed: comments and PIs in it are kept after the new text.
        EXPECT_EQ(changed.find("EDITED &amp; &lt;done&gt;"), 0u) << path << ": " << changed;
        const std::size_t markup = std::min(changed.find("<!"), changed.find("<?"));
        EXPECT_EQ(changed.find('<'), markup) << path << ": " << changed;
    }
}

} // namespace

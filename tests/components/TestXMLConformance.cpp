// The W3C XML Conformance Test Suite: well-formed cases open (and save back byte for byte),
// not-well-formed ones are refused.

#include "XMLDocument.h"
#include "XmlTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

using namespace xmltest;

namespace {

struct Case
{
    std::string path, type, entities, id, version, edition, ns, description;
};

std::vector<Case> readManifest()
{
    std::vector<Case> cases;
    std::ifstream in(std::string(XMLCONF_DIR) + "/MANIFEST.tsv");
    std::string line;
    std::getline(in, line); // header
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::stringstream fields(line);
        std::string field;
        while (std::getline(fields, field, '\t'))
            f.push_back(field);
        f.resize(13);
        cases.push_back({f[0], f[1], f[2], f[4], f[6], f[7], f[8], f[12]});
    }
    return cases;
}

// Not applicable: XML 1.1, rules of the earlier editions only, not namespace-well-formed
// documents, and validity cases that need external entities. Two kinds of case are run but
// cannot be honoured, and are counted instead: well-formed cases whose names are legal only under
// the 5th edition (expat applies the name rules of the earlier editions), and not-well-formed
// cases that open because their fault lies in an external entity (never loaded).
bool applies(const Case& c)
{
    if (c.version == "1.1" || c.edition == "1 2 3 4" || c.ns == "no")
        return false;
    if ((c.type == "valid" || c.type == "invalid") && c.entities != "none")
        return false;
    return c.type == "valid" || c.type == "invalid" || c.type == "not-wf";
}

std::string casePath(const Case& c)
{
    return std::string(XMLCONF_DIR) + "/" + c.path;
}

std::string tryLoad(XMLDocument& doc, const std::string& path)
{
    try {
        doc.LoadFile(path);
        return {};
    } catch (const XMLError& error) {
        return error.what();
    }
}

// The test data keeps only the files of the cases that apply; a missing one would pass as
// "refused" below.
TEST(Conformance, EveryCaseThatAppliesIsInTheTestData)
{
    int applicable = 0;
    for (const Case& c : readManifest()) {
        if (!applies(c))
            continue;
        EXPECT_TRUE(std::filesystem::is_regular_file(casePath(c))) << c.id << ": " << c.path;
        ++applicable;
    }
    EXPECT_GT(applicable, 1700);
}

TEST(Conformance, WellFormedCasesOpenAndSaveUnchanged)
{
    TempDir dir;
    int opened = 0, fifthEditionNames = 0;
    for (const Case& c : readManifest()) {
        if (!applies(c) || c.type == "not-wf")
            continue;
        const std::string path = casePath(c);
        XMLDocument doc = XMLDocument::Create();
        const std::string error = tryLoad(doc, path);
        if (!error.empty() && c.edition == "5") {
            // Names legal only under the 5th edition: expat applies the name rules of the
            // earlier editions.
            ++fifthEditionNames;
            continue;
        }
        EXPECT_EQ(error, "") << c.id << " (" << c.type << "): " << c.description;
        if (!error.empty())
            continue;
        ++opened;
        const std::string out = dir.file("out.xml");
        ASSERT_NO_THROW(doc.SaveFile(out)) << c.id;
        EXPECT_EQ(readFile(out), readFile(path)) << c.id << " does not save back unchanged";
    }
    EXPECT_GE(opened, 450);
    std::cout << "well-formed cases opened and saved unchanged: " << opened
              << ", refused for names legal only in the 5th edition: " << fifthEditionNames << "\n";
}

TEST(Conformance, NotWellFormedCasesAreRefused)
{
    int refused = 0, external = 0;
    for (const Case& c : readManifest()) {
        if (!applies(c) || c.type != "not-wf")
            continue;
        XMLDocument doc = XMLDocument::Create();
        const std::string error = tryLoad(doc, casePath(c));
        if (error.empty() && c.entities != "none") {
            // The fault may lie in an external entity, which is never read.
            ++external;
            continue;
        }
        EXPECT_NE(error, "") << c.id << ": " << c.description;
        if (!error.empty())
            ++refused;
    }
    EXPECT_GT(refused, 900);
    std::cout << "not-well-formed cases refused: " << refused
              << ", opened because the fault is in an external entity: " << external << "\n";
}

TEST(Conformance, RefusalsSayWhere)
{
    for (const Case& c : readManifest()) {
        if (!applies(c) || c.type != "not-wf" || c.entities != "none")
            continue;
        XMLDocument doc = XMLDocument::Create();
        const std::string error = tryLoad(doc, casePath(c));
        const bool empty = error.size() > 10 && error.substr(error.size() - 10) == " is empty.";
        EXPECT_TRUE(error.rfind("Line ", 0) == 0 || empty) << c.id << ": " << error;
    }
}

} // namespace

// Every case, well-formed or not, raises the same events and fails the same way when the file is
// parsed on a second thread.
TEST(Conformance, SecondThreadRaisesTheSameEvents)
{
    const auto run = [](const std::string& path, bool secondThread) {
        XMLDocument doc = XMLDocument::Create();
        EventLog log;
        doc.SetListener(&log);
        doc.SetParseOnSecondThread(secondThread);
        log.lines.push_back(tryLoad(doc, path));
        return log.lines;
    };
    int compared = 0;
    for (const Case& c : readManifest()) {
        if (!applies(c))
            continue;
        EXPECT_EQ(run(casePath(c), true), run(casePath(c), false)) << c.id;
        ++compared;
    }
    EXPECT_GT(compared, 1700);
}

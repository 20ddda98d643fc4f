// ImportFile of arbitrary bytes into a small document. The input's size picks where (before,
// inside or after an element, or at an element) and into which encoding, so that seeds stay
// plain XML files. A refused import leaves the document as it was, byte for byte; an accepted
// one keeps the event tree equal to a rebuild and saves to a file that loads back the same.

#include "FuzzSupport.h"

#include <cstdint>

using namespace fuzzing;

namespace {

const char* const kDocuments[] = {
    "<?xml version=\"1.0\"?>\n<r a=\"1\"><!--c-->head<b k='v'>x</b>tail<e/></r>\n",
    "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n<r>caf\xE9<b>x</b>tail</r>\r\n",
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const std::string in = scratch().file("import.xml");
    xmltest::writeFile(in, bytes);
    const std::string base = scratch().file("base.xml");
    const std::string original = kDocuments[(size / 5) % 2];
    xmltest::writeFile(base, original);

    xmltest::Mirror events;
    XMLDocument doc = XMLDocument::Create();
    doc.SetListener(&events);
    doc.LoadFile(base);
    const std::vector<XMLKey> texts = segments(doc);
    const std::vector<XMLDocument> nodes = elements(doc);
    const std::size_t choice = size % 5;
    const XMLKey at = choice < texts.size() ? texts[choice]
                                            : KeyFromText(nodes[choice % nodes.size()].Key());
    const auto before = xmltest::content(doc);

    try {
        doc.ImportFile(in, at);
    } catch (const XMLError& error) {
        require(error.what()[0] != '\0', "empty import message");
        require(xmltest::content(doc) == before, "a refused import changed the document");
        requireMirror(events, doc, "a refused import");
        const std::string out = scratch().file("refused.xml");
        require(requireSaveLoadsBack(doc, out, "a refused import"), "save refused");
        require(xmltest::readFile(out) == original, "a refused import changed the saved bytes");
        return 0;
    }
    requireMirror(events, doc, "import");
    require(!doc.XML().empty(), "XML() after an import is empty");
    doc.SetListener(nullptr);
    requireSaveLoadsBack(doc, scratch().file("out.xml"), "import");
    return 0;
}

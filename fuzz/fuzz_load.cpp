// LoadFile on arbitrary bytes: a clean refusal that leaves a fresh document, or a document whose
// events built the same tree a rebuild reads, that saves unchanged byte for byte and loads back
// the same.

#include "FuzzSupport.h"

#include <cstdint>

using namespace fuzzing;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const std::string in = scratch().file("in.xml");
    xmltest::writeFile(in, bytes);

    xmltest::Mirror events;
    XMLDocument doc = XMLDocument::Create();
    doc.SetListener(&events);
    try {
        doc.LoadFile(in);
    } catch (const XMLError& error) {
        require(error.what()[0] != '\0', "empty load message");
        require(doc.Name().empty() && doc.FileName().empty() && doc.Children().Count() == 0,
                "a refused file left content behind");
        return 0;
    }
    requireMirror(events, doc, "load");
    require(!doc.XML().empty(), "XML() of a loaded document is empty");

    const std::string out = scratch().file("out.xml");
    doc.SetListener(nullptr);
    require(requireSaveLoadsBack(doc, out, "load"), "an unchanged document was refused");
    require(xmltest::readFile(out) == bytes, "an unchanged document saved other bytes");
    return 0;
}

#pragma once

// What the fuzz targets share: a scratch folder for the files they load and save, the checks
// that end a run with the input kept, and walks over a document's elements and segments.

#include "DocumentInvariants.h"
#include "XMLDocument.h"
#include "XmlTestSupport.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace fuzzing {

// One folder for the whole run: a target runs millions of inputs.
inline const xmltest::TempDir& scratch()
{
    static const xmltest::TempDir dir;
    return dir;
}

// A failed check is a crash for libFuzzer, which keeps the input that caused it.
inline void require(bool condition, const std::string& what)
{
    if (condition)
        return;
    std::fprintf(stderr, "check failed: %s\n", what.c_str());
    std::abort();
}

inline void requireMirror(const xmltest::Mirror& events, const XMLDocument& doc,
                          const std::string& after)
{
    require(events.failure.empty(), "event stream after " + after + ": " + events.failure);
    require(events == xmltest::Mirror::fromDocument(doc),
            "tree from events differs from a rebuild after " + after);
}

// The rules between the document's records hold.
inline void requireInvariants(const XMLDocument& doc, const std::string& after)
{
    try {
        xmldoc::checkInvariants(doc);
    } catch (const std::logic_error& broken) {
        require(false, std::string(broken.what()) + " after " + after);
    }
}

// Saves doc to path and loads it back: names, properties and texts must be the same. False
// when the save was refused (with a message), which leaves the target untouched.
inline bool requireSaveLoadsBack(XMLDocument& doc, const std::string& path,
                                 const std::string& after)
{
    try {
        doc.SaveFile(path);
    } catch (const XMLError& error) {
        require(error.what()[0] != '\0', "empty save message after " + after);
        return false;
    }
    XMLDocument again = XMLDocument::Create();
    try {
        again.LoadFile(path);
    } catch (const XMLError& error) {
        require(false, "a saved file does not load after " + after + ": " + error.what());
    }
    require(xmltest::content(again) == xmltest::content(doc),
            "a saved file loads as another document after " + after);
    return true;
}

// Elements in document order.
inline std::vector<XMLDocument> elements(const XMLDocument& root)
{
    std::vector<XMLDocument> out{root};
    for (std::size_t i = 0; i < out.size(); ++i) {
        const XMLNodes children = out[i].Children();
        for (int c = 1; c <= children.Count(); ++c)
            out.push_back(children.Item(c));
    }
    return out;
}

// Keys of every text segment.
inline std::vector<XMLKey> segments(const XMLDocument& root)
{
    std::vector<XMLKey> out;
    for (const XMLDocument& element : elements(root)) {
        for (int t = 0; t <= element.Children().Count(); ++t)
            out.push_back(KeyFromText(element.TextKey(t)));
    }
    return out;
}

} // namespace fuzzing

#pragma once

// Importing a file into a document. Private to the component.

#include "DocumentState.h"

#include <cstdint>
#include <string>

namespace xmldoc {

// Puts the root element of the file at path after the item the key names (target, as
// DocumentState::lookupKey gives it), as one step. The document is as it was when this throws.
void importFile(DocumentState& st, const std::string& path, XMLKey key, std::uint32_t target);

} // namespace xmldoc

#pragma once

// Private to the component.

#include "DocumentState.h"

#include <cstdint>
#include <string>

namespace xmldoc {

// The declarations an element's XML needs to stand on its own, as attributes for its start tag.
std::string OuterDeclarations(const DocumentState& st, std::uint32_t element);

} // namespace xmldoc

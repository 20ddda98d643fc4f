#pragma once

// For tests and fuzz targets: the rules between a document's records (README.md, "Rules between
// the records"). The program never checks them.

#include "XMLDocument.h"

namespace xmldoc {

// Throws std::logic_error naming the first rule that does not hold in document's records.
void checkInvariants(const XMLDocument& document);

} // namespace xmldoc

#pragma once
// Identifiers of stored records.
#include <string>

namespace agent {

// A random (version 4) UUID in its 36-character lower-case form with hyphens.
std::string NewUuid();

// Five random letters followed by the current Unix time in milliseconds ("abXYz1765791234567").
std::string NewId();

} // namespace agent

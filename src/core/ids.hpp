// Identifiers made by the system: random version-4 UUID texts (order ids,
// journal run ids), drawn from the operating system's secure random source.
#pragma once

#include <string>

namespace quorvel {

// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx", lower-case hexadecimal.
std::string new_uuid_v4();

}  // namespace quorvel

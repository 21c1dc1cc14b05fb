#pragma once
#include <string>

namespace tessaroune::support {

// A random version-4 UUID in its hyphenated lower-case form (36 characters).
std::string new_uuid_v4();

}  // namespace tessaroune::support

#pragma once
// Random identifiers.

#include <string>

namespace velmor::core {

// A random (version 4) UUID: "3f2b8c1e-9d4a-4e7b-8a61-0c5d2e9f7a13", lower case.
std::string uuid_v4();

}  // namespace velmor::core

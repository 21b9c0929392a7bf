#pragma once
// The program's version: the build setting VELMOR_VERSION, which the
// embedded page's __APP_VERSION__ comes from too.

#include <string_view>

namespace velmor::shell {

// "1.1.0"
std::string_view app_version();

}  // namespace velmor::shell

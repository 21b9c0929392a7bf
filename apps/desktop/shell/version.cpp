/*
 * Hands out the build's VELMOR_VERSION and refuses to compile without it.
 */
#include "shell/version.h"

#ifndef VELMOR_VERSION
#error "VELMOR_VERSION must come from the build"
#endif

namespace velmor::shell {

std::string_view app_version() { return VELMOR_VERSION; }

}  // namespace velmor::shell

#pragma once
// Opens web and mail links with the desktop's default application through
// xdg-open, started with an argument vector (never a shell).

#include "core/result.h"

#include <string_view>

namespace velmor::shell {

// True for http, https and mailto addresses (scheme compared without case)
// that carry something after the scheme and hold no control characters.
bool is_openable_link(std::string_view url);

// Starts xdg-open for the link and returns at once; the child is reaped in
// the background. Fails (InvalidInput) for links that is_openable_link refuses.
core::Status open_link(std::string_view url);

}  // namespace velmor::shell

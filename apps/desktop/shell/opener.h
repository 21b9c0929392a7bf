#pragma once
// Opens web and mail links with the desktop's default application through
// xdg-open, started with an argument vector (never a shell).

#include "core/result.h"

#include <chrono>
#include <filesystem>
#include <string_view>

namespace velmor::shell {

// True for http, https and mailto addresses (scheme compared without case)
// that carry something after the scheme and hold no control characters.
bool is_openable_link(std::string_view url);

// Starts xdg-open for the link and returns at once; the child is reaped in
// the background. Fails (InvalidInput) for links that is_openable_link refuses.
core::Status open_link(std::string_view url);

// How long open_link_waited waits for xdg-open's verdict.
inline constexpr std::chrono::milliseconds kOpenerVerdictLimit{3000};

// Starts xdg-open for the link and waits up to `verdict` for it: xdg-open
// missing (NotFound), or ending with a failure within that time (Unsupported:
// nothing on this desktop could open the link), fails; one still running
// then is taken as opened (a browser it started may keep it until it ends).
// Not for the main thread.
core::Status open_link_waited(std::string_view url, std::chrono::milliseconds verdict = kOpenerVerdictLimit);

// Starts xdg-open for a local file or folder the caller has checked (an
// absolute path) and returns at once.
core::Status open_local_path(const std::filesystem::path& path);

// Shows the item selected in the file manager through the desktop's
// org.freedesktop.FileManager1 service on the session bus; without one,
// opens the item's parent folder.
core::Status reveal_local_path(const std::filesystem::path& path);

}  // namespace velmor::shell

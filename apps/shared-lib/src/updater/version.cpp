/*
 * Turns version text into a SemVer and ranks two of them. parse_semver cuts the string from its
 * right end inwards, build metadata first, then the pre-release, then the three numbers, and
 * checks each piece as it goes. compare_precedence leans on those checks, above all on the ban on
 * leading zeros.
 */
#include "updater/version.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace velmor::updater {

namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool identifier_chars(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  // An empty input or a trailing separator still yields an empty part, which the callers' checks
  // reject, as in "1.2." or "1.2.0-".
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

bool parse_number(std::string_view s, std::uint64_t& out) {
  if (!all_digits(s) || (s.size() > 1 && s.front() == '0')) return false;
  // A value above the 64-bit range comes back through ec, so overflow fails the parse instead of
  // wrapping.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

core::Result<SemVer> parse_semver(std::string_view text) {
  auto invalid = [&] { return core::Error(fmt::format("Invalid version '{}'", text)); };
  std::string_view rest = text;
  if (rest.starts_with('v')) rest.remove_prefix(1);
  SemVer v;
  // '+' is looked for before '-' because build metadata may hold hyphens: in "1.2.0+a-b" the dash
  // must not open a pre-release.
  if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
    v.build = std::string(rest.substr(plus + 1));
    for (std::string_view id : split(v.build, '.'))
      if (!identifier_chars(id)) return invalid();
    rest = rest.substr(0, plus);
  }
  // Only the first dash splits, so "1.0.0-rc-1" has the single identifier "rc-1".
  if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
    for (std::string_view id : split(rest.substr(dash + 1), '.')) {
      if (!identifier_chars(id) || (all_digits(id) && id.size() > 1 && id.front() == '0')) return invalid();
      v.pre_release.emplace_back(id);
    }
    rest = rest.substr(0, dash);
  }
  const auto core_parts = split(rest, '.');
  if (core_parts.size() != 3 || !parse_number(core_parts[0], v.major) || !parse_number(core_parts[1], v.minor) ||
      !parse_number(core_parts[2], v.patch))
    return invalid();
  return v;
}

int compare_precedence(const SemVer& a, const SemVer& b) {
  auto cmp = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  // A release ranks above any of its pre-releases.
  if (a.pre_release.empty() || b.pre_release.empty())
    return cmp(a.pre_release.empty() ? 1 : 0, b.pre_release.empty() ? 1 : 0);
  const std::size_t n = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& x = a.pre_release[i];
    const std::string& y = b.pre_release[i];
    const bool xn = all_digits(x), yn = all_digits(y);
    // For beta.2 against beta.11 the lengths 1 and 2 decide, with no conversion, so digit runs too
    // long for an integer still compare correctly.
    if (xn && yn) {
      // No leading zeros: the longer number is the larger one.
      if (int c = cmp(x.size(), y.size())) return c;
      if (int c = cmp(x.compare(y), 0)) return c;
    } else if (xn != yn) {
      return xn ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
    } else if (int c = cmp(x.compare(y), 0)) {
      return c;
    }
  }
  // The shared identifiers are all equal here, so the shorter list ranks lower: 1.0.0-alpha comes
  // before 1.0.0-alpha.1.
  return cmp(a.pre_release.size(), b.pre_release.size());
}

}  // namespace velmor::updater

/*
 * Pins the text of PluginError and the ways into and out of it. A table fixes the exact wording of
 * the listed cases, then an error code, a filesystem exception and a JSON exception are converted
 * into the matching case. The last two tests go the other way: to_error() makes a core::Error,
 * callers add context, and payload<PluginError>() must still find the original case, with the kind
 * of the failure below it kept.
 */
#include "plugin_manager/plugin_error.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using velmor::plugin_manager::PluginError;

TEST(PluginError, Messages) {
  struct Case {
    PluginError error;
    const char* expected;
  };
  // The braces follow the field order of each case, and that order varies: NoBinaryForPlatform,
  // MissingEnvVar and RuntimeNotFound take the plugin last, the others that name a plugin take it
  // first. Both fields accept a string, so a swap would still compile and only shows up in the
  // text.
  const std::vector<Case> cases = {
      {PluginError::NotInCatalog{"gh"}, "Plugin 'gh' not found in catalog"},
      {PluginError::NotInstalled{"gh"}, "Plugin 'gh' is not installed"},
      {PluginError::AlreadyInstalled{"gh"}, "Plugin 'gh' is already installed"},
      {PluginError::NoBinaryForPlatform{"linux-x86_64", "gh"}, "No binary available for platform 'linux-x86_64' (plugin: gh)"},
      {PluginError::DownloadFailed{"gh", "HTTP 404"}, "Download failed for plugin 'gh': HTTP 404"},
      {PluginError::ChecksumMismatch{"gh"}, "Checksum verification failed for plugin 'gh'"},
      {PluginError::ExtractionFailed{"gh", "bad zip"}, "Extraction failed for plugin 'gh': bad zip"},
      {PluginError::MissingEnvVar{"TOKEN", "gh"}, "Missing required environment variable 'TOKEN' for plugin 'gh'"},
      {PluginError::NotDownloadable{"gh"}, "Plugin 'gh' is not available for download"},
      {PluginError::RuntimeNotFound{"node", "gh"}, "Runtime 'node' not found for plugin 'gh'. Install it first."},
      {PluginError::ExternalServer{"refused"}, "External server error: refused"},
      {PluginError::Io{"denied"}, "IO error: denied"},
      {PluginError::Json{"bad"}, "JSON error: bad"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.expected);
}

TEST(PluginError, FileSystemAndJsonFailuresConvert) {
  std::error_code ec;
  // This overload reports through ec instead of throwing, so the size itself is of no use here.
  [[maybe_unused]] const auto size = std::filesystem::file_size("/nonexistent/velmor-plugin", ec);
  const PluginError from_code = ec;
  EXPECT_TRUE(from_code.is<PluginError::Io>());
  EXPECT_EQ(from_code.message(), "IO error: No such file or directory");

  try {
    [[maybe_unused]] const auto size = std::filesystem::file_size("/nonexistent/velmor-plugin");
    FAIL();
  } catch (const std::filesystem::filesystem_error& e) {
    // Unlike a bare error_code, the exception knows the path, and the conversion appends it after
    // the reason.
    const PluginError from_fs = e;
    EXPECT_EQ(from_fs.message(), "IO error: No such file or directory: /nonexistent/velmor-plugin");
  }

  try {
    [[maybe_unused]] const auto doc = nlohmann::json::parse("{oops");
    FAIL();
  } catch (const nlohmann::json::exception& e) {
    const PluginError from_json = PluginError::from_json_error(e);
    EXPECT_TRUE(from_json.is<PluginError::Json>());
    // Column 2 is the 'o' right after the brace. The library puts a bracketed exception id in
    // front of its text, which from_json_error has to drop for this prefix to match. The rest of
    // the wording belongs to the parser and is left open.
    EXPECT_TRUE(from_json.message().starts_with("JSON error: parse error at line 1, column 2")) << from_json.message();
  }
}

// Passed on as a core::Error, the case stays readable under the contexts
// the callers add, with the same text.
TEST(PluginError, TheGeneralFormCarriesTheCase) {
  const PluginError missing = PluginError::NotInstalled{"complemento-x"};
  const velmor::core::Error passed = missing.to_error().context("Failed to enable");
  // full_message() joins the context and the text below it with ": ", while message() gives the
  // outermost context alone, as the next test checks.
  EXPECT_EQ(passed.full_message(), "Failed to enable: " + missing.message());
  ASSERT_NE(passed.payload<PluginError>(), nullptr);
  EXPECT_TRUE(passed.payload<PluginError>()->is<PluginError::NotInstalled>());
}

// A failure that came from below stays whole under the plugin's error: a
// cancelled download is not taken for a broken one.
TEST(PluginError, TheFailureBelowKeepsItsKind) {
  using velmor::core::Error;
  using velmor::core::ErrorKind;
  struct Case {
    const char* name;
    PluginError error;
    ErrorKind kind;
  };
  // The first two rows hand over a lower Error as the last field and expect its kind to come
  // through; the third has none and falls back to Other.
  const Case cases[] = {
      {"Cancelled", PluginError::DownloadFailed{"gh", "Download cancelled by user",
                                                Error("Download cancelled by user", ErrorKind::Cancelled)},
       ErrorKind::Cancelled},
      {"FullDisk", PluginError::Io{"disk full", Error("disk full", ErrorKind::NoSpace)}, ErrorKind::NoSpace},
      {"NothingBelow", PluginError::Io{"denied"}, ErrorKind::Other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Error passed = c.error.to_error().context("Failed to install");
    EXPECT_EQ(passed.kind(), c.kind);
    EXPECT_EQ(passed.message(), "Failed to install");
    ASSERT_NE(passed.payload<PluginError>(), nullptr);
    // Ties the cause to the kind: a row expecting Other must have no cause. A new row with a cause
    // of kind Other would need this check changed.
    EXPECT_EQ(passed.payload<PluginError>()->cause() != nullptr, c.kind != ErrorKind::Other);
  }
}

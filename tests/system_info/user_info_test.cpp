// The local account's facts and the OneDrive folder detection.

#include "system_info/user_info.h"

#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

namespace si = velmor::system_info;
namespace fs = std::filesystem;
using velmor::testing::ScopedEnv;

namespace {

TEST(UserInfo, FallsBackThroughTheVariables) {
  // With USER and USERNAME both absent the name becomes the fixed "Usuario", and with HOME absent
  // the home folder comes from USERPROFILE.
  ScopedEnv user("USER", std::nullopt), username("USERNAME", std::nullopt), home("HOME", std::nullopt),
      profile("USERPROFILE", "/profiles/x");
  auto info = si::get_user_info();
  EXPECT_EQ(info.username, "Usuario");
  EXPECT_EQ(info.home_dir, "/profiles/x");
  EXPECT_EQ(info.email, std::nullopt);
  // The full name depends on the account that runs the test, so the expected text is built from
  // the value just returned. The email is written as null, not omitted.
  EXPECT_EQ(si::to_json(info).dump(), R"({"username":"Usuario","full_name":)" +
                                          std::string(info.full_name ? "\"" + *info.full_name + "\"" : "null") +
                                          R"(,"home_dir":"/profiles/x","email":null})");
}

TEST(UserInfo, FullNameComesFromTheAccountEntry) {
  EXPECT_EQ(si::account_full_name("no-such-user-velmor-test"), std::nullopt);
  if (struct passwd* pw = ::getpwuid(::getuid())) {
    // getpwuid returns storage that a later passwd lookup may overwrite, so the field is copied
    // before account_full_name is called.
    std::string gecos = pw->pw_gecos ? pw->pw_gecos : "";
    // Only the part before the first comma counts as the name; without a comma, find gives npos
    // and substr keeps the whole field.
    std::string first = gecos.substr(0, gecos.find(','));
    auto name = si::account_full_name(pw->pw_name);
    // A blank name must be reported as absent, not as an empty string.
    if (first.find_first_not_of(" \t") == std::string::npos) EXPECT_EQ(name, std::nullopt);
    else EXPECT_TRUE(name.has_value());
  }
}

TEST(OneDriveFolders, PersonalAndCloudStorageEntries) {
  velmor::testing::TempHome home;
  const fs::path cloud = home.home() / "Library" / "CloudStorage";
  fs::create_directories(home.home() / "OneDrive");
  // Of these four, only the two with a suffix after "OneDrive-" are reported. The bare "OneDrive"
  // here and the unrelated folder are passed over, which with the one directly under home makes
  // three results.
  for (const char* name : {"OneDrive", "OneDrive-Personal", "OneDrive-BrenlowdeHalvard", "NubeCaja"})
    fs::create_directories(cloud / name);

  auto found = si::detect_onedrive_folders();
  ASSERT_TRUE(found.ok());
  std::map<std::string, si::OneDriveFolder> by_path;
  // Directory iteration order is unspecified, so the cloud entries are looked up by path. Only the
  // folder directly under home has a fixed place, at the front.
  for (const auto& f : *found) by_path[f.path] = f;
  ASSERT_EQ(found->size(), 3u);
  EXPECT_EQ(found->front(), (si::OneDriveFolder{(home.home() / "OneDrive").string(), "OneDrive Personal", false, std::nullopt}));
  EXPECT_EQ(by_path.at((cloud / "OneDrive-Personal").string()),
            (si::OneDriveFolder{(cloud / "OneDrive-Personal").string(), "OneDrive - Personal", true, "Personal"}));
  // The display name gets its words separated, including the lower-case "de", while the last field
  // keeps the suffix as it stands in the folder name.
  EXPECT_EQ(by_path.at((cloud / "OneDrive-BrenlowdeHalvard").string()),
            (si::OneDriveFolder{(cloud / "OneDrive-BrenlowdeHalvard").string(), "OneDrive - Brenlow de Halvard", true,
                                "BrenlowdeHalvard"}));
}

TEST(OneDriveFolders, NoHomeIsTheOnlyFailure) {
  {
    ScopedEnv home("HOME", std::nullopt);
    auto found = si::detect_onedrive_folders();
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(found.error().full_message(), "environment variable not found");
  }
  // A home without such folders is a success with an empty list, so callers can tell it from a
  // missing HOME.
  velmor::testing::TempHome empty;
  auto found = si::detect_onedrive_folders();
  ASSERT_TRUE(found.ok());
  EXPECT_TRUE(found->empty());
}

}  // namespace

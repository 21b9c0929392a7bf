// The first-run setup services: the address check, the markers, the
// vision-model progress events.

#include "settings/first_run.h"

#include "store/store_test_support.h"
#include "support/event_recorder.h"
#include "support/fake_clock.h"
#include "core/paths.h"
#include "config/markers.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace settings = velmor::settings;
namespace fs = std::filesystem;

namespace {

// Runs the first-run services and reads their results back from the marker files or through the
// readers in config. Before each fixture test both markers are deleted from the directory
// config_dir returns, so no test sees the setup of another. The address service receives its
// domain rule as a function, here a plain suffix check, which keeps these tests independent of the
// configured domains. The progress test uses no marker and steps a fake clock instead of sleeping.
bool institutional(std::string_view email) { return email.ends_with("@uni.edu.example"); }

// Binary mode keeps the bytes as written, so a stray line ending in the marker would show up in
// the comparison. A file that cannot be opened reads as empty text.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class FirstRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = velmor::core::config_dir();
    ASSERT_TRUE(dir.ok());
    config_dir = *dir;
    std::error_code ec;
    // With an error_code the removal does not throw, and a marker that is not there is no error.
    fs::remove(config_dir / velmor::core::kUserEmailMarker, ec);
    fs::remove(config_dir / velmor::core::kSetupCompleteMarker, ec);
  }
  fs::path config_dir;
};

TEST_F(FirstRunTest, AddressIsCheckedBeforeTheMarkerIsWritten) {
  struct Case {
    std::string email;
    const char* error;  // null: saved
  };
  // The form is judged apart from the domain: "@uni.edu.example" and the address with a space both
  // end in the accepted suffix and are still refused as malformed. Only a well-formed address of
  // another domain gets the second message.
  const Case cases[] = {
      {"ana@uni.edu.example", nullptr},
      {"", "Dirección de correo no válida"},
      {"ana", "Dirección de correo no válida"},
      {"@uni.edu.example", "Dirección de correo no válida"},
      {"ana@@uni.edu.example", "Dirección de correo no válida"},
      {"ana@uni.edu.example\nX-Injected: 1", "Dirección de correo no válida"},
      {"ana maria@uni.edu.example", "Dirección de correo no válida"},
      {"ana@localhost", "Dirección de correo no válida"},
      {"ana@correo.example.org", "El dominio del correo no pertenece a la institución"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.email);
    std::error_code ec;
    // Without this the marker saved by an accepted address would still be there when a refused one
    // is checked.
    fs::remove(config_dir / velmor::core::kUserEmailMarker, ec);
    auto saved = settings::save_user_email(c.email, institutional);
    if (!c.error) {
      ASSERT_TRUE(saved.ok()) << saved.error().full_message();
      EXPECT_EQ(read(config_dir / velmor::core::kUserEmailMarker), c.email);
    } else {
      ASSERT_FALSE(saved.ok());
      EXPECT_EQ(saved.error().full_message(), c.error);
      EXPECT_FALSE(fs::exists(config_dir / velmor::core::kUserEmailMarker));
    }
  }
}

TEST_F(FirstRunTest, SecondAddressReplacesTheFirst) {
  ASSERT_TRUE(settings::save_user_email("a@uni.edu.example", institutional).ok());
  ASSERT_TRUE(settings::save_user_email("b@uni.edu.example", institutional).ok());
  EXPECT_EQ(velmor::config::read_user_email_marker(), "b@uni.edu.example");
}

TEST_F(FirstRunTest, MarkerWriteFailureIsReportedWithItsMessage) {
  fs::create_directories(config_dir / velmor::core::kSetupCompleteMarker);  // a folder in the file's place
  auto marked = settings::mark_setup_complete();
  ASSERT_FALSE(marked.ok());
  EXPECT_EQ(marked.error().full_message(), "Failed to write setup marker");
  // The folder is empty, so a plain remove is enough to clear the way for the second attempt.
  fs::remove(config_dir / velmor::core::kSetupCompleteMarker);
  ASSERT_TRUE(settings::mark_setup_complete().ok());
  EXPECT_TRUE(velmor::config::is_setup_complete());
}

TEST(FirstRunMobilenet, TwoProgressEventsHalfASecondApart) {
  velmor::testing::FakeClock clock;
  velmor::testing::EventRecorder events;
  // The install blocks on the clock between its two events, so it runs on its own thread while the
  // test moves the time.
  std::thread run([&] { EXPECT_TRUE(settings::install_mobilenet_model(events, clock).ok()); });
  // Once the install is waiting, the first event has been sent and the second cannot follow until
  // the clock moves, so the exact comparison below has no race.
  ASSERT_TRUE(clock.wait_for_waiters(1));
  EXPECT_EQ(events.payloads("model-install-progress"),
            (std::vector<nlohmann::json>{{{"model", "mobilenet"}, {"progress", 50}}}));
  clock.advance(std::chrono::milliseconds(500));
  run.join();
  EXPECT_EQ(events.payloads("model-install-progress").at(1), (nlohmann::json{{"model", "mobilenet"}, {"progress", 100}}));
}

}  // namespace

// Teams message bodies as plain text: system events, mentions, blank lines,
// the index text with its sender and the preview's cut.

#include "teams_processor/teams_text.h"

#include <gtest/gtest.h>

#include <string>

namespace velmor::teams_processor {
namespace {

TEST(TeamsText, SystemEventsAndBlankBodies) {
  // The system flag also covers empty and white-space bodies, since neither holds text to index.
  // An element that opens without being closed does not count as a system event.
  struct Case {
    const char* body;
    bool system;
  } cases[] = {
      {"", true},
      {" \t\n\r\n ", true},
      {"  <systemEventMessage/>\n", true},
      {"<systemEventMessage kind=\"callStarted\"/>", true},
      {"<systemEventMessage>members added</systemEventMessage>", true},
      {"<systemEventMessage>but then <b>more</b>", false},
      {"<p>Hola</p>", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_system_event_message(c.body), c.system) << c.body;
    if (c.system) EXPECT_EQ(extract_teams_message_text(c.body), "") << c.body;
  }
  // The unfinished system element is converted like any body.
  EXPECT_NE(extract_teams_message_text("<systemEventMessage>but then <b>more</b>"), "");
}

TEST(TeamsText, ExtractionInputs) {
  // Removing a mention also closes the gap it leaves, so a single space remains between its
  // neighbours. Empty brackets are not a mention and stay. An escaped at element is removed like a
  // mention, and an empty paragraph adds no blank line.
  struct Case {
    const char* body;
    const char* text;
  } cases[] = {
      {"<p>Primera linea</p><p></p><p>Segunda linea</p>", "Primera linea\nSegunda linea"},
      {"<div>uno    dos  tres</div>", "uno dos tres"},
      {"<p>a b</p>", "a b"},
      {"<p>   con bordes   </p>", "con bordes"},
      {"<p>Hola @[Ana Ruiz] que tal</p>", "Hola que tal"},
      {"<p>vacio @[] sigue</p>", "vacio @[] sigue"},
      {"<p>Visto &lt;at&gt;@Luis&lt;/at&gt; ahora</p>", "Visto ahora"},
      {"<p>linea</p>\r\n<p>otra</p>", "linea\notra"},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_teams_message_text(c.body), c.text) << c.body;
}

TEST(TeamsText, IndexTextCarriesTheSenderWhenKnown) {
  EXPECT_EQ(compose_message_index_text("<p>Listo</p>", std::string("Marta Vidal")), "From: Marta Vidal\n\nListo");
  // An empty sender is treated like a missing one, so no bare "From:" line gets into the index.
  EXPECT_EQ(compose_message_index_text("<p>Listo</p>", std::string()), "Listo");
  EXPECT_EQ(compose_message_index_text("<p>Listo</p>", std::nullopt), "Listo");
  // A body without text gives no index text at all, even when the sender is known; otherwise a
  // message would be indexed by its sender alone.
  EXPECT_EQ(compose_message_index_text("<systemEventMessage/>", std::string("Marta")), std::nullopt);
  EXPECT_EQ(compose_message_index_text("   ", std::string("Marta")), std::nullopt);
}

TEST(TeamsText, PreviewCuts) {
  // Exactly 200 characters is the longest text that is kept whole, without the dots.
  const std::string exact(200, 'a');
  // One character over the limit, so it is cut, and the cut falls back to the white space: 150
  // letters remain, not 200.
  const std::string spaced = std::string(150, 'b') + " " + std::string(50, 'c');  // 201, white space at 151
  const std::string solid(201, 'd');
  // The limit counts characters, not bytes. The preview keeps 199 letters and one two-byte
  // character, which is 200 characters in 201 bytes; a cut at 200 bytes would split that
  // character.
  const std::string accented = std::string(199, 'e') + "\xc3\xb1\xc3\xb1";  // 201 characters, 203 bytes
  struct Case {
    std::string text;
    std::string preview;
  } cases[] = {
      {"", ""},
      {"corto", "corto"},
      {exact, exact},
      {spaced, std::string(150, 'b') + "..."},
      {solid, std::string(200, 'd') + "..."},
      {accented, std::string(199, 'e') + "\xc3\xb1..."},
  };
  for (const auto& c : cases) EXPECT_EQ(make_body_preview(c.text), c.preview) << c.text.size();
}

}  // namespace
}  // namespace velmor::teams_processor

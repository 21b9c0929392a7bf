/*
 * Feeds event-stream bodies to the decoders and compares the resulting events as short texts.
 * decode and decode_with_end push a body into a fresh decoder, call finish once it is over and
 * turn the queue into texts with describe; the second also adds the decoder's failure. Tables
 * cover the chat-completion and the Anthropic form, and then bodies are cut at each byte to show
 * that piece boundaries change nothing. The last part tests the layout that reads plain delta
 * lines by their likeness to a learned line, and holds the decoder with its shortcuts against the
 * general chunk reader.
 */
#include "llm_client/stream_decoders.h"
#include "llm_client/event_text.h"
#include "llm_client/stream_chunk_read.h"

#include "core/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmor::llm_client {
namespace {

using testing::describe;
using Texts = std::vector<std::string>;

// Feeds the pieces in order to one decoder, with all events collecting in one queue. finish must
// come last: only then is it known that a final line without a line feed is complete. The failure
// is not looked at, so a body without an end marker can be used here for its events alone.
template <class Decoder>
Texts decode(const std::vector<std::string>& pieces) {
  Decoder decoder;
  std::deque<LlmStreamEvent> out;
  for (const auto& p : pieces) decoder.feed(p, out);
  decoder.finish(out);
  return describe(out);
}

// Ends the line with one line feed and adds no blank line after it, so the tests count on the
// decoders acting on each data line by itself.
std::string data(const std::string& payload) { return "data: " + payload + "\n"; }

// The events and, when the decoder ended the stream as a failure, its text.
template <class Decoder>
Texts decode_with_end(const std::string& body) {
  Decoder decoder;
  std::deque<LlmStreamEvent> out;
  decoder.feed(body, out);
  decoder.finish(out);
  Texts texts = describe(out);
  // The failure goes after the events, so an expected list such as {"Content(...)", "error: ..."}
  // also proves that what came before the failure was kept.
  if (decoder.failure()) texts.push_back("error: " + decoder.failure()->full_message());
  return texts;
}

TEST(ChatChunkDecoder, EventsOfChunks) {
  struct Case {
    const char* name;
    std::string body;
    // In these texts Usage reads prompt/completion/total, then the reasoning tokens, and Tool# is
    // followed by the call's index, then id, name and arguments. A "-" stands for a part the chunk
    // did not carry.
    Texts expected;
  };
  // In the tool-call row four fragments give three events: {"index":1} carries nothing and is
  // dropped, while {"id":"b"} has no index and counts as call 0. Empty content gives no event, yet
  // an empty function name does. Usage is reported with a finish reason or when there are no
  // choices, and otherwise left out. In the invalid row the usage has only prompt_tokens, which
  // rejects the whole chunk, so "lost" and its finish reason go too, but the stream carries on to
  // "kept".
  const Case cases[] = {
      {"foreign lines", "event: message\n: comment\ndata:{\"choices\":[]}\ndata: [DONE]\n\n", {}},
      {"content mentioning DONE", data(R"({"choices":[{"delta":{"content":"[DONE] ok"}}]})"), {"Content([DONE] ok)"}},
      {"usage without choices",
       data(R"({"choices":[],"usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15}})"),
       {"Usage(10/5/15,-)"}},
      {"usage comes before the finish reason",
       data(R"({"choices":[{"delta":{"content":"c","reasoning_content":"r"},"finish_reason":"stop"}],)"
            R"("usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,"completion_tokens_details":{"reasoning_tokens":1}}})"),
       {"Reasoning(r)", "Content(c)", "Usage(1/2/3,1)", "Finish(stop)"}},
      {"usage without a finish reason is not reported",
       data(R"({"choices":[{"delta":{"content":"c"}}],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})"),
       {"Content(c)"}},
      {"empty content, empty function name",
       data(R"({"choices":[{"delta":{"content":"","function_call":{"name":"","arguments":""}}}]})"),
       {"FunctionCallName()"}},
      {"functions form", data(R"({"choices":[{"delta":{"function_call":{"name":"f","arguments":"{}"}}}]})"),
       {"FunctionCallName(f)", "FunctionCallArguments({})"}},
      {"tool-call fragments keep their index",
       data(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"a","type":"function","function":{"name":"f"}},)"
            R"({"index":1}, {"index":1,"function":{"arguments":"{\"x"}}, {"id":"b"}]}}]})"),
       {"Tool#0(a,f,-)", "Tool#1(-,-,{\"x)", "Tool#0(b,-,-)"}},
      {"second choice ignored",
       data(R"({"choices":[{"delta":{"content":"one"}},{"delta":{"content":"two"}}]})"), {"Content(one)"}},
      {"invalid chunk skipped with its deltas",
       data(R"({"choices":[{"delta":{"content":"lost"},"finish_reason":"stop"}],"usage":{"prompt_tokens":1}})") +
           data("{not json") + data(R"({"choices":[{"delta":{"content":"kept"}}]})"),
       {"Content(kept)"}},
      {"a refusal is the answer's text",
       data(R"({"choices":[{"delta":{"role":"assistant","content":null,"refusal":null}}]})") +
           data(R"({"choices":[{"delta":{"refusal":"No puedo "}}]})") +
           data(R"({"choices":[{"delta":{"content":null,"refusal":"ayudar."},"finish_reason":null}]})"),
       {"Content(No puedo )", "Content(ayudar.)"}},
      {"carriage returns and blanks trimmed", "  data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\r\n\r\n",
       {"Content(x)"}},
  };
  for (const auto& c : cases) EXPECT_EQ(decode<ChatChunkDecoder>({c.body}), c.expected) << c.name;
}

TEST(ChatChunkDecoder, CharacterSplitAcrossPieces) {
  // "ñ" is C3 B1; the line arrives in three pieces, cut inside it.
  const std::string line = data(R"({"choices":[{"delta":{"content":"añb"}}]})");
  // The + 1 puts the cut behind C3, so the second piece ends with half a character and the third
  // starts with B1. The first piece is just the ten bytes up to {"ch. Decoding each piece to text
  // by itself would damage the character.
  const auto cut = line.find("\xC3") + 1;
  EXPECT_EQ(decode<ChatChunkDecoder>({line.substr(0, 10), line.substr(10, cut - 10), line.substr(cut)}),
            Texts{"Content(añb)"});
  // A four-byte character cut after each of its bytes.
  const std::string emoji = data(R"({"choices":[{"delta":{"content":"😀"}}]})");
  // The pieces end after the first, second and third byte of the character, and the last piece
  // starts with its fourth.
  const auto at = emoji.find("\xF0");
  EXPECT_EQ(decode<ChatChunkDecoder>({emoji.substr(0, at + 1), emoji.substr(at + 1, 1), emoji.substr(at + 2, 1),
                                      emoji.substr(at + 3)}),
            Texts{"Content(😀)"});
}

TEST(ChatChunkDecoder, LastLineWithoutLineFeedIsKept) {
  // No line feed ever arrives, so this event depends on finish taking the bytes still held.
  EXPECT_EQ(decode<ChatChunkDecoder>({R"(data: {"choices":[{"delta":{"content":"end"}}]})"}), Texts{"Content(end)"});
}

TEST(ChatChunkDecoder, IllFormedBytesBecomeReplacementCharacters) {
  // FF cannot occur in UTF-8 and here also ends the first piece. It becomes U+FFFD, the bytes EF
  // BF BD, and the rest of the chunk survives. The expected literal is split before "b" because b
  // is a hex digit and would be read as part of the escape.
  EXPECT_EQ(decode<ChatChunkDecoder>({"data: {\"choices\":[{\"delta\":{\"content\":\"a\xFF", "b\"}}]}\n"}),
            Texts{"Content(a\xEF\xBF\xBD" "b)"});
}

// Tool calls are numbered in the order their blocks start, not by block index: block 1 becomes
// Tool#0 and block 3 becomes Tool#1. Their argument pieces interleave, so each delta has to be
// matched to its block. The delta for block 7, which never started, is dropped, as are the empty
// text delta and the broken line.
TEST(AnthropicEventDecoder, EventsOfTheMessagesStream) {
  // The start carries the input tokens; message_delta the output tokens in all.
  const std::string body =
      data(R"({"type":"message_start","message":{"id":"m","usage":{"input_tokens":25,"output_tokens":1}}})") +
      data(R"({"type":"ping"})") +
      data(R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})") +
      data(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hola"}})") +
      data(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":""}})") +
      data(R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"t1","name":"f"}})") +
      data(R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"a\":"}})") +
      data(R"({"type":"content_block_delta","index":7,"delta":{"type":"input_json_delta","partial_json":"lost"}})") +
      data(R"({"type":"content_block_start","index":3,"content_block":{"type":"tool_use","id":"t2","name":"g"}})") +
      data(R"({"type":"content_block_delta","index":3,"delta":{"type":"input_json_delta","partial_json":"{}"}})") +
      data(R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"1}"}})") +
      "data: {broken\n" + "event: message_delta\n" +
      data(R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":9}})") +
      data(R"({"type":"message_stop"})");
  // The usage is 25 input tokens from the start and 9 output tokens from message_delta, 34 in all.
  // The start's own output count of 1 is replaced by the 9, not added to it.
  EXPECT_EQ(decode<AnthropicEventDecoder>({body}),
            (Texts{"Content(Hola)", "Tool#0(t1,f,-)", "Tool#0(-,-,{\"a\":)", "Tool#1(t2,g,-)", "Tool#1(-,-,{})",
                   "Tool#0(-,-,1})", "Usage(25/9/34,-)", "Finish(tool_calls)"}));
  // Without a start that counted, the output tokens alone.
  EXPECT_EQ(decode<AnthropicEventDecoder>({data(R"({"type":"message_start","message":{"id":"m"}})") +
                                           data(R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},)"
                                                R"("usage":{"output_tokens":4}})")}),
            (Texts{"Usage(0/4/4,-)", "Finish(stop)"}));
}

// Either stream is finished only by its provider's end marker; an error the
// provider sends ends it as a failure, with what came before it kept.
TEST(StreamDecoders, EndMarkersAndErrorsInTheStream) {
  const std::string text = data(R"({"choices":[{"delta":{"content":"Empieza bien"}}]})");
  const std::string finish = data(R"({"choices":[{"delta":{},"finish_reason":"stop"}]})");
  // The failure text for a body that ends with neither a finish reason nor an end marker.
  const std::string cut = "error: Stream error: the connection ended before the answer was complete";
  struct Case {
    const char* name;
    std::string body;
    Texts expected;
  };
  // Either a finish reason or DONE is enough to count as complete. After an error object the rest
  // of the body is ignored, which is why the text and finish reason behind it leave no trace. The
  // message is prefixed with the error's type when there is one; a code is not used for that, so
  // the quota row shows only "sin cuota". Without a message the error's JSON itself is shown.
  const Case chat[] = {
      {"finish reason and DONE", text + finish + "data: [DONE]\n", {"Content(Empieza bien)", "Finish(stop)"}},
      {"finish reason alone", text + finish, {"Content(Empieza bien)", "Finish(stop)"}},
      {"DONE alone", text + "data: [DONE]\n", {"Content(Empieza bien)"}},
      {"cut after text", text, {"Content(Empieza bien)", cut}},
      {"empty body", "", {cut}},
      {"error object mid-stream",
       text + data(R"({"error":{"message":"The server had an error while processing your request.","type":"server_error","param":null,"code":null}})") +
           text + finish,
       {"Content(Empieza bien)", "error: Stream error: server_error: The server had an error while processing your request."}},
      {"error object without a type", text + data(R"({"error":{"message":"sin cuota","code":"quota"}})"),
       {"Content(Empieza bien)", "error: Stream error: sin cuota"}},
      {"error as a bare text", data(R"({"error":"upstream closed"})"), {"error: Stream error: upstream closed"}},
      {"error without a message", data(R"({"error":{"code":503}})"), {R"(error: Stream error: {"code":503})"}},
      {"a null error is no error", text + data(R"({"error":null,"choices":[]})") + finish,
       {"Content(Empieza bien)", "Finish(stop)"}},
      {"text mentioning error is content", data(R"({"choices":[{"delta":{"content":"\"error\""},"finish_reason":"stop"}]})"),
       {"Content(\"error\")", "Finish(stop)"}},
  };
  for (const auto& c : chat) EXPECT_EQ(decode_with_end<ChatChunkDecoder>(c.body), c.expected) << c.name;

  // The text delta comes without a content_block_start before it and still counts; only tool
  // arguments need their block to have been started.
  const std::string start = data(R"({"type":"message_start","message":{"id":"m"}})") +
                            data(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Empieza bien"}})");
  // Carries no usage, so the lists below hold no Usage text.
  const std::string delta = data(R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})");
  const std::string stop = data(R"({"type":"message_stop"})");
  // Mirrors the chat table: message_delta with a stop reason or message_stop alone completes the
  // answer. In the overloaded row a full second answer follows the error, and none of it may
  // appear.
  const Case anthropic[] = {
      {"message_delta and message_stop", start + delta + stop, {"Content(Empieza bien)", "Finish(stop)"}},
      {"message_stop alone", start + stop, {"Content(Empieza bien)"}},
      {"message_delta alone", start + delta, {"Content(Empieza bien)", "Finish(stop)"}},
      {"cut after text", start, {"Content(Empieza bien)", cut}},
      {"overloaded mid-stream",
       start + "event: error\n" + data(R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})") +
           start + delta + stop,
       {"Content(Empieza bien)", "error: Stream error: overloaded_error: Overloaded"}},
  };
  for (const auto& c : anthropic) EXPECT_EQ(decode_with_end<AnthropicEventDecoder>(c.body), c.expected) << c.name;
}

// Where the transfer cuts the body must not matter: every cut into two
// pieces, and one byte at a time, gives the events of the whole body. The
// bodies hold characters of two to four bytes, an ill-formed byte, CR LF
// line ends, a line without a line feed, escapes and tool calls.
template <class Decoder>
void expect_same_events_at_every_cut(const std::string& body) {
  // The reference includes the failure text, so a body that stops early has to fail in the same
  // way at each cut.
  const Texts whole = decode_with_end<Decoder>(body);
  // Does the work of decode_with_end for a body that comes in several pieces.
  const auto decode_pieces = [](const std::vector<std::string>& pieces) {
    Decoder decoder;
    std::deque<LlmStreamEvent> out;
    for (const auto& p : pieces) decoder.feed(p, out);
    decoder.finish(out);
    Texts texts = describe(out);
    if (decoder.failure()) texts.push_back("error: " + decoder.failure()->full_message());
    return texts;
  };
  // Runs up to and including the size, so an empty first piece and an empty last piece are tried
  // too: a body of n bytes gets n + 1 cuts. The ASSERT leaves this function at the first cut that
  // differs, instead of reporting hundreds.
  for (std::size_t cut = 0; cut <= body.size(); ++cut)
    ASSERT_EQ(decode_pieces({body.substr(0, cut), body.substr(cut)}), whole) << "cut at " << cut;
  std::vector<std::string> bytes;
  for (char c : body) bytes.emplace_back(1, c);
  EXPECT_EQ(decode_pieces(bytes), whole) << "one byte at a time";
}

TEST(StreamDecoders, EveryCutOfTheBodyGivesTheSameEvents) {
  // The body ends in DONE without a line feed, so even the end marker may be recognised only in
  // finish.
  const std::string chat =
      ": keep-alive\r\n" + data(R"({"id":"c1","choices":[{"index":0,"delta":{"role":"assistant","content":"ñandú"}}]})") +
      data(R"({"choices":[{"delta":{"reasoning_content":"pienso 中文 \u00e9\ud83d\ude00"}}]})") +
      "data: {\"choices\":[{\"delta\":{\"content\":\"mal \xFF byte\"}}]}\r\n" +
      data(R"({"choices":[{"delta":{"content":"😀 y \"comillas\"\n"}}]})") +
      data(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"t","function":{"name":"f","arguments":"{\"ñ\":"}}]}}]})") +
      "data: {broken\n\n" +
      data(R"({"choices":[{"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":3,"completion_tokens":4,"total_tokens":7}})") +
      "data: [DONE]";
  // The whole body comes first. The second call stops just before the chunk with the empty delta,
  // which is the one with the finish reason, so no end marker is left in it.
  expect_same_events_at_every_cut<ChatChunkDecoder>(chat);
  // The same without its end marker: cut, at whatever byte it stops.
  expect_same_events_at_every_cut<ChatChunkDecoder>(chat.substr(0, chat.find("data: {\"choices\":[{\"delta\":{},")));

  // The lone C3 in the last text delta is a lead byte without its second byte and must become a
  // replacement character. The ñ before it starts with the same byte, so a decoder whose piece
  // ends in C3 has to wait for the next byte before it can tell the two apart. The closing
  // message_stop has no line feed.
  const std::string anthropic =
      data(R"({"type":"message_start","message":{"id":"m"}})") +
      data(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hola ñ 😀"}})") +
      data(R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"t1","name":"f"}})") +
      data(R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"a\":"}})") +
      "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"\xC3\"}}\r\n" +
      data(R"({"type":"message_delta","delta":{"stop_reason":"tool_use"}})") + "data: {\"type\":\"message_stop\"}";
  expect_same_events_at_every_cut<AnthropicEventDecoder>(anthropic);
}

// A line of the learned layout reads as that chunk with its own text; any
// other line is left to the chunk readers.
TEST(DeltaLayout, ReadsOnlyLinesOfTheLearnedLayout) {
  // The text is pasted in as it stands, so the callers pass JSON source: escapes stay escapes, and
  // a bare quote or a stray backslash breaks the string on purpose.
  const auto line = [](const std::string& text) {
    return R"({"id":"c-7","choices":[{"index":0,"delta":{"content":")" + text +
           R"("},"finish_reason":null}],"object":"chat.completion.chunk"})";
  };
  detail::DeltaLayout layout;
  const std::string first = line("hola");
  detail::DeltaChunk chunk;
  // The chunk reader has to take the line first, because learn needs both the line and the chunk
  // that was read from it.
  ASSERT_TRUE(detail::read_delta_chunk(first, chunk));
  layout.learn(first, chunk);

  using Member = detail::DeltaLayout::Member;
  struct Case {
    const char* name;
    std::string text;
    // None means the layout does not take the line and leaves it to the chunk readers.
    Member member;
    std::string decoded;
  };
  const Case cases[] = {
      {"plain text", line("adiós 😀"), Member::Content, "adiós 😀"},
      {"escapes", line(R"(a\"b\\c\/\n\t\u00f1\ud83d\ude00)"), Member::Content, "a\"b\\c/\n\tñ😀"},
      {"empty text", line(""), Member::Content, ""},
      {"a quote that ends the string early", line(R"(a","content":"b)"), Member::None, ""},
      {"a backslash that escapes the closing quote", line(R"(abc\)"), Member::None, ""},
      {"a cut escape", line(R"(\u12)"), Member::None, ""},
      {"a lone high surrogate", line(R"(\ud800)"), Member::None, ""},
      {"a lone low surrogate", line(R"(\udc00)"), Member::None, ""},
      {"a high surrogate cut before its low one", line(R"(\ud83d\ude0)"), Member::None, ""},
      {"an unknown escape", line(R"(\q)"), Member::None, ""},
      {"a control character", line("a\x01" "b"), Member::None, ""},
      {"an ill-formed byte", line("a\xFF" "b"), Member::None, ""},
      {"a character cut at the text's end", line("a\xC3"), Member::None, ""},
      {"another id", R"({"id":"c-8","choices":[{"index":0,"delta":{"content":"x"},"finish_reason":null}],"object":"chat.completion.chunk"})", Member::None, ""},
      {"a finish reason", R"({"id":"c-7","choices":[{"index":0,"delta":{"content":"x"},"finish_reason":"stop"}],"object":"chat.completion.chunk"})", Member::None, ""},
      {"shorter than the layout", R"({"id":"c-7"})", Member::None, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    detail::DeltaText text;
    const Member member = layout.match(c.text, text);
    EXPECT_EQ(member, c.member);
    // The same chunk as a line of the body, read before it is split into
    // lines, with the next line behind it.
    const std::string body = "data: " + c.text + "\ndata: [DONE]\n";
    detail::DeltaText in_line;
    const char* next = nullptr;
    // match_line gets both lines and must find the end of the first by itself. It has to agree
    // with match, which was given the bare line without "data: " or line feed.
    EXPECT_EQ(layout.match_line(body.data(), body.data() + body.size(), in_line, &next), c.member);
    // A line that was refused has no text to decode, and next is not checked for it.
    if (member == Member::None) continue;
    // next points behind the line feed, at the first byte of the following line, where reading can
    // go on.
    EXPECT_EQ(next, body.data() + body.find("data: [DONE]"));
    std::string decoded, decoded_in_line;
    detail::append_delta_text(decoded, text);
    detail::append_delta_text(decoded_in_line, in_line);
    EXPECT_EQ(decoded, c.decoded);
    EXPECT_EQ(decoded_in_line, c.decoded);
  }

  // Read from the body, the line must also end within the bytes given and
  // need no trimming.
  const struct {
    const char* name;
    std::string body;
    std::size_t given;  // of the body's bytes; all when npos
    bool read;
  } lines[] = {
      {"a line feed", "data: " + line("x") + "\n", std::string::npos, true},
      {"a carriage return and a line feed", "data: " + line("x") + "\r\n", std::string::npos, true},
      {"no line feed", "data: " + line("x"), std::string::npos, false},
      {"the line feed beyond the bytes given", "data: " + line("x") + "\n", 6 + line("x").size(), false},
      {"the text cut by the end of the bytes given", "data: " + line("xyz") + "\n", 6 + line("x").find('x') + 2,
       false},
      {"a character cut by the end of the bytes given", "data: " + line("\xC3\xB1") + "\n",
       6 + line("x").find('x') + 1, false},
      {"a space before the line feed", "data: " + line("x") + " \n", std::string::npos, false},
      {"a space before the line", " data: " + line("x") + "\n", std::string::npos, false},
      {"no space after the field name", "data:" + line("x") + "\n", std::string::npos, false},
      {"another field", "event: " + line("x") + "\n", std::string::npos, false},
  };
  for (const auto& l : lines) {
    SCOPED_TRACE(l.name);
    // Turns npos into the full size of the body.
    const std::size_t given = std::min(l.given, l.body.size());
    detail::DeltaText text;
    const char* next = nullptr;
    const Member member = layout.match_line(l.body.data(), l.body.data() + given, text, &next);
    EXPECT_EQ(member, l.read ? Member::Content : Member::None);
    if (l.read) {
      // There is one line in the body, so next must reach its very end; in the carriage return row
      // both line-end bytes are skipped.
      EXPECT_EQ(next, l.body.data() + l.body.size());
    }
  }

  // Chunks that end the answer or carry two texts leave the layout as it was.
  for (const std::string& other : {std::string(R"({"choices":[{"delta":{"content":"x"},"finish_reason":"stop"}]})"),
                                  std::string(R"({"choices":[{"delta":{"content":"x","reasoning_content":"y"}}]})")}) {
    // Both chunks are read without trouble, so it is learn that has to turn them down.
    ASSERT_TRUE(detail::read_delta_chunk(other, chunk)) << other;
    layout.learn(other, chunk);
    detail::DeltaText text;
    // A line in the first layout, the one with id c-7, still matches, so nothing was overwritten.
    EXPECT_EQ(layout.match(line("sigue"), text), Member::Content) << other;
  }
}

// The decoder's shortcuts for plain chunks give, line by line, the events of
// the chunk reader, wherever the body is cut: lines of one layout and of
// another, reasoning, escapes that end or nearly end the text, ill-formed
// bytes, tool calls and usage, in turns.
TEST(ChatChunkDecoder, ShortcutsGiveTheChunkReadersEvents) {
  // The text is JSON source again. The id is part of the layout, so going from "a" to "b" forces
  // the decoder to leave one layout and take up another.
  const auto content = [](const std::string& id, const std::string& text) {
    return data(R"({"id":")" + id + R"(","choices":[{"index":0,"delta":{"content":")" + text +
                R"("},"finish_reason":null}]})");
  };
  const auto reasoning = [](const std::string& text) {
    return data(R"({"choices":[{"delta":{"role":"assistant","reasoning_content":")" + text + R"("}}],"usage":null})");
  };
  // The order matters as much as the lines: reasoning, then id a, then id b, with broken lines and
  // a tool call in between, so that a shortcut still set from earlier lines meets lines that do
  // not fit it. The "\r\n" after the text with the lone backslash is a line of its own, as content
  // already ends in a line feed. The last chunk has text, a finish reason and usage together and
  // must not be taken for plain text.
  const std::string body =
      reasoning("pienso") + reasoning(R"(y \"cito\")") + reasoning("") + content("a", "Hola") +
      content("a", " mundo ñ") + content("a", R"(\\)") + content("a", R"(\ud83d\ude00)") +
      content("a", R"(x","content":"y)") + content("a", R"(\u00)") + content("b", "otro") + content("b", "") +
      content("b", R"(fin\n)") + content("b", "mal \xFF byte") + content("b", "cortado \xE2\x82") +
      data(R"({"id":"b","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"t","function":{"name":"f","arguments":"{}"}}]},"finish_reason":null}]})") +
      content("b", "tras la herramienta") + content("b", R"(\)") + "\r\n" +
      data(R"({"id":"b","choices":[{"index":0,"delta":{"content":"última"},"finish_reason":"length"}],"usage":{"prompt_tokens":2,"completion_tokens":3,"total_tokens":5}})") +
      "data: [DONE]\n";

  // The chunk reader, line by line, each line made well-formed first.
  std::deque<LlmStreamEvent> expected;
  // Builds the expected events without the decoder, from the same body.
  std::string_view rest(body);
  while (!rest.empty()) {
    const std::size_t lf = rest.find('\n');
    // The replacement comes before trimming and parsing, so a chunk with an ill-formed byte still
    // parses. The result is a string of its own, which text points into until the end of this
    // turn.
    const std::string decoded = core::utf8_lossy(rest.substr(0, lf));
    const std::string_view text = core::trim(decoded);
    // When there is no line feed left, the rest is dropped whole, which ends the loop.
    rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
    if (!text.starts_with("data: ") || text == "data: [DONE]") continue;
    // A chunk that does not parse adds no events and the loop goes on, as the decoder is expected
    // to do.
    if (auto chunk = read_stream_chunk(text.substr(6)); chunk.ok()) append_chunk_events(*chunk, expected);
  }
  const Texts general = describe(expected);
  // Guards the comparison itself: had the reader turned down nearly all the lines, two almost
  // empty lists would be equal and prove little.
  ASSERT_GT(general.size(), 10u);

  // Each cut starts a new decoder, so the layout is learned anew and the cut falls at a different
  // point of that learning.
  for (std::size_t cut = 0; cut <= body.size(); ++cut)
    ASSERT_EQ(decode<ChatChunkDecoder>({body.substr(0, cut), body.substr(cut)}), general) << "cut at " << cut;
  std::vector<std::string> bytes;
  for (char c : body) bytes.emplace_back(1, c);
  EXPECT_EQ(decode<ChatChunkDecoder>(bytes), general) << "one byte at a time";
}

// Three reasons take the words of the chat-completion form, so Finish reads alike for both
// providers; stop_sequence comes back unchanged.
TEST(AnthropicStopReason, Mapping) {
  const std::pair<const char*, const char*> cases[] = {
      {"end_turn", "stop"}, {"tool_use", "tool_calls"}, {"max_tokens", "length"}, {"stop_sequence", "stop_sequence"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(map_anthropic_stop_reason(in), out);
}

}  // namespace
}  // namespace velmor::llm_client

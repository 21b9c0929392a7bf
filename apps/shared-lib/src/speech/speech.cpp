/*
 * Turns text into MP3 audio and recorded audio into text through the Azure speech REST endpoints.
 * Both directions first obtain credentials from the configuration, fetching them on demand, then
 * build a checked host from a pattern and the region, and send the key in a header through post.
 * Synthesis splits long text, sends one SSML request per chunk and joins the audio; transcription
 * sends one request and interprets the JSON answer. Each does its network work in a local lambda,
 * so that those failures are logged and reduced to their outermost message in one place.
 */
#include "speech/speech.h"
#include "core/process.h"

#include "core/encoding.h"
#include "core/text.h"
#include "logger/logger.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <optional>

namespace velmor::speech {
namespace {

// Counted in UTF-8 bytes of the plain text, before XML escaping and the SSML wrapper. An accented
// letter such as "é" uses two of them.
constexpr std::size_t kMaxChunkBytes = 4000;
constexpr std::string_view kSsmlNamespace = "http://www.w3.org/2001/10/synthesis";

// The speech key goes to these hosts: moved by the environment in
// --automation runs only.
std::string env_or(const char* name, std::string fallback) {
  const char* v = core::address_override(name);
  return v != nullptr ? std::string(v) : fallback;
}

// Lowercase only: "westeurope" passes, "WestEurope" does not. Dots, slashes, "@" and braces are
// excluded, so a region cannot change which host the pattern names.
bool is_region_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

// Plain http is allowed only where the key cannot leave the machine.
bool is_loopback_http(std::string_view url) {
  for (std::string_view prefix : {"http://127.0.0.1", "http://localhost", "http://[::1]"}) {
    if (!url.starts_with(prefix)) continue;
    const std::string_view rest = url.substr(prefix.size());
    // The prefix must be followed by the end, a port or a path. Otherwise a longer name that
    // merely begins with "localhost" would match.
    if (rest.empty() || rest.front() == ':' || rest.front() == '/') return true;
  }
  return false;
}

std::string http_error_text(const core::Error& e) { return e.full_message(); }

// "Azure TTS error 401 Unauthorized: body".
core::Error service_error(std::string_view service, const core::HttpResponse& res) {
  // The body may hold bytes that are not UTF-8, so it is converted before it goes into the
  // message.
  return core::Error(fmt::format("Azure {} error {}: {}", service, core::http_status_text(res.status),
                                 core::utf8_lossy(res.body)));
}

core::Result<core::HttpResponse> post(const SpeechContext& cx, std::string url, core::HttpHeaders headers,
                                      std::string body) {
  core::HttpRequest req("POST", std::move(url));
  req.headers = std::move(headers);
  req.body = std::move(body);
  // A redirect would carry the key to a host we did not choose.
  req.follow_redirects = false;
  // Only a failed send becomes an error here. A response with an error status is returned as a
  // value, and callers must test is_success themselves.
  auto res = cx.http->send(std::move(req));
  if (!res.ok()) return core::Error(http_error_text(res.error()));
  return std::move(res).value();
}

// A string member under either spelling; a value of another type fails.
core::Result<std::optional<std::string>> string_member(const nlohmann::json& doc, std::string_view name,
                                                       std::string_view alias) {
  // The first spelling wins when both are present. A missing or null member moves on to the alias,
  // and if neither holds a value the result is an empty optional, not an error.
  for (std::string_view key : {name, alias}) {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) continue;
    if (!it->is_string())
      return core::Error(fmt::format("error decoding response body: invalid type: {}, expected a string for `{}`",
                                     it->type_name(), key));
    return std::optional<std::string>(it->get<std::string>());
  }
  return std::optional<std::string>();
}

core::Result<std::string> recognition_answer(const core::HttpResponse& res) {
  // With exceptions turned off, the parser reports malformed input as a discarded value, which is
  // tested next.
  const auto doc = nlohmann::json::parse(res.body, nullptr, false);
  if (doc.is_discarded()) return core::Error("error decoding response body: the body is not JSON");
  if (!doc.is_object()) return core::Error("error decoding response body: expected an object");
  // Both members are read before the status is judged, so a DisplayText of the wrong type fails
  // the call even when the status is "NoMatch".
  VELMOR_ASSIGN_OR_RETURN(auto status, string_member(doc, "RecognitionStatus", "recognition_status"));
  VELMOR_ASSIGN_OR_RETURN(auto text, string_member(doc, "DisplayText", "display_text"));
  if (!status) return core::Error("Missing RecognitionStatus in STT response");
  if (*status == "Success") {
    if (!text) return core::Error("No text in STT response");
    return *text;
  }
  // Audio without recognisable speech counts as a success with empty text, unlike "Success"
  // without a text, which is an error.
  if (*status == "NoMatch") return std::string();
  return core::Error(fmt::format("STT recognition failed: {}", *status));
}

}  // namespace

SpeechEndpoints default_speech_endpoints() {
  SpeechEndpoints e;
  // The pattern already held by a default-built SpeechEndpoints is the fallback, so it stays when
  // no override applies.
  e.tts_host = env_or("VELMOR_SPEECH_TTS_HOST", e.tts_host);
  e.stt_host = env_or("VELMOR_SPEECH_STT_HOST", e.stt_host);
  return e;
}

config::VoiceConfig read_cached_speech_credentials(config::ConfigAccess& config) {
  config::VoiceConfig voice;
  config.read([&](const config::AppConfig& c) {
    voice = c.voice;
    const auto& remote = c.advanced.api_endpoints;
    // Key and region are replaced together, even if the remote region is empty, so a key is never
    // paired with the region of the other source. Language, voice and speed still come from the
    // voice settings.
    if (!remote.azure_speech_key.empty()) {
      voice.speech_key = remote.azure_speech_key;
      voice.speech_region = remote.azure_speech_region;
    }
  });
  return voice;
}

core::Result<config::VoiceConfig> get_speech_credentials(config::ConfigAccess& config,
                                                         const EnsureSpeechCredentials& ensure) {
  config::VoiceConfig voice = read_cached_speech_credentials(config);
  if (!voice.speech_key.empty()) return voice;
  // Runs only when no key is cached, and after the configuration read has finished. It returns no
  // credentials itself: the second read below picks up whatever it stored. If it fails, its error
  // is returned.
  if (ensure) VELMOR_TRY(ensure());
  voice = read_cached_speech_credentials(config);
  if (!voice.speech_key.empty()) return voice;
  return core::Error("Voice speech key not configured");
}

std::vector<std::string> split_text_for_speech(std::string_view text) {
  // Text within the limit is returned as it is, untrimmed; an empty text therefore yields one
  // empty chunk.
  if (text.size() <= kMaxChunkBytes) return {std::string(text)};
  std::vector<std::string> chunks;
  std::string_view rest = text;
  while (rest.size() > kMaxChunkBytes) {
    // The window never ends inside a character.
    const std::string_view window = core::safe_truncate(rest, kMaxChunkBytes);
    std::size_t cut = window.size();
    // The order is a preference: the last ". " in the window wins even if a "? " stands later.
    // With no separator at all, the cut falls at the end of the window.
    for (std::string_view sep : {". ", "? ", "! ", "\n"}) {
      if (const auto at = window.rfind(sep); at != std::string_view::npos) {
        // Keeps the punctuation mark in this chunk. With ". " at offset 3500 the cut is 3501, and
        // the space that follows is trimmed from the rest.
        cut = at + 1;
        break;
      }
    }
    chunks.emplace_back(core::trim(rest.substr(0, cut)));
    rest = core::trim_start(rest.substr(cut));
  }
  if (!rest.empty()) chunks.emplace_back(rest);
  return chunks;
}

std::string speech_rate(float tts_speed) {
  // A speed of 1.25 gives "+25%", 0.5 gives "-50%" and 1.0 gives "+0%"; the format always writes
  // the sign.
  const float percent = (tts_speed - 1.0f) * 100.0f;
  return fmt::format("{:+.0f}%", percent);
}

std::string build_ssml(const config::VoiceConfig& voice, std::string_view chunk) {
  // The language and the voice are escaped too: they sit inside quoted attributes.
  return fmt::format(
      "<speak version='1.0' xmlns='{}' xml:lang='{}'>\n"
      "  <voice name='{}'>\n"
      "    <prosody rate='{}'>{}</prosody>\n"
      "  </voice>\n"
      "</speak>",
      kSsmlNamespace, core::escape_xml(voice.stt_language), core::escape_xml(voice.tts_voice),
      speech_rate(voice.tts_speed), core::escape_xml(chunk));
}

core::Result<std::string> speech_host(std::string_view pattern, std::string_view region) {
  // The region is checked even if the pattern has no placeholder, and an empty one is refused.
  bool valid = !region.empty();
  for (char c : region) valid = valid && is_region_char(c);
  if (!valid) return core::Error(fmt::format("Invalid speech region: {}", core::debug_quoted(region)));
  std::string host(pattern);
  // Replaces every occurrence; 8 is the length of "{region}". The loop ends because a valid region
  // contains no braces and so cannot bring in a new placeholder.
  for (std::size_t at; (at = host.find("{region}")) != std::string::npos;) host.replace(at, 8, region);
  if (!host.starts_with("https://") && !is_loopback_http(host))
    return core::Error(fmt::format("Speech host is not https: {}", core::url_for_display(host)));
  while (!host.empty() && host.back() == '/') host.pop_back();
  return host;
}

core::Result<std::string> synthesize_speech(const SpeechContext& cx, std::string_view text) {
  VELMOR_ASSIGN_OR_RETURN(config::VoiceConfig voice, get_speech_credentials(*cx.config, cx.ensure_credentials));
  logger::info(kLogModule, fmt::format("Synthesizing {} chars", text.size()));

  auto run = [&]() -> core::Result<std::string> {
    VELMOR_ASSIGN_OR_RETURN(std::string host, speech_host(cx.endpoints.tts_host, voice.speech_region));
    std::string audio;
    // One failed chunk fails the whole call, and audio already received is dropped. The headers
    // are rebuilt on each pass because post takes them by move.
    for (const std::string& chunk : split_text_for_speech(text)) {
      core::HttpHeaders headers;
      headers.add("Ocp-Apim-Subscription-Key", voice.speech_key);
      headers.add("Content-Type", "application/ssml+xml");
      headers.add("X-Microsoft-OutputFormat", "audio-16khz-128kbitrate-mono-mp3");
      headers.add("User-Agent", "Velmor");
      VELMOR_ASSIGN_OR_RETURN(core::HttpResponse res,
                              post(cx, host + "/cognitiveservices/v1", std::move(headers), build_ssml(voice, chunk)));
      if (!res.is_success()) return service_error("TTS", res);
      audio += res.body;
    }
    return audio;
  };
  auto audio = run();
  if (!audio.ok()) {
    logger::error(kLogModule, fmt::format("TTS error: {}", audio.error().message()));
    return audio.error().outermost();
  }
  logger::info(kLogModule, fmt::format("Synthesized {} bytes of audio", audio->size()));
  // Encoded once over the joined audio; encoding each chunk separately could leave padding in the
  // middle of the string.
  return core::base64_encode(*audio);
}

core::Result<std::string> transcribe_audio(const SpeechContext& cx, std::string_view audio_base64,
                                           std::string_view content_type) {
  VELMOR_ASSIGN_OR_RETURN(config::VoiceConfig voice, get_speech_credentials(*cx.config, cx.ensure_credentials));
  auto audio = core::base64_decode(audio_base64);
  if (!audio.ok()) return audio.error().outermost().prefixed("Failed to decode audio base64");
  logger::info(kLogModule, fmt::format("Transcribing {} bytes of {}", audio->size(), content_type));

  auto run = [&]() -> core::Result<std::string> {
    VELMOR_ASSIGN_OR_RETURN(std::string host, speech_host(cx.endpoints.stt_host, voice.speech_region));
    core::HttpHeaders headers;
    headers.add("Ocp-Apim-Subscription-Key", voice.speech_key);
    headers.add("Content-Type", std::string(content_type));
    const std::string url = host + "/speech/recognition/conversation/cognitiveservices/v1?language=" +
                            core::percent_encode(voice.stt_language);
    // The decoded audio is moved into the request, so run can be called only once and audio must
    // not be read afterwards; its size is logged before this.
    VELMOR_ASSIGN_OR_RETURN(core::HttpResponse res, post(cx, url, std::move(headers), std::move(audio).value()));
    if (!res.is_success()) return service_error("STT", res);
    return recognition_answer(res);
  };
  auto text = run();
  if (!text.ok()) {
    logger::error(kLogModule, fmt::format("STT error: {}", text.error().message()));
    return text.error().outermost();
  }
  logger::info(kLogModule, fmt::format("Transcribed: {} chars", text->size()));
  return text;
}

}  // namespace velmor::speech

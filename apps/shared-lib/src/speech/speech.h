#pragma once
// Speech through the cloud speech service's REST interface: text to MP3
// audio and recorded audio to text, with the voice settings of the
// configuration (or the speech credentials the remote configuration put
// there).

#include "config/config_access.h"
#include "config/sections.h"
#include "core/http_client.h"
#include "core/result.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::speech {

inline constexpr std::string_view kLogModule = "speech";

// Where the regional hosts are: "{region}" stands for the region name. The
// subscription key goes only to these hosts, over https (plain http only to
// a loopback address, for tests).
struct SpeechEndpoints {
  std::string tts_host = "https://{region}.tts.speech.microsoft.com";
  std::string stt_host = "https://{region}.stt.speech.microsoft.com";
};

// The build's hosts, unless VELMOR_SPEECH_TTS_HOST / VELMOR_SPEECH_STT_HOST
// name other patterns where address overrides are allowed
// (core::address_override).
SpeechEndpoints default_speech_endpoints();

// The voice section, with key and region replaced together by the remote
// credentials when a remote key is present. Copied under the read lock.
config::VoiceConfig read_cached_speech_credentials(config::ConfigAccess& config);

// Asks for the remote speech credentials once (a fetch of the remote
// configuration when none is held).
using EnsureSpeechCredentials = std::function<core::Status()>;

// The effective settings with a key, after at most one `ensure` call; its
// error is answered unchanged, else "Voice speech key not configured".
core::Result<config::VoiceConfig> get_speech_credentials(config::ConfigAccess& config,
                                                         const EnsureSpeechCredentials& ensure);

// The chunks a text is sent in: up to 4000 bytes each, cut after the last
// sentence end, else line feed, else on a character boundary.
std::vector<std::string> split_text_for_speech(std::string_view text);

// "+0%", "+25%", "-20%": (speed - 1) x 100, rounded, with its sign.
std::string speech_rate(float tts_speed);


// The synthesis document of one chunk (five lines, no final line feed).
std::string build_ssml(const config::VoiceConfig& voice, std::string_view chunk);

// The host of `pattern` for `region`, refused unless the region is made of
// a-z, 0-9 and "-" and the result is https (or http on a loopback address).
core::Result<std::string> speech_host(std::string_view pattern, std::string_view region);

struct SpeechContext {
  std::shared_ptr<config::ConfigAccess> config;
  std::shared_ptr<core::HttpClient> http;
  EnsureSpeechCredentials ensure_credentials;
  SpeechEndpoints endpoints = default_speech_endpoints();
};

// The joined MP3 audio of every chunk, as base64.
core::Result<std::string> synthesize_speech(const SpeechContext& cx, std::string_view text);

// The recognised text ("" when no speech was heard) of base64 audio.
core::Result<std::string> transcribe_audio(const SpeechContext& cx, std::string_view audio_base64,
                                           std::string_view content_type);

}  // namespace velmor::speech

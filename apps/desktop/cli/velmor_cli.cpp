// velmor-cli: a developer tool that streams an answer from any
// OpenAI-compatible server to the terminal.
//
//   velmor-cli chat --endpoint URL --model M "prompt"
//
// The key, when the server needs one, comes from VELMOR_API_KEY (sent as a
// bearer token); keys on the command line would show in process lists.

#include "config/models.h"
#include "llm_client/azure_client.h"
#include "llm_client/http_errors.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace llm = velmor::llm_client;

constexpr int kUsageError = 2;

constexpr std::string_view kUsage =
    "usage: velmor-cli chat --endpoint URL --model MODEL PROMPT\n"
    "  Streams the answer of an OpenAI-compatible server to standard output.\n"
    "  VELMOR_API_KEY, when set, is sent as the bearer token.\n";

struct ChatArgs {
  std::string endpoint;
  std::string model;
  std::string prompt;
};

std::optional<ChatArgs> parse_chat_args(const std::vector<std::string_view>& args, std::string& problem) {
  ChatArgs out;
  std::vector<std::string_view> words;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    auto value = [&](std::string& into) {
      if (i + 1 >= args.size()) {
        problem = std::string(a) + " needs a value";
        return false;
      }
      into = std::string(args[++i]);
      return true;
    };
    if (a == "--endpoint") {
      if (!value(out.endpoint)) return std::nullopt;
    } else if (a == "--model") {
      if (!value(out.model)) return std::nullopt;
    } else if (a.starts_with("--")) {
      problem = "unknown option " + std::string(a);
      return std::nullopt;
    } else {
      words.push_back(a);
    }
  }
  if (out.endpoint.empty() || out.model.empty()) {
    problem = "--endpoint and --model are required";
    return std::nullopt;
  }
  if (words.size() != 1) {
    problem = "give exactly one prompt";
    return std::nullopt;
  }
  out.prompt = std::string(words.front());
  return out;
}

// A failure as a developer reads it: the clients' rate-limit form
// ("RATE_LIMITED:<seconds>:<body>") is for logs, not for people; its wait
// and the reply are read from the error's data.
std::string failure_text(const velmor::core::Error& error) {
  if (!error.is(velmor::core::ErrorKind::RateLimited)) return error.full_message();
  std::string out = "the server is rate limiting requests (429)";
  if (const auto seconds = error.retry_after_seconds(); seconds && *seconds > 0)
    out += ", try again in " + std::to_string(*seconds) + " s";
  if (const auto* reply = error.payload<velmor::llm_client::ServiceReply>(); reply && !reply->body.empty())
    out += ": " + reply->body;
  return out;
}

// The answer (standard output) and the reasoning (standard error) held
// until the stream would wait or the buffer fills: a long answer is a few
// writes, not one per piece, and a pause still shows everything so far.
// Switching between the two writes out the other first, so they keep
// their order on a terminal.
class Output {
 public:
  void answer(std::string_view text) { add(answer_, text, reasoning_); }
  void reasoning(std::string_view text) { add(reasoning_, text, answer_); }
  bool full() const { return answer_.size() + reasoning_.size() >= kBufferBytes; }
  void flush() {
    write(std::cerr, reasoning_);
    write(std::cout, answer_);
  }

 private:
  static constexpr std::size_t kBufferBytes = 64 * 1024;

  void add(std::string& into, std::string_view text, std::string& other) {
    if (!other.empty()) flush();
    into.append(text);
  }
  static void write(std::ostream& to, std::string& held) {
    if (held.empty()) return;
    to.write(held.data(), static_cast<std::streamsize>(held.size()));
    to.flush();
    held.clear();
  }

  std::string answer_;
  std::string reasoning_;
};

int run_chat(const ChatArgs& args) {
  llm::ApiClientSettings settings;
  settings.base_url = velmor::config::normalize_endpoint_url(args.endpoint);
  if (const char* key = std::getenv("VELMOR_API_KEY"); key != nullptr && *key != '\0') {
    settings.auth = llm::auth::Bearer{key};
  }
  // Local servers can take long before the first token.
  settings.timeouts.request = llm::kLocalServerTimeout;
  llm::AzureLlmClient client(args.model, std::make_shared<llm::ApiClient>(std::move(settings)));

  llm::LlmRequest request;
  request.messages.push_back({"user", args.prompt, {}, {}, {}, {}});
  request.stream = true;

  auto stream = client.chat_stream(std::move(request), velmor::core::CancellationToken::none());
  if (!stream.ok()) {
    std::cerr << "error: " << failure_text(stream.error()) << "\n";
    return 1;
  }
  bool wrote = false;
  std::string finish;
  Output output;
  while (auto item = (*stream)->next()) {
    if (!item->ok()) {
      output.flush();
      if (wrote) std::cout << "\n";
      std::cout.flush();
      std::cerr << "error: " << failure_text(item->error()) << "\n";
      return 1;
    }
    if (const auto* c = std::get_if<llm::stream_event::Content>(&item->value())) {
      output.answer(c->text);
      wrote = true;
    } else if (const auto* r = std::get_if<llm::stream_event::Reasoning>(&item->value())) {
      output.reasoning(r->text);
    } else if (const auto* f = std::get_if<llm::stream_event::FinishReason>(&item->value())) {
      finish = f->text;
    }
    if (output.full() || !(*stream)->ready()) output.flush();
  }
  output.flush();
  if (wrote) std::cout << "\n";
  std::cout.flush();
  if (!wrote) {
    // A stream without a word of answer is no answer, whatever it ended with.
    std::cerr << "error: the model sent no answer";
    if (!finish.empty() && finish != "stop") std::cerr << " (finish: " << finish << ")";
    std::cerr << "\n";
    return 1;
  }
  if (!finish.empty() && finish != "stop") std::cerr << "[finish: " << finish << "]\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.empty() || args.front() == "--help" || args.front() == "-h") {
    std::cout << kUsage;
    return args.empty() ? kUsageError : 0;
  }
  if (args.front() != "chat") {
    std::cerr << "error: unknown command " << args.front() << "\n" << kUsage;
    return kUsageError;
  }
  std::string problem;
  auto chat = parse_chat_args({args.begin() + 1, args.end()}, problem);
  if (!chat) {
    std::cerr << "error: " << problem << "\n" << kUsage;
    return kUsageError;
  }
  return run_chat(*chat);
}

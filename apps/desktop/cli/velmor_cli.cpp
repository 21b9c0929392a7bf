// velmor-cli: a developer tool that streams an answer from any
// OpenAI-compatible server to the terminal.
//
//   velmor-cli chat --endpoint URL --model M "prompt"
//
// The key, when the server needs one, comes from VELMOR_API_KEY (sent as a
// bearer token); keys on the command line would show in process lists.

#include "config/models.h"
#include "llm_client/azure_client.h"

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
// ("RATE_LIMITED:<seconds>:<body>") is for the chat's retry rules, not for
// people.
std::string failure_text(const velmor::core::Error& error) {
  std::string text = error.full_message();
  constexpr std::string_view kRateLimited = "RATE_LIMITED:";
  if (!text.starts_with(kRateLimited)) return text;
  const std::string_view rest = std::string_view(text).substr(kRateLimited.size());
  const std::size_t colon = rest.find(':');
  const std::string_view seconds = rest.substr(0, colon);
  const std::string_view body = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  std::string out = "the server is rate limiting requests (429)";
  if (!seconds.empty() && seconds != "0") out += ", try again in " + std::string(seconds) + " s";
  if (!body.empty()) out += ": " + std::string(body);
  return out;
}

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
  while (auto item = (*stream)->next()) {
    if (!item->ok()) {
      if (wrote) std::cout << "\n";
      std::cout.flush();
      std::cerr << "error: " << failure_text(item->error()) << "\n";
      return 1;
    }
    if (const auto* c = std::get_if<llm::stream_event::Content>(&item->value())) {
      std::cout << c->text << std::flush;
      wrote = true;
    } else if (const auto* r = std::get_if<llm::stream_event::Reasoning>(&item->value())) {
      std::cerr << r->text << std::flush;
    } else if (const auto* f = std::get_if<llm::stream_event::FinishReason>(&item->value())) {
      finish = f->text;
    }
  }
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

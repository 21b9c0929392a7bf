#pragma once
// A token provider that answers what the test set.

#include "llm_client/token_provider.h"

#include <atomic>
#include <string>

namespace velmor::llm_client::testing {

class FakeTokens : public TokenProvider {
 public:
  explicit FakeTokens(core::Result<std::string> answer = std::string("tok")) : answer_(std::move(answer)) {}
  core::Result<std::string> get_access_token(const core::CancellationToken&) override {
    ++calls;
    return answer_;
  }
  std::atomic<int> calls{0};

 private:
  core::Result<std::string> answer_;
};

}  // namespace velmor::llm_client::testing

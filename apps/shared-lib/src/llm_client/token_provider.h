#pragma once
// A source of bearer tokens for the clients routed through the institution's
// back end (the signed-in Microsoft account's access token).

#include "core/cancellation.h"
#include "core/result.h"

#include <string>

namespace velmor::llm_client {

class TokenProvider {
 public:
  virtual ~TokenProvider() = default;
  // The current access token; may refresh it first, serialising refreshes.
  virtual core::Result<std::string> get_access_token(
      const core::CancellationToken& token = core::CancellationToken::none()) = 0;
};

}  // namespace velmor::llm_client

#pragma once
// Estimates of a history's size in tokens.

#include <cstddef>
#include <string_view>
#include <vector>

#include "kestrun/message.h"

namespace kestrun {

class TokenEstimator {
 public:
  virtual ~TokenEstimator() = default;
  virtual std::size_t estimate_text(std::string_view text) const = 0;
  virtual std::size_t estimate_message(const AgentMessage& message) const = 0;
  // The sum of estimate_message over the list.
  virtual std::size_t estimate_messages(const std::vector<AgentMessage>& messages) const;
};

// Every text counts its length in bytes divided by 4 (per text, then summed);
// images and documents count nothing.
class LengthEstimator final : public TokenEstimator {
 public:
  std::size_t estimate_text(std::string_view text) const override;
  std::size_t estimate_message(const AgentMessage& message) const override;
};

}  // namespace kestrun

#pragma once
// The page's calls that come before the setup hook has returned: each waits,
// in the order it came, until its command is let through (the states it
// takes are managed) or the hook is done. Used by one thread.

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmor::shell {

template <class Call>
class CallGate {
 public:
  bool is_open() const { return open_; }

  // True when a call of `command` goes through now.
  bool admits(std::string_view command) const { return open_ || early_.contains(command); }

  // A call that does not go through yet; `command` is empty when its text
  // names none (it is answered once the gate opens).
  void hold(Call call, std::string command) { held_.emplace_back(std::move(command), std::move(call)); }

  // From now on calls of `commands` go through: the held ones, in order.
  std::vector<Call> let_through(const std::vector<std::string>& commands) {
    early_.insert(commands.begin(), commands.end());
    return take([&](const std::string& command) { return early_.contains(command); });
  }

  // Every call goes through from now on: the held ones, in order.
  std::vector<Call> open() {
    open_ = true;
    return take([](const std::string&) { return true; });
  }

 private:
  template <class Pred>
  std::vector<Call> take(Pred passes) {
    std::vector<Call> out;
    std::vector<std::pair<std::string, Call>> kept;
    for (auto& [command, call] : held_) {
      if (passes(command)) out.push_back(std::move(call));
      else kept.emplace_back(std::move(command), std::move(call));
    }
    held_ = std::move(kept);
    return out;
  }

  bool open_ = false;
  std::set<std::string, std::less<>> early_;
  std::vector<std::pair<std::string, Call>> held_;
};

}  // namespace velmor::shell

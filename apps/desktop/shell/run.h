#pragma once
// The run sequence: from the entry routine to the running application.

#include <string_view>
#include <vector>

namespace velmor::shell {

// True when one argument equals "--init" exactly (case-sensitive, anywhere
// among the arguments; "--init=1", "-init" and "--INIT" do not match).
bool has_init_flag(const std::vector<std::string_view>& args);

// Runs the application and answers the process's exit status. With
// `init_mode` the stored data is wiped first; a failed wipe answers 1.
int run(bool init_mode);

}  // namespace velmor::shell

#pragma once
// Whether this process runs under WebDriver ("--automation", end-to-end
// tests only). Only such runs read the environment's test settings: the
// update manifests and key, the dialog answers. Set once at start.

namespace velmor::shell {

void set_automation_run(bool automation);
bool automation_run();

// Set to 1, it keeps core dumps possible in an ordinary run (a developer
// who debugs a crash).
inline constexpr const char* kCoreDumpsVariable = "VELMOR_ALLOW_CORE_DUMPS";

// A core dump would hold the user's keys and tokens: the process is made
// non-dumpable (no core file, and no reading of its memory by other
// processes of the user), unless `automation` or kCoreDumpsVariable=1 keep
// dumps possible. Programs it starts are dumpable again after their exec, so
// their /proc entries stay readable. Answers whether dumps stay possible.
bool apply_core_dump_rule(bool automation);

}  // namespace velmor::shell

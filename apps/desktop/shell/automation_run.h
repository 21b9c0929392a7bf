#pragma once
// Whether this process runs under WebDriver ("--automation", end-to-end
// tests only). Only such runs read the environment's test settings: the
// update manifests and key, the dialog answers. Set once at start.

namespace velmor::shell {

void set_automation_run(bool automation);
bool automation_run();

}  // namespace velmor::shell

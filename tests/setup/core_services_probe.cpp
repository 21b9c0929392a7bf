// Runs the setup hook's core-services step in a process of its own, so a
// test can see its exit status and standard streams.

#include "secrets/memory_store.h"
#include "setup/startup.h"

#include <iostream>

int main() {
  velmor::secrets::MemorySecretStore secrets;
  auto services = velmor::setup::start_core_services(secrets);
  // The shell ends a failed start with status 1 (after its window).
  if (!services.ok()) return 1;
  std::cout << "core services ready: " << services->configuration.folders.size() << " folders" << std::endl;
  return 0;
}

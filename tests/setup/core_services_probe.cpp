// Runs the setup hook's core-services step in a process of its own, so a
// test can see its exit status and standard streams.

#include "secrets/memory_store.h"
#include "setup/startup.h"

#include <iostream>

int main() {
  velmor::secrets::MemorySecretStore secrets;
  auto services = velmor::setup::start_core_services_or_exit(secrets);
  std::cout << "core services ready: " << services.configuration.folders.size() << " folders" << std::endl;
  return 0;
}

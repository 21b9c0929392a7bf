// Starts one long-lived child that ignores SIGTERM and never reads its
// input, prints the child's pid and waits to be killed.

#include "core/process.h"

#include <unistd.h>

#include <cstdio>

int main() {
  velmor::core::ChildOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", "trap '' TERM; exec sleep 600"};
  auto child = velmor::core::ChildProcess::spawn(o);
  if (!child.ok()) return 1;
  std::printf("%d\n", (*child)->pid());
  std::fflush(stdout);
  for (;;) ::pause();
}

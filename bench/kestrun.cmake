# The agent-loop engine's own overhead per model step and per tool call
# (kestrun/bench); there only when google benchmark is installed.
if(TARGET kestrun_bench)
  add_custom_target(velmor_bench_kestrun COMMAND kestrun_bench DEPENDS kestrun_bench USES_TERMINAL VERBATIM)
  add_dependencies(velmor_bench velmor_bench_kestrun)
endif()

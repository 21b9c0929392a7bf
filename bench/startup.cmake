# Start-up time of the program to the first paint of its page, beside a bare
# WebKitGTK window that loads an empty page, in one run under Xvfb.
pkg_check_modules(VELMOR_BENCH_WEBKIT REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
add_executable(velmor_bench_bare_webview "${CMAKE_CURRENT_LIST_DIR}/bare_webview.cpp")
target_link_libraries(velmor_bench_bare_webview PRIVATE PkgConfig::VELMOR_BENCH_WEBKIT)

find_program(VELMOR_BENCH_XVFB_RUN xvfb-run REQUIRED)
add_custom_target(velmor_bench_startup
  COMMAND "${VELMOR_BENCH_XVFB_RUN}" -a -s "-screen 0 1280x800x24"
          "${VELMOR_NODE}" "${CMAKE_CURRENT_LIST_DIR}/startup_bench.mjs"
          "$<TARGET_FILE:velmor>" "$<TARGET_FILE:velmor_bench_bare_webview>"
  DEPENDS velmor velmor_bench_bare_webview
  USES_TERMINAL
  VERBATIM)
add_dependencies(velmor_bench velmor_bench_startup)

# The model clients' benchmark: added latency to first token and SSE parse
# throughput against a local fake server. Never part of the test run.
add_executable(llm_client_bench EXCLUDE_FROM_ALL "${CMAKE_CURRENT_LIST_DIR}/llm_client_bench.cpp")
target_include_directories(llm_client_bench PRIVATE "${CMAKE_SOURCE_DIR}/tests")
target_link_libraries(llm_client_bench PRIVATE velmor_llm_client velmor_test_llm fmt::fmt)
if(TARGET velmor_bench)
  add_custom_target(velmor_bench_llm_client COMMAND llm_client_bench DEPENDS llm_client_bench USES_TERMINAL VERBATIM)
  add_dependencies(velmor_bench velmor_bench_llm_client)
endif()

# 100,000 chunks into the three unified index tables: rows per second and
# the database size. Never part of the test run.
add_executable(embeddings_unified_insert_bench "${CMAKE_CURRENT_LIST_DIR}/unified_insert_bench.cpp")
target_link_libraries(embeddings_unified_insert_bench PRIVATE velmor_store velmor_unified_schema velmor_logger fmt::fmt)
add_custom_target(velmor_bench_unified_insert
  COMMAND embeddings_unified_insert_bench
  DEPENDS embeddings_unified_insert_bench
  USES_TERMINAL
  VERBATIM)
add_dependencies(velmor_bench velmor_bench_unified_insert)

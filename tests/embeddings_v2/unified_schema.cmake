velmor_test(embeddings_unified_schema_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/unified_schema_test.cpp
  DEPS velmor_unified_schema velmor_test_store_support fmt::fmt)

# A benchmark, never part of the test run.
add_executable(embeddings_unified_insert_bench EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/unified_insert_bench.cpp)
target_link_libraries(embeddings_unified_insert_bench PRIVATE velmor_store velmor_unified_schema velmor_logger fmt::fmt)

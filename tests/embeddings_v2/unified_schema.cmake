velmor_test(embeddings_unified_schema_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/unified_schema_test.cpp
  DEPS velmor_unified_schema velmor_test_store_support fmt::fmt)

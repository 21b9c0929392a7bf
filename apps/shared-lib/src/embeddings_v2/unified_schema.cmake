# The unified embedding tables: schema and migrations, the shared deletes,
# the source types and the error enums of the embeddings side.
velmor_library(velmor_unified_schema
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/embedding_error.cpp
    ${CMAKE_CURRENT_LIST_DIR}/unified_index.cpp
    ${CMAKE_CURRENT_LIST_DIR}/unified_schema.cpp
  DEPS velmor_store_sqlite velmor_core_base
  PRIVATE_DEPS velmor_logger fmt::fmt)

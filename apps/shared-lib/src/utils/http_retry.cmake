velmor_library(velmor_http_retry
  SOURCES http_retry.cpp
  DEPS velmor_core_http velmor_core_async
  PRIVATE_DEPS velmor_logger fmt::fmt)

velmor_library(velmor_core_http
  SOURCES http_client.cpp
  DEPS velmor_core_base velmor_core_async
  PRIVATE_DEPS PkgConfig::CURL)

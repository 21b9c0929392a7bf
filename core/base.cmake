velmor_library(velmor_core_base
  SOURCES result.cpp event_sink.cpp text.cpp time.cpp encoding.cpp hash.cpp uuid.cpp random.cpp
  DEPS nlohmann_json::nlohmann_json fmt::fmt
  PRIVATE_DEPS PkgConfig::OPENSSL PkgConfig::UUID PkgConfig::PCRE2 velmor_date_tz)

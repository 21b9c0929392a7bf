# The packaged cpp-httplib is a compiled library; its header must see the
# same feature macros, so the flags come from its pkg-config file.
if(NOT TARGET PkgConfig::CPP_HTTPLIB)
  pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET GLOBAL cpp-httplib)
endif()
add_library(velmor_test_http STATIC "${CMAKE_CURRENT_LIST_DIR}/fake_http_server.cpp")
target_include_directories(velmor_test_http PUBLIC "${CMAKE_SOURCE_DIR}/tests")
target_link_libraries(velmor_test_http PUBLIC Threads::Threads PRIVATE PkgConfig::CPP_HTTPLIB)

add_library(velmor_test_events INTERFACE)
target_include_directories(velmor_test_events INTERFACE "${CMAKE_SOURCE_DIR}/tests")
target_link_libraries(velmor_test_events INTERFACE velmor_core_base)

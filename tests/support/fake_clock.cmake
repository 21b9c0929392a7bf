add_library(velmor_test_clock STATIC "${CMAKE_CURRENT_LIST_DIR}/fake_clock.cpp")
target_include_directories(velmor_test_clock PUBLIC "${CMAKE_SOURCE_DIR}/tests")
target_link_libraries(velmor_test_clock PUBLIC velmor_core_async)

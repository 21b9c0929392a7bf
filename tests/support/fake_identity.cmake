add_library(velmor_test_identity STATIC "${CMAKE_CURRENT_LIST_DIR}/fake_identity.cpp")
target_include_directories(velmor_test_identity PUBLIC "${CMAKE_SOURCE_DIR}/tests")
target_link_libraries(velmor_test_identity PUBLIC velmor_test_http velmor_auth GTest::gtest
                      PRIVATE velmor_core_base fmt::fmt)

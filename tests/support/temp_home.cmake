# A temporary home for a whole test program (object files, so the
# environment's registration is never dropped by the linker).
add_library(velmor_test_home OBJECT "${CMAKE_CURRENT_LIST_DIR}/temp_home_env.cpp")
target_include_directories(velmor_test_home PUBLIC "${CMAKE_SOURCE_DIR}/tests")
target_link_libraries(velmor_test_home PUBLIC GTest::gtest)

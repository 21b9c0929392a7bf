# The outside services of the window end-to-end run, as one program.
add_executable(velmor_fake_services "${CMAKE_CURRENT_LIST_DIR}/fake_services_main.cpp")
target_link_libraries(velmor_fake_services PRIVATE velmor_test_identity velmor_test_llm fmt::fmt
                      nlohmann_json::nlohmann_json)

velmor_test(utils_app_paths_test SOURCES app_paths_test.cpp markers_test.cpp
            DEPS velmor_utils_paths velmor_utils_markers velmor_logger nlohmann_json::nlohmann_json)
velmor_test(utils_system_capabilities_test SOURCES system_capabilities_test.cpp
            DEPS velmor_utils_system_capabilities nlohmann_json::nlohmann_json)

velmor_test(utils_http_retry_test SOURCES http_retry_test.cpp
            DEPS velmor_http_retry velmor_logger velmor_test_http velmor_test_clock nlohmann_json::nlohmann_json)

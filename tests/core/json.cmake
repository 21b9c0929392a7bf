velmor_test(core_json_test SOURCES json_test_read.cpp json_test_write.cpp DEPS velmor_core_json)

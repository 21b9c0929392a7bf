velmor_test(core_result_test SOURCES result_test.cpp DEPS velmor_core_base)

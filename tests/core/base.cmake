velmor_test(core_base_test
  SOURCES text_test.cpp regex_test.cpp time_test.cpp encoding_test.cpp hash_test.cpp
  DEPS velmor_core_base)

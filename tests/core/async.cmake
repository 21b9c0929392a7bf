velmor_test(core_async_test
  SOURCES
    async_test_cancel.cpp
    async_test_sync.cpp
    async_test_pool.cpp
  DEPS velmor_core_async velmor_test_clock)

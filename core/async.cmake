velmor_library(velmor_core_async
  SOURCES
    cancellation.cpp
    clock.cpp
    interval_timer.cpp
    notify.cpp
    semaphore.cpp
    task_pool.cpp
  DEPS velmor_core_base Threads::Threads)

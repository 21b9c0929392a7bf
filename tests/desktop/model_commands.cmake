# The model commands through the dispatcher, over in-memory states.
velmor_test(desktop_model_commands_test
  SOURCES model_commands_test.cpp
  DEPS velmor_desktop_commands velmor_desktop_state velmor_auth velmor_llm_client velmor_logger velmor_test_events velmor_test_llm)

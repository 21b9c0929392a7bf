# The chat commands through the dispatcher, against the fake model server.
velmor_test(desktop_chat_commands_test SOURCES chat_commands_test.cpp
  DEPS velmor_desktop_chat_commands velmor_desktop_state velmor_auth velmor_chat_services velmor_mcp_interface velmor_llm_client
       velmor_test_store_support velmor_test_llm velmor_test_clock velmor_test_events)

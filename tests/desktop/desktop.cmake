velmor_test(desktop_entry_test SOURCES entry_test.cpp DEPS velmor_desktop_shell)
target_compile_definitions(desktop_entry_test PRIVATE VELMOR_BINARY="$<TARGET_FILE:velmor>")
add_dependencies(desktop_entry_test velmor)

velmor_test(desktop_ipc_test
  SOURCES dispatcher_test.cpp command_table_test.cpp log_commands_test.cpp
  DEPS velmor_desktop_commands velmor_logger)

velmor_test(desktop_shell_test SOURCES shell_core_test.cpp DEPS velmor_desktop_shell velmor_secrets velmor_test_events)

# The UI's own tests and type check.
add_test(NAME desktop_ui_vitest
         COMMAND "${VELMOR_NODE}" "${VELMOR_UI_DIR}/node_modules/vitest/vitest.mjs" run
         WORKING_DIRECTORY "${VELMOR_UI_DIR}")
add_test(NAME desktop_ui_typecheck
         COMMAND "${VELMOR_NODE}" "${VELMOR_UI_DIR}/node_modules/typescript/bin/tsc" --noEmit -p tsconfig.json
         WORKING_DIRECTORY "${VELMOR_UI_DIR}")
set_tests_properties(desktop_ui_vitest desktop_ui_typecheck PROPERTIES TIMEOUT 120)

# The real program under Xvfb, driven through WebKitWebDriver and its tray.
find_program(VELMOR_XVFB_RUN xvfb-run)
find_program(VELMOR_DBUS_RUN_SESSION dbus-run-session)
add_test(NAME desktop_window_e2e
         COMMAND "${VELMOR_DBUS_RUN_SESSION}" -- "${VELMOR_XVFB_RUN}" -a -s "-screen 0 1280x800x24"
                 "${VELMOR_NODE}" "${CMAKE_CURRENT_LIST_DIR}/e2e/window_e2e.mjs" "$<TARGET_FILE:velmor>"
                 "${CMAKE_BINARY_DIR}/artifacts" "$<TARGET_FILE:velmor_fake_services>")
# The sign-in's callback listener binds port 9898.
set_tests_properties(desktop_window_e2e PROPERTIES TIMEOUT 180 PROCESSORS 2 RESOURCE_LOCK port9898)

# Keyrings that are locked, absent or outlive an unreadable config.json; each
# case starts a session bus of its own.
add_test(NAME desktop_keyring_e2e
         COMMAND "${VELMOR_XVFB_RUN}" -a -s "-screen 0 1280x800x24"
                 "${VELMOR_NODE}" "${CMAKE_CURRENT_LIST_DIR}/e2e/keyring_e2e.mjs" "$<TARGET_FILE:velmor>")
set_tests_properties(desktop_keyring_e2e PROPERTIES TIMEOUT 240 PROCESSORS 2)

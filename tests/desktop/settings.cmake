# The real program's back end under Xvfb, a private session bus and a fresh
# keyring: the setup hook's steps, the configuration, style and log commands.
add_test(NAME desktop_settings_e2e
         COMMAND "${VELMOR_DBUS_RUN_SESSION}" -- "${VELMOR_XVFB_RUN}" -a -s "-screen 0 1280x800x24"
                 "${VELMOR_NODE}" "${CMAKE_CURRENT_LIST_DIR}/e2e/settings_e2e.mjs" "$<TARGET_FILE:velmor>")
set_tests_properties(desktop_settings_e2e PROPERTIES TIMEOUT 180 PROCESSORS 2)

velmor_test(desktop_entry_test SOURCES entry_test.cpp DEPS velmor_desktop_shell)
target_compile_definitions(desktop_entry_test PRIVATE VELMOR_BINARY="$<TARGET_FILE:velmor>")
add_dependencies(desktop_entry_test velmor)

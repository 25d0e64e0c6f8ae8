# The runtime's test task: a small program linked with the client runtime
# and driven by its command line (see the comment at the top of
# test_task.cpp). The runtime's end-to-end tests and the client
# simulator's tests run it as a real process.
add_executable(runtime_test_task ${CMAKE_CURRENT_SOURCE_DIR}/runtime/test_task.cpp)
target_link_libraries(runtime_test_task PRIVATE hw_runtime)

if(TARGET runtime_tests)
  add_dependencies(runtime_tests runtime_test_task)
  target_compile_definitions(runtime_tests PRIVATE
    HW_RUNTIME_TEST_TASK="$<TARGET_FILE:runtime_test_task>")
endif()

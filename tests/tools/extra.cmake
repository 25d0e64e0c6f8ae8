# The client simulator's tests: they link its library, run its binary and
# the runtime's test task, and so build after both.
if(TARGET tools_tests)
  target_sources(tools_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tools/client_sim_support.cpp)
  target_link_libraries(tools_tests PRIVATE hw_client_sim)
  add_dependencies(tools_tests quarn_client_sim runtime_test_task)
  target_compile_definitions(tools_tests PRIVATE
    CLIENT_SIM_PATH="$<TARGET_FILE:quarn_client_sim>"
    RUNTIME_TEST_TASK_PATH="$<TARGET_FILE:runtime_test_task>")
endif()

# The VBoxManage substitute's tests run its binary.
if(TARGET tools_tests)
  add_dependencies(tools_tests VBoxManage)
  target_compile_definitions(tools_tests PRIVATE VBOXMANAGE_DIR="$<TARGET_FILE_DIR:VBoxManage>")
endif()

# The job checker's tests run its binary.
if(TARGET tools_tests)
  add_dependencies(tools_tests hyperwarden_jobcheck)
  target_compile_definitions(tools_tests PRIVATE JOB_CHECK_PATH="$<TARGET_FILE:hyperwarden_jobcheck>")
endif()

# The substitute's release table, read by the test that holds its README to it.
if(TARGET tools_tests)
  target_sources(tools_tests PRIVATE ${CMAKE_SOURCE_DIR}/tools/vboxmanage/host_personality.cpp)
endif()

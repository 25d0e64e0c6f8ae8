# End-to-end scenarios (e2e_tests): the real hyperwarden, started by the
# client simulator in a fresh slot directory, against the VBoxManage
# substitute first on PATH. Each scenario is its own test, so that ctest -j
# runs them side by side; most of their time is the protocol's own waits.
if(TARGET VBoxManage AND TARGET quarn_client_sim)
  file(GLOB HW_E2E_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/e2e/*.cpp)
  add_executable(e2e_tests ${HW_E2E_SOURCES})
  target_link_libraries(e2e_tests PRIVATE hw_test_support hw_lib GTest::gtest GTest::gtest_main)
  add_dependencies(e2e_tests hyperwarden quarn_client_sim VBoxManage)
  target_compile_definitions(e2e_tests PRIVATE
    HW_HYPERWARDEN="$<TARGET_FILE:hyperwarden>"
    HW_CLIENT_SIM="$<TARGET_FILE:quarn_client_sim>"
    HW_VBOXMANAGE="$<TARGET_FILE:VBoxManage>")
  gtest_discover_tests(e2e_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300)
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES
    ${CMAKE_CURRENT_SOURCE_DIR}/e2e/reliability_serial.cmake)
endif()

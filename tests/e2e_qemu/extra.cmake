# Real-machine scenarios (qemu_e2e_tests): whole tasks, and the substitute's
# QEMU engine on its own, with machines that run the test guest under
# qemu-system-x86_64. Labelled "qemu"; each test skips itself, with the
# reason, when QEMU or the guest (tools/qemu_guest/build_guest.sh,
# HW_QEMU_GUEST_DIR) is missing.
if(TARGET VBoxManage AND TARGET quarn_client_sim)
  file(GLOB HW_E2E_QEMU_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/e2e_qemu/*.cpp)
  add_executable(qemu_e2e_tests ${HW_E2E_QEMU_SOURCES} ${CMAKE_CURRENT_SOURCE_DIR}/e2e/e2e_task.cpp)
  target_link_libraries(qemu_e2e_tests PRIVATE hw_test_support hw_lib GTest::gtest GTest::gtest_main)
  add_dependencies(qemu_e2e_tests hyperwarden quarn_client_sim VBoxManage)
  target_compile_definitions(qemu_e2e_tests PRIVATE
    HW_BINARY_DIR="${CMAKE_BINARY_DIR}"
    HW_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    HW_HYPERWARDEN="$<TARGET_FILE:hyperwarden>"
    HW_CLIENT_SIM="$<TARGET_FILE:quarn_client_sim>"
    HW_VBOXMANAGE="$<TARGET_FILE:VBoxManage>")
  # A scenario boots one or two guests (about 4 s of a core each) and waits
  # on the protocol's timing, well under a minute; with more ctest jobs
  # than CPUs the scenarios also wait for a place (QEMU_PLACES), which the
  # limit leaves room for.
  gtest_discover_tests(qemu_e2e_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS qemu TIMEOUT 600)
endif()

# Real-machine scenarios, with machines that run the test guest under
# qemu-system-x86_64; each test skips itself, with the reason, when QEMU or
# the guest (tools/qemu_guest/build_guest.sh, HW_QEMU_GUEST_DIR) is missing.
#   qemu_e2e_tests       whole tasks, and the substitute's QEMU engine on its
#                        own; label "qemu"
#   qemu_long_e2e_tests  scenarios that wait on the driver's own long timers
#                        (the first heartbeat check at 600 s); label
#                        "qemu_long", run beside the other stages
if(TARGET VBoxManage AND TARGET quarn_client_sim)
  set(HW_E2E_QEMU_LONG_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/e2e_qemu/heartbeat_e2e_test.cpp)
  set(HW_E2E_QEMU_COMMON_SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/e2e_qemu/qemu_support.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/e2e/e2e_task.cpp)
  file(GLOB HW_E2E_QEMU_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/e2e_qemu/*.cpp)
  list(REMOVE_ITEM HW_E2E_QEMU_SOURCES ${HW_E2E_QEMU_LONG_SOURCES} ${HW_E2E_QEMU_COMMON_SOURCES})

  # The task fixture and the host facilities, built once for both programs.
  add_library(hw_qemu_e2e_common OBJECT ${HW_E2E_QEMU_COMMON_SOURCES})
  target_link_libraries(hw_qemu_e2e_common PUBLIC hw_test_support hw_lib GTest::gtest)
  target_compile_definitions(hw_qemu_e2e_common PUBLIC
    HW_BINARY_DIR="${CMAKE_BINARY_DIR}"
    HW_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    HW_HYPERWARDEN="$<TARGET_FILE:hyperwarden>"
    HW_CLIENT_SIM="$<TARGET_FILE:quarn_client_sim>"
    HW_VBOXMANAGE="$<TARGET_FILE:VBoxManage>")

  foreach(program qemu_e2e_tests qemu_long_e2e_tests)
    if(program STREQUAL qemu_e2e_tests)
      add_executable(${program} ${HW_E2E_QEMU_SOURCES})
    else()
      add_executable(${program} ${HW_E2E_QEMU_LONG_SOURCES})
    endif()
    target_link_libraries(${program} PRIVATE hw_qemu_e2e_common GTest::gtest_main)
    add_dependencies(${program} hyperwarden quarn_client_sim VBoxManage)
  endforeach()

  # A scenario boots one or two guests (about 4 s of a core each) and waits
  # on the protocol's timing, well under a minute; with more ctest jobs
  # than CPUs the scenarios also wait for a place (QEMU_PLACES), which the
  # limit leaves room for.
  gtest_discover_tests(qemu_e2e_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS qemu TIMEOUT 600)
  # The heartbeat scenario runs about eleven minutes, a wait for a place
  # included.
  gtest_discover_tests(qemu_long_e2e_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS qemu_long TIMEOUT 900)
endif()

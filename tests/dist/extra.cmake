# The shipped binary and the installed layout (dist_tests).
#
# The setup test dist.build_release builds hyperwarden as it is shipped, in
# its own Release tree under dist-check/ of this build (build_release.cmake;
# later runs only rebuild what changed); dist_tests then examine it, and
# install this build into a temporary prefix. Sanitizer builds leave this
# out: the shipped binary is built without sanitizers, and the normal build
# runs the same check.
if(NOT HW_SANITIZE AND NOT HW_TSAN)
  set(HW_DIST_DIR ${CMAKE_BINARY_DIR}/dist-check)
  add_test(NAME dist.build_release
    COMMAND ${CMAKE_COMMAND}
      -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DDIST_DIR=${HW_DIST_DIR}
      -DGENERATOR=${CMAKE_GENERATOR} -DCXX_COMPILER=${CMAKE_CXX_COMPILER} -DWERROR=${HW_WERROR}
      -P ${CMAKE_CURRENT_SOURCE_DIR}/dist/build_release.cmake)
  set_tests_properties(dist.build_release PROPERTIES FIXTURES_SETUP hw_dist_release TIMEOUT 900)

  file(GLOB HW_DIST_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/dist/*_test.cpp)
  add_executable(dist_tests ${HW_DIST_TEST_SOURCES})
  target_link_libraries(dist_tests PRIVATE hw_test_support GTest::gtest GTest::gtest_main)
  # The install test installs this build, so what it installs must be built.
  set(HW_INSTALLED_TARGETS hyperwarden hyperwarden_jobcheck quarn_client_sim)
  if(TARGET VBoxManage)
    list(APPEND HW_INSTALLED_TARGETS VBoxManage)
    target_compile_definitions(dist_tests PRIVATE HW_HAVE_VBOXMANAGE_SUBSTITUTE=1)
  endif()
  add_dependencies(dist_tests ${HW_INSTALLED_TARGETS})
  target_compile_definitions(dist_tests PRIVATE
    HW_BINARY_DIR="${CMAKE_BINARY_DIR}"
    HW_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    HW_DIST_DIR="${HW_DIST_DIR}"
    HW_CMAKE_COMMAND="${CMAKE_COMMAND}")
  gtest_discover_tests(dist_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_PREFIX "dist_tests."
    PROPERTIES FIXTURES_REQUIRED hw_dist_release)
endif()

# Builds hyperwarden as it is shipped, for dist_tests to examine: a Release
# build of the hyperwarden target alone in its own tree, linked first with
# HW_PORTABLE (the C++ runtime inside) and then with HW_FULLY_STATIC. The two
# differ only in their link options, so the second build only relinks, and a
# later run of this script only rebuilds what changed.
#
#   cmake -DSOURCE_DIR=... -DDIST_DIR=... [-DGENERATOR=...] [-DCXX_COMPILER=...]
#         [-DWERROR=ON|OFF] -P build_release.cmake
#
# Leaves in DIST_DIR: hyperwarden-portable; hyperwarden-static, or, when this
# toolchain cannot link statically, static-unavailable.txt with the reason.
# Fails when the portable build fails.
cmake_minimum_required(VERSION 3.20)

foreach(required SOURCE_DIR DIST_DIR)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "build_release.cmake: ${required} is not set")
  endif()
endforeach()
if(NOT DEFINED WERROR)
  set(WERROR OFF)
endif()

set(tree ${DIST_DIR}/tree)
set(portable ${DIST_DIR}/hyperwarden-portable)
set(static ${DIST_DIR}/hyperwarden-static)
set(static_note ${DIST_DIR}/static-unavailable.txt)
# No result of an earlier run may stand in for this one's.
file(REMOVE ${portable} ${static} ${static_note})
file(MAKE_DIRECTORY ${tree})

set(configure_options -DCMAKE_BUILD_TYPE=Release -DHW_TESTS=OFF -DHW_WERROR=${WERROR}
    -DHW_SANITIZE=OFF -DHW_TSAN=OFF)
if(DEFINED GENERATOR AND NOT EXISTS ${tree}/CMakeCache.txt)
  list(APPEND configure_options -G ${GENERATOR})
endif()
if(DEFINED CXX_COMPILER)
  list(APPEND configure_options -DCMAKE_CXX_COMPILER=${CXX_COMPILER})
endif()

cmake_host_system_information(RESULT cores QUERY NUMBER_OF_LOGICAL_CORES)

# Configures the tree with the given link mode and builds hyperwarden;
# result_var is 0 on success, output_var holds what the tools printed.
function(build_variant fully_static result_var output_var)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${tree} ${configure_options}
            -DHW_PORTABLE=ON -DHW_FULLY_STATIC=${fully_static}
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(result EQUAL 0)
    execute_process(
      COMMAND ${CMAKE_COMMAND} --build ${tree} --target hyperwarden -j ${cores}
      RESULT_VARIABLE result OUTPUT_VARIABLE build_output ERROR_VARIABLE build_output)
    string(APPEND output "${build_output}")
  endif()
  set(${result_var} ${result} PARENT_SCOPE)
  set(${output_var} "${output}" PARENT_SCOPE)
endfunction()

build_variant(OFF result output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "portable release build failed:\n${output}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E copy ${tree}/driver/hyperwarden ${portable}
                COMMAND_ERROR_IS_FATAL ANY)
message(STATUS "portable build: ${portable}")

build_variant(ON result output)
if(result EQUAL 0)
  execute_process(COMMAND ${CMAKE_COMMAND} -E copy ${tree}/driver/hyperwarden ${static}
                  COMMAND_ERROR_IS_FATAL ANY)
  message(STATUS "fully static build: ${static}")
else()
  file(WRITE ${static_note} "${output}")
  message(STATUS "no fully static build on this machine; see ${static_note}")
endif()

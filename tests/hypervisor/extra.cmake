# Helper programs of the hypervisor tests: a VBoxManage stand-in that
# records its arguments, environment and descriptors; and the VirtualBox
# substitute for the tests that drive VBOX_VM end to end.
add_executable(hw_argv_recorder ${CMAKE_CURRENT_SOURCE_DIR}/hypervisor/argv_recorder.cpp)

if(TARGET hypervisor_tests)
  add_dependencies(hypervisor_tests hw_argv_recorder)
  target_compile_definitions(hypervisor_tests PRIVATE
    HW_ARGV_RECORDER="$<TARGET_FILE:hw_argv_recorder>")
  if(TARGET VBoxManage)
    add_dependencies(hypervisor_tests VBoxManage)
    target_compile_definitions(hypervisor_tests PRIVATE
      HW_VBOXMANAGE_SUBSTITUTE="$<TARGET_FILE:VBoxManage>")
  endif()
endif()

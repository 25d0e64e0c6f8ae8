# What `cmake --install` puts where, besides hyperwarden itself (installed by
# driver/CMakeLists.txt into bin/):
#   bin/hyperwarden_jobcheck                     the job file checker
#   bin/quarn_client_sim                         the QUARN client simulator
#   lib/hyperwarden/substitutes/VBoxManage       the VirtualBox substitute
#   share/man/man1/hyperwarden.1                 the manual page
#   share/doc/hyperwarden/                       job file reference, log guide,
#                                                distribution notes
# The tools are installed when they were built and left out otherwise, so
# that installing a build of the hyperwarden target alone (the one that goes
# to volunteers) works. The substitute is named like VirtualBox's own tool,
# so it stays off the user's PATH, where it would shadow a real
# installation; tests and demos put its directory first on PATH themselves.
include(GNUInstallDirs)

set(HW_INSTALL_SUBSTITUTES_DIR "lib/hyperwarden/substitutes" CACHE STRING
    "Where the VirtualBox substitute is installed, relative to the prefix")

foreach(tool hyperwarden_jobcheck quarn_client_sim)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} OPTIONAL)
  endif()
endforeach()
if(TARGET VBoxManage)
  install(TARGETS VBoxManage RUNTIME DESTINATION ${HW_INSTALL_SUBSTITUTES_DIR} OPTIONAL)
endif()

install(FILES ${CMAKE_SOURCE_DIR}/man/hyperwarden.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_SOURCE_DIR}/docs/job-file.md ${CMAKE_SOURCE_DIR}/docs/log-reading.md
              ${CMAKE_SOURCE_DIR}/docs/distribution.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

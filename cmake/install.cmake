# What `cmake --install` puts where, besides hyperwarden itself (installed by
# driver/CMakeLists.txt into bin/):
#   bin/quarn_client_sim                         the QUARN client simulator
#   lib/hyperwarden/substitutes/VBoxManage       the VirtualBox substitute
#   share/man/man1/hyperwarden.1                 the manual page
#   share/doc/hyperwarden/                       job file reference, log guide
# The substitute is named like VirtualBox's own tool, so it stays off the
# user's PATH, where it would shadow a real installation; tests and demos put
# its directory first on PATH themselves.
include(GNUInstallDirs)

set(HW_INSTALL_SUBSTITUTES_DIR "lib/hyperwarden/substitutes" CACHE STRING
    "Where the VirtualBox substitute is installed, relative to the prefix")

if(TARGET quarn_client_sim)
  install(TARGETS quarn_client_sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
if(TARGET VBoxManage)
  install(TARGETS VBoxManage RUNTIME DESTINATION ${HW_INSTALL_SUBSTITUTES_DIR})
endif()

install(FILES ${CMAKE_SOURCE_DIR}/man/hyperwarden.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_SOURCE_DIR}/docs/job-file.md ${CMAKE_SOURCE_DIR}/docs/log-reading.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

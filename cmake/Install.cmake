# The manual pages and the completion scripts (generated at build time from the programs
# themselves), what `cmake --install` puts where, and the Debian packages (cmake/Debian.cmake).
include(GNUInstallDirs)

set(OVR_DOCS_DIR ${CMAKE_BINARY_DIR}/docs)
set(OVR_DOCS
  ${OVR_DOCS_DIR}/ovr.1 ${OVR_DOCS_DIR}/ovr.1.gz
  ${OVR_DOCS_DIR}/ovr.bash ${OVR_DOCS_DIR}/_ovr ${OVR_DOCS_DIR}/ovr.fish)
add_custom_command(OUTPUT ${OVR_DOCS}
  COMMAND ${CMAKE_COMMAND} -DOVR=$<TARGET_FILE:ovr> -DOUT=${OVR_DOCS_DIR}
          -P ${CMAKE_SOURCE_DIR}/cmake/GenerateDocs.cmake
  DEPENDS ovr ${CMAKE_SOURCE_DIR}/cmake/GenerateDocs.cmake
  COMMENT "Writing the manual page and the shell completion scripts"
  VERBATIM)
add_custom_target(ovr-docs ALL DEPENDS ${OVR_DOCS})
if(TARGET ovr-devserver)
  string(SUBSTRING "${OVR_DATE}" 0 10 OVR_DAY)
  set(OVR_DEVSERVER_DOCS ${OVR_DOCS_DIR}/ovr-devserver.1 ${OVR_DOCS_DIR}/ovr-devserver.1.gz)
  add_custom_command(OUTPUT ${OVR_DEVSERVER_DOCS}
    COMMAND ${CMAKE_COMMAND} -DDEVSERVER=$<TARGET_FILE:ovr-devserver> -DVERSION=${OVR_VERSION}
            -DDATE=${OVR_DAY} -DOUT=${OVR_DOCS_DIR}
            -P ${CMAKE_SOURCE_DIR}/cmake/GenerateDevserverPage.cmake
    DEPENDS ovr-devserver ${CMAKE_SOURCE_DIR}/cmake/GenerateDevserverPage.cmake
    COMMENT "Writing the manual page of ovr-devserver"
    VERBATIM)
  add_custom_target(ovr-devserver-docs ALL DEPENDS ${OVR_DEVSERVER_DOCS})
endif()

install(TARGETS ovr RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ovr)
# The browser login's callback server, opened by the program from this directory.
install(TARGETS ovr-loopback LIBRARY DESTINATION ${OVR_LOOPBACK_MODULE_INSTALL_DIR} COMPONENT ovr)
install(FILES ${OVR_DOCS_DIR}/ovr.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ovr)
install(FILES ${OVR_DOCS_DIR}/ovr.bash RENAME ovr
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT ovr)
install(FILES ${OVR_DOCS_DIR}/_ovr
  DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions COMPONENT ovr)
install(FILES ${OVR_DOCS_DIR}/ovr.fish
  DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d COMPONENT ovr)
if(TARGET ovr-devserver)
  install(TARGETS ovr-devserver RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT devserver)
  install(FILES ${OVR_DOCS_DIR}/ovr-devserver.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
    COMPONENT devserver)
endif()

include(cmake/Debian.cmake)

# The manual page and the completion scripts (generated at build time from the program's
# command tree), what `cmake --install` puts where, and the Debian packages `cpack -G DEB`
# builds: `ovr` (the program, its callback server module, its manual page and completions)
# and `ovr-devserver`.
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
endif()

set(CPACK_PACKAGE_NAME ovr)
set(CPACK_PACKAGE_VERSION ${OVR_VERSION})
set(CPACK_PACKAGE_VENDOR "ovr developers")
set(CPACK_PACKAGE_CONTACT "ovr developers <ovr@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "command-line client of the Orvel personal memory store")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_COMPONENTS_ALL ovr devserver)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Library dependencies come from the binaries themselves (dpkg-shlibdeps), but for the
# libraries the programs open on first use instead of linking them: libcurl (the first
# request), and in `ovr` also libzip (the first .zip export) and libcrypto of libssl3 (the
# first SHA-256 digest).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.86)")
set(CPACK_DEBIAN_OVR_PACKAGE_DEPENDS "libcurl4 (>= 7.86), libzip4 (>= 1.0), libssl3 (>= 3.0.0)")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_OVR_PACKAGE_NAME ovr)
set(CPACK_DEBIAN_DEVSERVER_PACKAGE_NAME ovr-devserver)
set(CPACK_DEBIAN_DEVSERVER_PACKAGE_SECTION devel)
set(CPACK_COMPONENT_OVR_DESCRIPTION
  "command-line client of the Orvel personal memory store
 Signs in with OAuth 2.0 (browser or device flow), keeps the token, and lists,
 searches, stores, links and removes memories; imports Claude chat exports.
 Includes the manual page and bash, zsh and fish completions.")
set(CPACK_COMPONENT_DEVSERVER_DESCRIPTION
  "local stand-in server for trying and testing ovr
 Plays both the authorization server and the memory service on a loopback
 address, keeping memories in memory or in a file.")
include(CPack)

# The Debian packages `cpack -G DEB` builds: `ovr` (the program, its callback server module,
# its manual page and completions) and `ovr-devserver`. Each carries the copyright file and
# the changelog Debian asks for in /usr/share/doc/<package>, written here at configure time.
#
#   cmake -DOVR_PACKAGE_MAINTAINER="Name <address>" ...   # whoever builds the packages

set(OVR_PACKAGE_MAINTAINER "ovr developers <ovr-dev@users.noreply.github.com>" CACHE STRING
  "Maintainer of the Debian packages, as \"Name <address>\"")

# The changelog's date: the commit's, so that packages of one commit say the same; the clock
# outside a git checkout.
execute_process(COMMAND git log -1 --format=%cD
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
  OUTPUT_VARIABLE OVR_CHANGELOG_DATE OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT OVR_CHANGELOG_DATE MATCHES "^[A-Z][a-z][a-z], ")
  string(TIMESTAMP OVR_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
endif()

# Writes <dir>/copyright for a package whose programs link, open or compile in `libraries`
# (names of the paragraphs in cmake/debian/copyright/), followed by the text of every licence
# ovr's own paragraph and those paragraphs name (cmake/debian/licenses/).
function(ovr_debian_copyright dir)
  set(debian ${CMAKE_SOURCE_DIR}/cmake/debian)
  file(READ ${debian}/copyright.in text)
  string(CONFIGURE "${text}" text @ONLY)
  set(licenses Apache-2.0)  # ovr's own
  foreach(library IN LISTS ARGN)
    file(READ ${debian}/copyright/${library} paragraph)
    string(APPEND text "\n${paragraph}")
    string(REGEX MATCH "\nLicense: ([^\n]+)" _ "${paragraph}")
    string(REGEX REPLACE " (and|or) " ";" names "${CMAKE_MATCH_1}")
    list(APPEND licenses ${names})
  endforeach()
  list(REMOVE_DUPLICATES licenses)
  list(SORT licenses)
  foreach(license IN LISTS licenses)
    file(READ ${debian}/licenses/${license} paragraph)
    string(APPEND text "\n${paragraph}")
  endforeach()
  file(WRITE ${dir}/copyright "${text}")
endfunction()

# Writes <dir>/changelog.gz. Both packages are native (the version has no Debian revision),
# so the changelog is changelog.gz, not changelog.Debian.gz; -n keeps the archive free of a
# time stamp.
function(ovr_debian_changelog dir)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/debian/changelog.in ${dir}/changelog @ONLY)
  execute_process(COMMAND gzip -9 -n -c ${dir}/changelog
    OUTPUT_FILE ${dir}/changelog.gz RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip of ${dir}/changelog failed (${status})")
  endif()
endfunction()

set(OVR_DEBIAN_DIR ${CMAKE_BINARY_DIR}/debian)
ovr_debian_copyright(${OVR_DEBIAN_DIR}/ovr
  cli11 simdjson utf8proc curl libzip openssl cpp-httplib zlib brotli)
ovr_debian_changelog(${OVR_DEBIAN_DIR}/ovr)
install(FILES ${OVR_DEBIAN_DIR}/ovr/copyright ${OVR_DEBIAN_DIR}/ovr/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/ovr COMPONENT ovr)
if(TARGET ovr-devserver)
  ovr_debian_copyright(${OVR_DEBIAN_DIR}/ovr-devserver
    simdjson utf8proc openssl cpp-httplib zlib brotli)
  ovr_debian_changelog(${OVR_DEBIAN_DIR}/ovr-devserver)
  install(FILES ${OVR_DEBIAN_DIR}/ovr-devserver/copyright
    ${OVR_DEBIAN_DIR}/ovr-devserver/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/ovr-devserver COMPONENT devserver)
endif()

set(CPACK_PACKAGE_NAME ovr)
set(CPACK_PACKAGE_VERSION ${OVR_VERSION})
set(CPACK_PACKAGE_VENDOR "ovr developers")
set(CPACK_PACKAGE_CONTACT "${OVR_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_COMPONENTS_ALL ovr devserver)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE ovr)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_OVR_PACKAGE_NAME ovr)
set(CPACK_DEBIAN_DEVSERVER_PACKAGE_NAME ovr-devserver)
set(CPACK_DEBIAN_DEVSERVER_PACKAGE_SECTION devel)
# The first line of each is the package's synopsis, the rest its description, wrapped by
# CPack (a line starting with a blank would be kept as it is). CPACK_PACKAGE_DESCRIPTION_SUMMARY
# stays unset: CPack would put it before each of these as a second synopsis.
set(CPACK_COMPONENT_OVR_DESCRIPTION
  "command-line client of the Orvel personal memory store
Orvel keeps short texts (memories) filed under slash-separated paths. This
client signs in with OAuth 2.0 (browser or device flow), keeps and refreshes
the token, and lists, searches, stores, links and removes memories; it also
imports Claude chat exports (.json, .zip, a folder or split archives), storing
only what is new on a second run. Output is JSON, or text with --human.
Includes the manual page and bash, zsh and fish completions.")
set(CPACK_COMPONENT_DEVSERVER_DESCRIPTION
  "local stand-in server for trying and testing ovr
Plays both the authorization server and the memory service of ovr on a
loopback address, keeping memories in memory or in a file, so that ovr can be
tried and tested without an account.")

# Dependencies: dpkg-shlibdeps reads them from the binaries; the libraries the program opens
# on first use instead of linking them are named by hand: libcurl (the first request),
# libzip (the first .zip export) and libcrypto of libssl3 (the first SHA-256 digest).
#
# For `ovr`, dpkg-shlibdeps runs from the configuration below instead of inside CPack: CPack's
# own run would also add ldconfig calls to postinst and postrm for the callback server module
# (its directory lies below /usr/lib), although that module is private to the program and is
# opened by its path. Without maintainer scripts, removing the package leaves nothing behind.
set(CPACK_DEBIAN_DEVSERVER_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_OVR_PACKAGE_SHLIBDEPS OFF)
set(OVR_DEBIAN_OPENED_DEPENDS "libcurl4 (>= 7.86), libzip4 (>= 1.0), libssl3 (>= 3.0.0)")
set(OVR_CPACK_PROJECT_CONFIG [[
if(CPACK_GENERATOR STREQUAL "DEB")
  # dpkg-shlibdeps wants a debian/control in its working directory.
  set(dir "@CMAKE_BINARY_DIR@/debian/shlibdeps")
  file(MAKE_DIRECTORY "${dir}/debian")
  file(WRITE "${dir}/debian/control" "")
  execute_process(
    COMMAND dpkg-shlibdeps --ignore-missing-info -O "$<TARGET_FILE:ovr>" "$<TARGET_FILE:ovr-loopback>"
    WORKING_DIRECTORY "${dir}"
    OUTPUT_VARIABLE found ERROR_VARIABLE errors RESULT_VARIABLE status
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT status EQUAL 0 OR NOT found MATCHES "^shlibs:Depends=")
    message(FATAL_ERROR "dpkg-shlibdeps for ovr failed (${status}): ${errors}")
  endif()
  string(REGEX REPLACE "^shlibs:Depends=" "" found "${found}")
  set(CPACK_DEBIAN_OVR_PACKAGE_DEPENDS "@OVR_DEBIAN_OPENED_DEPENDS@, ${found}")
endif()
]])
# @VAR@ is filled in now, the targets' paths when the build system is generated.
string(CONFIGURE "${OVR_CPACK_PROJECT_CONFIG}" OVR_CPACK_PROJECT_CONFIG @ONLY)
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/CPackProjectConfig.cmake
  CONTENT "${OVR_CPACK_PROJECT_CONFIG}")
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/CPackProjectConfig.cmake)
include(CPack)

# cpp-httplib is compiled into ovr.exe from its header. Its listening sockets queue 5
# connections unless told otherwise, and Windows, unlike Linux, keeps the queue length of the
# first listen() (platform/socket_win32.cc cannot raise it afterwards): a burst of connections
# to the login's callback server would have all but the first few refused.
target_compile_definitions(ovr_httplib INTERFACE CPPHTTPLIB_LISTEN_BACKLOG=SOMAXCONN)

# The Windows release archive: `cpack -G ZIP` in build-win gives
# ovr-<version>-windows-x86_64.zip with ovr.exe, README.md, ovr's LICENSE and the licence
# notices of what is linked into ovr.exe (Debian's copyright files of each library's source or
# package).
set(OVR_WINDOWS_SOURCES "" CACHE PATH
  "The unpacked Debian sources scripts/build-windows compiled (for their licence notices)")

install(TARGETS ovr RUNTIME DESTINATION . COMPONENT ovr)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/LICENSE DESTINATION .
  COMPONENT ovr)
set(OVR_LICENSES)
foreach(library simdjson utf8proc libzip curl cpp-httplib)
  if(OVR_WINDOWS_SOURCES AND EXISTS ${OVR_WINDOWS_SOURCES}/${library}/debian/copyright)
    list(APPEND OVR_LICENSES ${library} ${OVR_WINDOWS_SOURCES}/${library}/debian/copyright)
  endif()
endforeach()
foreach(package libcli11-dev libz-mingw-w64-dev mingw-w64-x86-64-dev gcc-mingw-w64-base)
  if(EXISTS /usr/share/doc/${package}/copyright)
    list(APPEND OVR_LICENSES ${package} /usr/share/doc/${package}/copyright)
  endif()
endforeach()
while(OVR_LICENSES)
  list(POP_FRONT OVR_LICENSES name file)
  install(FILES ${file} RENAME ${name}.txt DESTINATION licenses COMPONENT ovr)
endwhile()

set(CPACK_PACKAGE_NAME ovr)
set(CPACK_PACKAGE_VERSION ${OVR_VERSION})
set(CPACK_PACKAGE_FILE_NAME ovr-${OVR_VERSION}-windows-x86_64)
set(CPACK_GENERATOR ZIP)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL ovr)
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
include(CPack)

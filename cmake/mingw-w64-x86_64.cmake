# Cross build of ovr.exe with Debian's mingw-w64 (x86_64, posix threads). The libraries that
# Debian builds only for Linux are compiled by scripts/build-windows into a prefix outside the
# tree (OVR_WINDOWS_PREFIX); zlib comes from Debian's mingw package. Tests and the program run
# under wine through CMAKE_CROSSCOMPILING_EMULATOR (scripts/test-windows sets up its prefix).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(OVR_WINDOWS_PREFIX "" CACHE PATH "Where scripts/build-windows installed the libraries built for Windows")
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${OVR_WINDOWS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# zlib from Debian's mingw package as a static library, not its DLL.
set(ZLIB_USE_STATIC_LIBS ON)

# One ovr.exe with no DLL beside it: the C and C++ runtimes and winpthreads linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

find_program(OVR_WINE wine)
if(OVR_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${OVR_WINE})
endif()

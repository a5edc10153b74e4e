# Cross-builds the Windows program with Debian's mingw-w64 (GCC 12, POSIX threads):
#   cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/windows/toolchain.cmake
# The libraries come from cmake/windows/dependencies.cmake, never from the build machine's
# own library folders.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(OVENNA_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${OVENNA_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${OVENNA_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${OVENNA_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${OVENNA_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Tests run under Wine; scripts/test-windows.sh prepares its prefix.
find_program(OVENNA_WINE wine)
if(OVENNA_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${OVENNA_WINE})
endif()

# Cross-compiling for 64-bit Windows with Debian's mingw-w64, the posix
# threads variant (the win32 variant of GCC 12 has no std::thread). The
# runtime is linked statically, so the programs run under Wine or on
# Windows without the compiler's DLLs beside them.
#
#   cmake -S . -B build/wine/cross -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake \
#         -DCORVATCH_BUILD_UI=OFF -DCORVATCH_BUILD_BENCH=OFF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${_mingw}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Test programs (and GoogleTest's listing of their cases) run under Wine.
find_program(CORVATCH_WINE wine)
if(CORVATCH_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CORVATCH_WINE})
endif()

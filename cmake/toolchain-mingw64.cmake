# Cross-compiling for 64-bit Windows with Debian's mingw-w64, the posix
# threads variant (the win32 variant of GCC 12 has no std::thread).
#
# Without Qt the runtime is linked statically, so the programs run under
# Wine or on Windows without the compiler's DLLs beside them:
#
#   cmake -S . -B build/wine/cross -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake \
#         -DCORVATCH_BUILD_UI=OFF -DCORVATCH_BUILD_BENCH=OFF
#
# With CORVATCH_QT_PREFIX, the Qt for Windows that tools/build-qt-windows.sh
# makes, the window is built too, and the programs share the compiler's
# runtime DLLs with Qt's (one C++ runtime in the process). The host's Qt
# tools (moc, rcc, uic) of the same version do the host's part.
#
#   cmake --preset windows -B build/wine/qt -DCORVATCH_BUILD_UI=ON \
#         -DCORVATCH_QT_PREFIX=$HOME/.cache/corvatch/qt6-windows-6.4.2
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

# try_compile runs this file again: it needs the prefix there too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CORVATCH_QT_PREFIX)
if(CORVATCH_QT_PREFIX)
  list(APPEND CMAKE_FIND_ROOT_PATH "${CORVATCH_QT_PREFIX}")
  list(APPEND CMAKE_PREFIX_PATH "${CORVATCH_QT_PREFIX}")
  set(QT_HOST_PATH /usr CACHE PATH "The host's Qt, for its tools")
  set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake CACHE PATH "The host Qt's CMake packages")
else()
  set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
endif()

# Test programs (and GoogleTest's listing of their cases) run under Wine.
find_program(CORVATCH_WINE wine)
if(CORVATCH_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CORVATCH_WINE})
endif()

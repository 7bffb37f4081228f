# Cross-compiles for 64-bit Windows with Debian's mingw-w64 compiler (posix threads, so that
# std::thread and std::mutex work). Libraries come from the mingw-w64 sysroot and from the
# directory that `scripts/deps windows` made (QUORVANE_DEPS_DIR); programs built here run
# under wine64 when CMake runs them (test discovery, the emulator of add_test).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(quorvane_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${quorvane_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${quorvane_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${quorvane_mingw}-windres)

list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUORVANE_DEPS_DIR)
set(CMAKE_FIND_ROOT_PATH /usr/${quorvane_mingw} ${QUORVANE_DEPS_DIR})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One self-contained .exe: the C and C++ runtimes and winpthreads linked in, so it needs no DLL
# beyond those Windows ships.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Debian installs the wine64 loader in wine's library folder, not on PATH.
find_program(QUORVANE_WINE64 NAMES wine64 PATHS /usr/lib/wine /usr/lib/x86_64-linux-gnu/wine
  NO_CMAKE_FIND_ROOT_PATH)
if(QUORVANE_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QUORVANE_WINE64})
endif()

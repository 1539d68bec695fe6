# Cross-compiles for 64-bit Windows with Debian's mingw-w64 toolchain (posix threads, so
# std::jthread and std::stop_token work) into static programs that need no DLLs beside them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CORVANE_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${CORVANE_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${CORVANE_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${CORVANE_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${CORVANE_MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${CORVANE_MINGW_TRIPLE}-ranlib CACHE FILEPATH "")

# Libraries and headers come from the mingw sysroot and from the cross-built dependencies
# (CORVANE_WINDOWS_DEPS, made by scripts/windows-deps); programs still run from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${CORVANE_MINGW_TRIPLE})
if(DEFINED ENV{CORVANE_WINDOWS_DEPS} AND NOT CORVANE_WINDOWS_DEPS)
  set(CORVANE_WINDOWS_DEPS $ENV{CORVANE_WINDOWS_DEPS})
endif()
if(CORVANE_WINDOWS_DEPS)
  list(PREPEND CMAKE_FIND_ROOT_PATH ${CORVANE_WINDOWS_DEPS})
  list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CORVANE_WINDOWS_DEPS)
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

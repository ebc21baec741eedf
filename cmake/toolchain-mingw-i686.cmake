# Cross build for 32-bit Windows with Debian's MinGW-w64 (i686-w64-mingw32),
# the POSIX-threads variant: the simulators use std::thread and std::mutex.
#
# The C and C++ runtimes and winpthread are linked statically, so the DLLs and
# programs import nothing but the system libraries (and the driver its two
# host libraries).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(ZQV_MINGW_PREFIX i686-w64-mingw32)
set(CMAKE_C_COMPILER ${ZQV_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZQV_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${ZQV_MINGW_PREFIX}-windres)
set(CMAKE_OBJDUMP ${ZQV_MINGW_PREFIX}-objdump CACHE FILEPATH "objdump for PE files")

set(CMAKE_FIND_ROOT_PATH /usr/${ZQV_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(ZQV_MINGW_STATIC_RUNTIME "-static -static-libgcc -static-libstdc++")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${ZQV_MINGW_STATIC_RUNTIME}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${ZQV_MINGW_STATIC_RUNTIME}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${ZQV_MINGW_STATIC_RUNTIME}")
# Release binaries ship without symbols.
set(CMAKE_SHARED_LINKER_FLAGS_RELEASE_INIT "-s")
set(CMAKE_EXE_LINKER_FLAGS_RELEASE_INIT "-s")

# Toolchain for 64-bit Windows: Debian's mingw-w64 GCC in its posix-threads variant (the win32
# variant has no std::thread), everything linked statically, tests run through wine.
#
# The libraries Debian ships only for Linux come from the prefix that scripts/build-mingw-deps.sh
# fills (MORVIK_MINGW_PREFIX, by default the cache's "current" link); the header-only ones come
# from the host (cmake/MingwDeps.cmake).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MORVIK_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MORVIK_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MORVIK_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${MORVIK_MINGW_TRIPLE}-windres)

if(NOT MORVIK_MINGW_PREFIX)
  if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
    set(_cache "$ENV{XDG_CACHE_HOME}")
  else()
    set(_cache "$ENV{HOME}/.cache")
  endif()
  set(MORVIK_MINGW_PREFIX "${_cache}/morvik-mingw/current")
endif()
set(MORVIK_MINGW_PREFIX "${MORVIK_MINGW_PREFIX}" CACHE PATH "Prefix of the cross-built libraries")
if(NOT EXISTS "${MORVIK_MINGW_PREFIX}/.complete")
  message(FATAL_ERROR "No cross-built libraries at ${MORVIK_MINGW_PREFIX}: "
                      "run scripts/build-mingw-deps.sh first")
endif()

set(CMAKE_FIND_ROOT_PATH "${MORVIK_MINGW_PREFIX}" /usr/${MORVIK_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config answers from the prefix only, never with the host's Linux libraries.
set(ENV{PKG_CONFIG_LIBDIR} "${MORVIK_MINGW_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
unset(ENV{PKG_CONFIG_SYSROOT_DIR})

# One self-contained .exe: no libstdc++, libgcc or winpthread DLL beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Test programs run through wine (scripts/wine-run.sh strips the \r of their output).
get_filename_component(_morvik_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR "${_morvik_root}/scripts/wine-run.sh")

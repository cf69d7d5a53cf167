# Cross-compiling for Windows x86-64 with mingw-w64 (POSIX threads, for std::thread).
# The libraries come from the prefix that scripts/build-windows builds; by default
# the one it last built or found in the cache.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TALMORO_MINGW_HOST x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TALMORO_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TALMORO_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${TALMORO_MINGW_HOST}-windres)

if(NOT TALMORO_WIN_DEPS)
  if(DEFINED ENV{TALMORO_WIN_DEPS})
    set(TALMORO_WIN_DEPS "$ENV{TALMORO_WIN_DEPS}")
  elseif(DEFINED ENV{XDG_CACHE_HOME})
    set(TALMORO_WIN_DEPS "$ENV{XDG_CACHE_HOME}/talmoro/win-deps")
  else()
    set(TALMORO_WIN_DEPS "$ENV{HOME}/.cache/talmoro/win-deps")
  endif()
endif()
# The try_compile projects of the configure step see the same prefix.
set(TALMORO_WIN_DEPS "${TALMORO_WIN_DEPS}" CACHE PATH "Prefix of the Windows dependencies")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TALMORO_WIN_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${TALMORO_MINGW_HOST} ${TALMORO_WIN_DEPS})
set(CMAKE_PREFIX_PATH ${TALMORO_WIN_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads only the prefix's own .pc files, never the host's.
set(ENV{PKG_CONFIG_LIBDIR} "${TALMORO_WIN_DEPS}/lib/pkgconfig:${TALMORO_WIN_DEPS}/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Test programs (and the test discovery) run under Wine, through a wrapper that gives
# the build tree a Wine prefix of its own and finds the dependency DLLs.
set(CMAKE_CROSSCOMPILING_EMULATOR
  ${CMAKE_CURRENT_LIST_DIR}/wine-run ${CMAKE_BINARY_DIR}/wine ${TALMORO_WIN_DEPS}/bin)

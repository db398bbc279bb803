# Cross build for 64-bit Windows with Debian's mingw-w64 compilers (the posix
# thread model, so std::thread and std::mutex work), tested under wine.
#
# KELMORIA_WINDOWS_DEPS (cache variable or environment) names the prefix that
# scripts/windows/build-deps.sh installed the dependency chain into.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(kelmoria_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER /usr/bin/${kelmoria_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER /usr/bin/${kelmoria_mingw}-g++-posix)
set(CMAKE_RC_COMPILER /usr/bin/${kelmoria_mingw}-windres)
# The gcc- wrappers load the LTO plugin, so archives of LTO objects link.
set(CMAKE_AR /usr/bin/${kelmoria_mingw}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB /usr/bin/${kelmoria_mingw}-gcc-ranlib-posix CACHE FILEPATH "")

if(NOT KELMORIA_WINDOWS_DEPS AND DEFINED ENV{KELMORIA_WINDOWS_DEPS})
  set(KELMORIA_WINDOWS_DEPS "$ENV{KELMORIA_WINDOWS_DEPS}")
endif()
# try_compile projects read this file again; hand them the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KELMORIA_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${kelmoria_mingw})
if(KELMORIA_WINDOWS_DEPS)
  list(APPEND CMAKE_FIND_ROOT_PATH "${KELMORIA_WINDOWS_DEPS}")
  list(APPEND CMAKE_PREFIX_PATH "${KELMORIA_WINDOWS_DEPS}")
  # pkg-config files of the chain only, never the host's.
  set(ENV{PKG_CONFIG_LIBDIR} "${KELMORIA_WINDOWS_DEPS}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Windows 10 APIs; one self-contained .exe that needs only system DLLs.
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# ctest and gtest_discover_tests run the programs through wine.
if(EXISTS /usr/lib/wine/wine64)
  set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)
else()
  set(CMAKE_CROSSCOMPILING_EMULATOR wine)
endif()

# Cross build for 64-bit Windows with the mingw-w64 posix-thread compilers.
# Qt and the other libraries come from the cache folder that
# tools/build-windows-deps fills (or from NUV_WINDOWS_DEPS_PREFIX); Qt's host
# tools (moc, rcc, uic) and their CMake packages are Debian's. Test programs
# run under wine through the emulator wrapper.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# The folder of the environment variable NUV_WINDOWS_DEPS_PREFIX when it is
# set; otherwise the cache folder of the script's current recipe, asked anew
# at every configure, so a changed recipe never leaves the build on a folder
# the script has removed.
if(DEFINED ENV{NUV_WINDOWS_DEPS_PREFIX})
  set(nuv_deps_prefix $ENV{NUV_WINDOWS_DEPS_PREFIX})
else()
  execute_process(
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/../tools/build-windows-deps --print-prefix
    OUTPUT_VARIABLE nuv_deps_prefix OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
endif()
# Packages found in another folder before are looked up again.
if(DEFINED CACHE{NUV_WINDOWS_DEPS_PREFIX} AND NOT "$CACHE{NUV_WINDOWS_DEPS_PREFIX}" STREQUAL nuv_deps_prefix)
  get_cmake_property(nuv_cache_names CACHE_VARIABLES)
  foreach(name IN LISTS nuv_cache_names)
    string(FIND "$CACHE{${name}}" "$CACHE{NUV_WINDOWS_DEPS_PREFIX}/" at)
    if(name MATCHES "_DIR$" AND at EQUAL 0)
      unset(${name} CACHE)
    endif()
  endforeach()
endif()
set(NUV_WINDOWS_DEPS_PREFIX ${nuv_deps_prefix} CACHE PATH "Windows libraries (tools/build-windows-deps)" FORCE)
if(NOT EXISTS ${NUV_WINDOWS_DEPS_PREFIX}/.complete)
  message(FATAL_ERROR "The Windows libraries are not built in ${NUV_WINDOWS_DEPS_PREFIX}: "
                      "run tools/build-windows-deps first")
endif()

list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES NUV_WINDOWS_DEPS_PREFIX)

set(CMAKE_FIND_ROOT_PATH ${NUV_WINDOWS_DEPS_PREFIX} /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(QT_HOST_PATH /usr)
set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake)

# Programs link the mingw runtime DLLs (libstdc++, libgcc, winpthread) like
# Qt's own DLLs do; the self-contained deliverables link it statically
# (nuv_static_runtime).
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run)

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

# A folder given by the environment variable (or -D) is kept in the cache;
# otherwise the script names the cache folder of its current recipe.
if(DEFINED ENV{NUV_WINDOWS_DEPS_PREFIX})
  set(NUV_WINDOWS_DEPS_PREFIX $ENV{NUV_WINDOWS_DEPS_PREFIX} CACHE PATH "Windows libraries" FORCE)
endif()
if(NOT NUV_WINDOWS_DEPS_PREFIX)
  execute_process(
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/../tools/build-windows-deps --print-prefix
    OUTPUT_VARIABLE NUV_WINDOWS_DEPS_PREFIX OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
endif()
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

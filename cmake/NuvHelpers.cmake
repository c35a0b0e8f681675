# Shared build helpers: warning flags, third-party packages and test registration.

# Strict warnings on our own code only.
function(nuv_warnings target)
  if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  endif()
endfunction()

# Finds the packages of the stack: Debian's packages on Linux, the cache
# folder of tools/build-windows-deps in the Windows cross build. GoogleTest
# for Windows is built from the sources Debian ships in /usr/src/googletest.
macro(nuv_setup_third_party)
  find_package(nlohmann_json 3.11 REQUIRED)
  add_library(nuv_json INTERFACE)
  target_link_libraries(nuv_json INTERFACE nlohmann_json::nlohmann_json)
  find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Widgets Network Test)
  find_package(QCoro6 REQUIRED COMPONENTS Core Network)
  find_package(Qt6Keychain REQUIRED)
  find_package(pugixml REQUIRED)
  if(CMAKE_CROSSCOMPILING)
    # The static libzip of the Windows build links ZLIB::ZLIB, which its
    # package file does not look for itself.
    find_package(ZLIB REQUIRED)
  endif()
  find_package(libzip REQUIRED)
  find_package(md4c REQUIRED)
  if(NUV_BUILD_TESTS)
    if(CMAKE_CROSSCOMPILING)
      set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
      set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
      add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
      foreach(lib gtest gtest_main gmock gmock_main)
        if(NOT TARGET GTest::${lib})
          add_library(GTest::${lib} ALIAS ${lib})
        endif()
      endforeach()
    else()
      find_package(GTest REQUIRED)
    endif()
    include(GoogleTest)
  endif()
  if(NUV_BUILD_BENCHMARKS)
    find_package(benchmark QUIET)
  endif()
  qcoro_enable_coroutines()
endmacro()

# Links the C and C++ runtimes into a self-contained Windows deliverable
# (vaq_sysinfo.dll, system_check.exe), which then needs no mingw DLL.
function(nuv_static_runtime target)
  if(MINGW)
    target_link_options(${target} PRIVATE -static)
  endif()
endfunction()

# nuv_add_gtest(<name> SOURCES ... [LIBS ...] [ENV VAR=value ...] [LABELS ...] [RESOURCE_LOCK lock] [WHOLE])
# Builds one GoogleTest program. On Linux each test case becomes a CTest test;
# in the cross build (run under wine) the program is one CTest test, which
# keeps wine start-ups few. WHOLE registers the program as one test on Linux too.
# Qt programs use the offscreen platform. Tests that hold the same
# RESOURCE_LOCK never run at the same time.
function(nuv_add_gtest name)
  cmake_parse_arguments(ARG "WHOLE" "RESOURCE_LOCK" "SOURCES;LIBS;ENV;LABELS" ${ARGN})
  set(lock "")
  if(ARG_RESOURCE_LOCK)
    set(lock "RESOURCE_LOCK ${ARG_RESOURCE_LOCK}")
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  nuv_warnings(${name})
  if(CMAKE_CROSSCOMPILING OR ARG_WHOLE)
    add_test(NAME ${name} COMMAND ${name})
    set(env "QT_QPA_PLATFORM=offscreen" ${NUV_WINDOWS_TEST_ENV} ${ARG_ENV})
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${env}" LABELS "${ARG_LABELS}")
    if(ARG_RESOURCE_LOCK)
      set_tests_properties(${name} PROPERTIES RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
    endif()
  else()
    # Properties whose values are lists (the environment, labels) do not
    # survive gtest_discover_tests' own PROPERTIES, so they are set by an
    # include file that CTest reads after the discovered tests exist.
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST TEST_LIST ${name}_TESTS)
    set(env "QT_QPA_PLATFORM=offscreen" ${ARG_ENV})
    set(props_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake)
    file(GENERATE OUTPUT ${props_file} CONTENT
"if(${name}_TESTS)
  set_tests_properties(\${${name}_TESTS} PROPERTIES ENVIRONMENT \"${env}\" LABELS \"${ARG_LABELS}\" ${lock})
endif()
")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${props_file})
  endif()
endfunction()

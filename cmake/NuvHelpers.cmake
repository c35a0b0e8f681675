# Shared build helpers: warning flags, third-party packages and test registration.

# Strict warnings on our own code only.
function(nuv_warnings target)
  if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  endif()
endfunction()

# Finds the packages of the stack. The cross build finds only what it can use:
# nlohmann-json (header-only, taken from the host) and GoogleTest built from
# the sources Debian ships in /usr/src/googletest.
macro(nuv_setup_third_party)
  if(NUV_QT_FREE_ONLY)
    # Expose only the nlohmann headers, never the whole host /usr/include.
    set(NUV_HOST_JSON_DIR ${CMAKE_BINARY_DIR}/host-include)
    file(MAKE_DIRECTORY ${NUV_HOST_JSON_DIR})
    if(NOT EXISTS ${NUV_HOST_JSON_DIR}/nlohmann)
      file(CREATE_LINK /usr/include/nlohmann ${NUV_HOST_JSON_DIR}/nlohmann SYMBOLIC)
    endif()
    add_library(nuv_json INTERFACE)
    target_include_directories(nuv_json SYSTEM INTERFACE ${NUV_HOST_JSON_DIR})
    if(NUV_BUILD_TESTS)
      set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
      set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
      set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
      add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
      foreach(lib gtest gtest_main gmock gmock_main)
        if(NOT TARGET GTest::${lib})
          add_library(GTest::${lib} ALIAS ${lib})
        endif()
      endforeach()
    endif()
  else()
    find_package(nlohmann_json 3.11 REQUIRED)
    add_library(nuv_json INTERFACE)
    target_link_libraries(nuv_json INTERFACE nlohmann_json::nlohmann_json)
    find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Widgets Network Test)
    find_package(QCoro6 REQUIRED COMPONENTS Core Network)
    find_package(Qt6Keychain REQUIRED)
    find_package(pugixml REQUIRED)
    find_package(libzip REQUIRED)
    find_package(md4c REQUIRED)
    if(NUV_BUILD_TESTS)
      find_package(GTest REQUIRED)
      include(GoogleTest)
    endif()
    if(NUV_BUILD_BENCHMARKS)
      find_package(benchmark QUIET)
    endif()
    qcoro_enable_coroutines()
  endif()
endmacro()

# nuv_add_gtest(<name> SOURCES ... [LIBS ...] [ENV VAR=value ...] [LABELS ...] [WHOLE])
# Builds one GoogleTest program. On Linux each test case becomes a CTest test;
# in the cross build (run under wine) the program is one CTest test, which
# keeps wine start-ups few. WHOLE registers the program as one test on Linux too.
function(nuv_add_gtest name)
  cmake_parse_arguments(ARG "WHOLE" "" "SOURCES;LIBS;ENV;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  nuv_warnings(${name})
  if(NUV_QT_FREE_ONLY OR ARG_WHOLE)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${ARG_ENV}" LABELS "${ARG_LABELS}")
  else()
    gtest_discover_tests(${name}
      DISCOVERY_MODE PRE_TEST
      PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen;${ARG_ENV}" LABELS "${ARG_LABELS}")
  endif()
endfunction()

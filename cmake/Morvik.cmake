# The standard and third-party headers that most files include, compiled once per library (and
# once for all the tests) where MORVIK_PCH is on. The standard headers of the threads' hand-overs
# and containers are among them: every test parsed them again otherwise.
option(MORVIK_PCH "Precompile the common standard and third-party headers" ON)
set(MORVIK_COMMON_HEADERS
    <fmt/format.h> <nlohmann/json.hpp> <spdlog/spdlog.h> <algorithm> <atomic> <chrono>
    <condition_variable> <deque> <expected> <filesystem> <functional> <future> <list> <map>
    <memory> <mutex> <optional> <set> <sstream> <string> <string_view> <thread> <unordered_map>
    <variant> <vector>)
# The tests' compiled header has the HTTP library of the loopback fakes (with the TLS, compression,
# <regex> and <random> headers it brings) and SQLite's header too: most tests reach them through
# the fakes and the store, each parsing some 80,000 lines of them before its own code. On Linux
# only: on Windows the HTTP library's header brings <windows.h> and its macros to every test.
set(MORVIK_TEST_HEADERS <gtest/gtest.h> <gmock/gmock.h> ${MORVIK_COMMON_HEADERS})
if(NOT WIN32)
  list(APPEND MORVIK_TEST_HEADERS <httplib.h> <sqlite3.h> <random> <regex>)
endif()
# g++ 12 reports the optimizer's bounds warnings from inside the standard and Windows headers
# (std::string's and wmemcpy's copies, after inlining) once those headers come precompiled, where it
# keeps quiet about them otherwise: known false reports of that compiler. They stay warnings, printed
# in the build's log, instead of errors, in the targets that use a compiled header.
set(MORVIK_PCH_WARNINGS)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(MORVIK_PCH_WARNINGS -Wno-error=array-bounds -Wno-error=stringop-overflow
                          -Wno-error=stringop-overread -Wno-error=restrict)
endif()

# The test run's builds compile each library from a few combined sources (CMake's unity build, eight
# files a piece): the headers and the inline code they share are compiled once a batch instead of
# once a file, which halves a library's compile time. An edit then recompiles its whole batch, so
# the presets for people leave it off. File-local names (anonymous namespaces, statics) must
# therefore differ between the files of one library.
option(MORVIK_UNITY "Compile each library from combined sources" OFF)
# Extra options for the test programs' own files, after the build type's (the test run builds them
# with -O1: the libraries under test keep the build's optimization, the tests' own code is compiled
# faster). The tests' compiled header gets them too, so that it stays valid for them.
set(MORVIK_TEST_CXX_FLAGS "" CACHE STRING "Extra compile options of the test programs' own files")
separate_arguments(MORVIK_TEST_OPTIONS NATIVE_COMMAND "${MORVIK_TEST_CXX_FLAGS}")

# morvik_library(NAME DIRS <dir...> DEPS <targets...>)
#   One static library from every .cpp in DIRS that is not a test (*_test.cpp).
function(morvik_library name)
  cmake_parse_arguments(ARG "" "" "DIRS;DEPS" ${ARGN})
  set(_srcs "")
  foreach(_d ${ARG_DIRS})
    file(GLOB _found CONFIGURE_DEPENDS "${_d}/*.cpp")
    list(APPEND _srcs ${_found})
  endforeach()
  list(FILTER _srcs EXCLUDE REGEX "_test\\.cpp$")
  # System code is chosen here and only here, by the file's suffix, in whatever folder it sits:
  # foo_linux.cpp (or foo_posix.cpp, for code any POSIX system runs) on Linux, foo_windows.cpp on
  # Windows.
  if(WIN32)
    list(FILTER _srcs EXCLUDE REGEX "_(posix|linux)\\.cpp$")
  else()
    list(FILTER _srcs EXCLUDE REGEX "_windows\\.cpp$")
  endif()
  if(_srcs)
    add_library(${name} STATIC ${_srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    # A library of many files gets the common headers compiled once (every library stands on
    # morvik_base, which brings fmt, spdlog and nlohmann-json); parsing them is some 40 % of
    # compiling one of its files.
    list(LENGTH _srcs _count)
    if(MORVIK_PCH AND _count GREATER_EQUAL 6)
      target_precompile_headers(${name} PRIVATE ${MORVIK_COMMON_HEADERS})
      target_compile_options(${name} PRIVATE ${MORVIK_PCH_WARNINGS})
    endif()
    if(MORVIK_UNITY)
      set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
      # Windows' socket header must come before <windows.h>, which an earlier file of the batch may
      # have included: the files that include it are compiled on their own.
      if(WIN32)
        foreach(_s ${_srcs})
          file(STRINGS ${_s} _sockets REGEX "#include <winsock2.h>")
          if(_sockets)
            set_source_files_properties(${_s} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
          endif()
        endforeach()
      endif()
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# morvik_tests(DIR <dir> DEPS <targets...>)
#   One test executable per *_test.cpp in DIR. Files named *_integration_test.cpp get the CTest
#   label "integration", *_e2e_test.cpp "e2e", the rest "unit".
#   Tests that need one platform carry its suffix before the kind, as platform sources do
#   (foo_posix_test.cpp, foo_linux_integration_test.cpp, foo_windows_test.cpp) and are built only
#   there. Cross-compiled, each executable is one CTest test run through the emulator (wine): one
#   process per test case would cost a wine start each. The tests left out of a Windows build are
#   listed in posix-only-tests.txt in the build folder.
function(morvik_tests)
  cmake_parse_arguments(ARG "" "DIR" "DEPS" ${ARGN})
  if(NOT BUILD_TESTING)
    return()
  endif()
  file(GLOB _tests CONFIGURE_DEPENDS "${ARG_DIR}/*_test.cpp")
  if(WIN32)
    set(_skipped ${_tests})
    list(FILTER _skipped INCLUDE REGEX "_(posix|linux)(_integration|_e2e)?_test\\.cpp$")
    list(FILTER _tests EXCLUDE REGEX "_(posix|linux)(_integration|_e2e)?_test\\.cpp$")
    foreach(_t ${_skipped})
      file(RELATIVE_PATH _rel_t ${PROJECT_SOURCE_DIR} ${_t})
      set_property(GLOBAL APPEND PROPERTY MORVIK_POSIX_ONLY_TESTS ${_rel_t})
    endforeach()
    _morvik_write_skipped_tests()
  else()
    list(FILTER _tests EXCLUDE REGEX "_windows(_integration|_e2e)?_test\\.cpp$")
  endif()
  if(NOT MORVIK_E2E_TESTS)
    list(FILTER _tests EXCLUDE REGEX "_e2e_test\\.cpp$")
  endif()
  _morvik_test_headers()
  foreach(_t ${_tests})
    get_filename_component(_name ${_t} NAME_WE)
    file(RELATIVE_PATH _rel ${PROJECT_SOURCE_DIR} ${ARG_DIR})
    string(REPLACE "/" "_" _prefix "${_rel}")
    set(_exe "${_prefix}_${_name}")
    add_executable(${_exe} ${_t})
    target_link_libraries(${_exe} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_options(${_exe} PRIVATE ${MORVIK_TEST_OPTIONS})
    if(TARGET morvik_test_headers)
      target_link_libraries(${_exe} PRIVATE morvik_test_headers)
      target_precompile_headers(${_exe} REUSE_FROM morvik_test_headers)
    endif()
    if(_name MATCHES "_integration_test$")
      set(_label integration)
    elseif(_name MATCHES "_e2e_test$")
      set(_label e2e)
    else()
      set(_label unit)
    endif()
    if(CMAKE_CROSSCOMPILING)
      add_test(NAME ${_exe} COMMAND ${_exe} WORKING_DIRECTORY ${PROJECT_BINARY_DIR})
      set_tests_properties(${_exe} PROPERTIES LABELS ${_label} TIMEOUT 300)
    else()
      gtest_discover_tests(${_exe} TEST_PREFIX "${_exe}." PROPERTIES LABELS ${_label}
                           DISCOVERY_TIMEOUT 60 WORKING_DIRECTORY ${PROJECT_BINARY_DIR})
    endif()
  endforeach()
endfunction()

# The third-party headers that nearly every test includes, compiled once per build and reused by
# every test program: each test is one file, so a header compiled per program would save nothing.
# A compiled header is used only where the test's compile options match its own, so every test
# gets the same options from this target (those of the libraries below, the HTTP library's
# included); -Winvalid-pch says so when one does not match.
function(_morvik_test_headers)
  if(TARGET morvik_test_headers OR NOT MORVIK_PCH)
    return()
  endif()
  set(_src ${PROJECT_BINARY_DIR}/morvik_test_headers.cpp)
  if(NOT EXISTS ${_src})
    file(WRITE ${_src} "// The compiled header of the tests is made with this empty file.\n")
  endif()
  add_library(morvik_test_headers STATIC ${_src})
  target_link_libraries(morvik_test_headers PUBLIC GTest::gtest GTest::gmock Threads::Threads
                        nlohmann_json::nlohmann_json fmt::fmt spdlog::spdlog PkgConfig::HTTPLIB)
  target_compile_options(morvik_test_headers PUBLIC -Winvalid-pch ${MORVIK_PCH_WARNINGS})
  target_compile_options(morvik_test_headers PRIVATE ${MORVIK_TEST_OPTIONS})
  if(NOT WIN32)
    # GLib's flags bring -pthread to some tests; it defines a macro, so all have it.
    target_compile_options(morvik_test_headers PUBLIC -pthread)
  endif()
  target_precompile_headers(morvik_test_headers PRIVATE ${MORVIK_TEST_HEADERS})
endfunction()

# morvik_tests_not_on_windows(DIR <dir>)
#   The tests of a folder that is built only for Linux (the GTK desktop): nothing on Linux, where
#   the folder calls morvik_tests itself; on Windows their names join posix-only-tests.txt.
function(morvik_tests_not_on_windows)
  cmake_parse_arguments(ARG "" "DIR" "" ${ARGN})
  if(NOT WIN32 OR NOT BUILD_TESTING)
    return()
  endif()
  file(GLOB _tests CONFIGURE_DEPENDS "${ARG_DIR}/*_test.cpp")
  foreach(_t ${_tests})
    file(RELATIVE_PATH _rel_t ${PROJECT_SOURCE_DIR} ${_t})
    set_property(GLOBAL APPEND PROPERTY MORVIK_POSIX_ONLY_TESTS ${_rel_t})
  endforeach()
  _morvik_write_skipped_tests()
endfunction()

function(_morvik_write_skipped_tests)
  get_property(_all_skipped GLOBAL PROPERTY MORVIK_POSIX_ONLY_TESTS)
  list(SORT _all_skipped)
  list(JOIN _all_skipped "\n" _skipped_text)
  file(WRITE ${PROJECT_BINARY_DIR}/posix-only-tests.txt "${_skipped_text}\n")
endfunction()

include(GoogleTest)

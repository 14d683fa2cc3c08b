# Flags shared by every target of the project: warnings, Qt's strictness macros, sanitizers.
add_library(orvi_options INTERFACE)
target_compile_options(orvi_options INTERFACE
  -Wall -Wextra -pedantic-errors -Wold-style-cast -Wnon-virtual-dtor -Wshadow)
if(ORVI_WARNINGS_AS_ERRORS)
  target_compile_options(orvi_options INTERFACE -Werror)
endif()
target_compile_definitions(orvi_options INTERFACE
  QT_NO_KEYWORDS QT_NO_CONTEXTLESS_CONNECT QT_NO_CAST_FROM_ASCII QT_NO_URL_CAST_FROM_STRING)

if(ORVI_SANITIZE)
  list(JOIN ORVI_SANITIZE "," _orvi_san)
  target_compile_options(orvi_options INTERFACE -fsanitize=${_orvi_san} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  target_link_options(orvi_options INTERFACE -fsanitize=${_orvi_san})
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND "undefined" IN_LIST ORVI_SANITIZE)
    # clang 14 cannot emit the -fsanitize=function checks for coroutines ("Cannot represent a
    # difference across sections" in src/protocol/fw_update_run.cpp).
    target_compile_options(orvi_options INTERFACE -fno-sanitize=function)
  endif()
endif()

# What the sanitizers of a test run need: their suppressions, and for ThreadSanitizer no death after
# a fork. QProcess starts its programs through a fork that shares the parent's memory until the
# exec (vfork's way), so ThreadSanitizer's mark of "a child of a threaded process" lands in the
# parent, which then dies at its next new thread (the shared record's sender, after a test has
# started PostgreSQL).
set(ORVI_SANITIZER_ENVIRONMENT
  "TSAN_OPTIONS=ignore_noninstrumented_modules=1 die_after_fork=0 suppressions=${PROJECT_SOURCE_DIR}/tests/tsan.supp"
  "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/lsan.supp")

# orvi_add_test(NAME SOURCES files... LIBS targets... [TIMEOUT s] [LABELS l...])
# One Qt Test executable registered with CTest; widgets run offscreen, and every
# test has a hard time-out so that a lost signal or an unanswered dialog fails fast.
function(orvi_add_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 60)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} Qt6::Test orvi_options)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES
    TIMEOUT ${ARG_TIMEOUT}
    LABELS "${ARG_LABELS}"
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;${ORVI_SANITIZER_ENVIRONMENT}")
  orvi_guard_home(${name})
endfunction()

# Starts each test with HOME and the XDG base folders in ORVI_GUARDED_HOME (tests/CMakeLists.txt),
# which the suite's last check requires to be empty, ahead of the test's own ENVIRONMENT: a test
# that forgets its private home writes there, not into the user's, and fails the check. Call it
# after a test's ENVIRONMENT is set.
function(orvi_guard_home)
  foreach(test IN LISTS ARGN)
    get_test_property(${test} ENVIRONMENT environment)
    if(NOT environment)
      set(environment "")
    endif()
    set_tests_properties(${test} PROPERTIES ENVIRONMENT
      "HOME=${ORVI_GUARDED_HOME};XDG_DATA_HOME=${ORVI_GUARDED_HOME}/.local/share;XDG_CONFIG_HOME=${ORVI_GUARDED_HOME}/.config;XDG_CACHE_HOME=${ORVI_GUARDED_HOME}/.cache;XDG_STATE_HOME=${ORVI_GUARDED_HOME}/.local/state;${environment}")
    set_property(TEST ${test} APPEND PROPERTY FIXTURES_REQUIRED home_guard)
  endforeach()
endfunction()

# Qt's and QCoro's headers are a large share of each file's compile time. With GCC they are parsed
# once per build into a precompiled header that every target of the project reuses: the targets
# share their flags (orvi_options) and differ only in defines that these headers do not read. GCC
# checks that a precompiled header fits (-Winvalid-pch, an error with ORVI_WARNINGS_AS_ERRORS), and
# a build without it (ORVI_PCH=OFF, as a packager's build) shows an include a file forgot.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(_orvi_pch_default ON)
else()
  set(_orvi_pch_default OFF)
endif()
option(ORVI_PCH "Parse Qt's and QCoro's headers once per build (GCC)" ${_orvi_pch_default})

# Gives every target in `directory` and below that takes orvi_options the shared precompiled header.
function(orvi_share_pch directory)
  get_property(targets DIRECTORY "${directory}" PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    get_target_property(libraries ${target} LINK_LIBRARIES)
    if(NOT target STREQUAL "orvi_pch" AND type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY)$"
       AND "orvi_options" IN_LIST libraries)
      target_precompile_headers(${target} REUSE_FROM orvi_pch)
    endif()
  endforeach()
  get_property(subdirectories DIRECTORY "${directory}" PROPERTY SUBDIRECTORIES)
  foreach(subdirectory IN LISTS subdirectories)
    orvi_share_pch("${subdirectory}")
  endforeach()
endfunction()

# The guard on the user's home for the whole suite (tests/CMakeLists.txt): every test starts with
# HOME in GUARDED_HOME.
#   cmake -DGUARDED_HOME=DIR -DSTEP=setup -P home_guard.cmake   before the first test: an empty folder
#   cmake -DGUARDED_HOME=DIR -DSTEP=check -P home_guard.cmake   after the last: it must still be empty
# A file there is one a test (or a program it ran) wrote into the home it was given, which would
# have been the user's own.
if(STEP STREQUAL "setup")
  file(REMOVE_RECURSE "${GUARDED_HOME}")
  file(MAKE_DIRECTORY "${GUARDED_HOME}")
  return()
endif()
if(NOT IS_DIRECTORY "${GUARDED_HOME}")
  message(FATAL_ERROR "the guarded HOME ${GUARDED_HOME} is gone: a test removed or moved it")
endif()
file(GLOB_RECURSE written LIST_DIRECTORIES true RELATIVE "${GUARDED_HOME}" "${GUARDED_HOME}/*")
if(written)
  list(JOIN written "\n  " shown)
  message(FATAL_ERROR "tests wrote into the HOME they were started with (${GUARDED_HOME}); a test "
                      "that runs a program or opens the record, the logs or the settings needs a "
                      "home of its own (tests/support/private_home.h):\n  ${shown}")
endif()
message(STATUS "nothing was written under the guarded HOME ${GUARDED_HOME}")

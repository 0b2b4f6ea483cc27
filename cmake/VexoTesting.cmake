# vexo_add_test(NAME name SOURCES ... [LIBS ...] [KIND unit|integration]
#               [CONCURRENCY] [TIMEOUT seconds] [PROPERTIES name value ...])
#
# Adds one GoogleTest executable and registers its cases with CTest.
#   KIND unit         (default) drives our code alone; runs in every tree.
#   KIND integration  starts a real outside program (Apache, php-cgi, a
#                     database server); runs in the normal tree only.
#   PROPERTIES        further CTest properties of every case (e.g.
#                     FIXTURES_REQUIRED for a server started by a setup test).
#   CONCURRENCY       the test exercises threads; a unit test marked so
#                     runs in the ThreadSanitizer tree too.
# Every registered test executable is a dependency of the target
# "vexo_tests", which the sanitizer trees build instead of "all".

enable_testing()
include(GoogleTest)

add_custom_target(vexo_tests)

function(vexo_add_test)
  cmake_parse_arguments(T "CONCURRENCY" "NAME;KIND;TIMEOUT" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  if(NOT T_KIND)
    set(T_KIND unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()

  if(VEXO_TEST_SET STREQUAL "none")
    return()
  endif()
  if(VEXO_TEST_SET STREQUAL "unit" AND NOT T_KIND STREQUAL "unit")
    return()
  endif()
  if(VEXO_TEST_SET STREQUAL "concurrency" AND NOT (T_CONCURRENCY AND T_KIND STREQUAL "unit"))
    return()
  endif()

  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  add_dependencies(vexo_tests ${T_NAME})

  gtest_discover_tests(${T_NAME}
    PROPERTIES LABELS ${T_KIND} TIMEOUT ${T_TIMEOUT} ${T_PROPERTIES}
    DISCOVERY_TIMEOUT 60)
endfunction()

# A test that stages a real Apache with the module (veApacheTestServer, in
# enabler/pkgs/testing): it needs the module built, and the server's library
# carries where the sources, the build tree and the staging script are.
# Further arguments: more targets the test needs built.
function(vexo_use_apache_test_server target)
  add_dependencies(${target} mod_vexo_enabler ${ARGN})
  target_link_libraries(${target} PRIVATE vexo_apache_test_server)
endfunction()

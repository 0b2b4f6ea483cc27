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

# vexo_add_fuzzer(NAME test TARGET executable SOURCES ...
#                 [LIBS target ...] [INCLUDES dir ...] [PKG_CONFIG module ...]
#                 [RUNS n] [MAX_LEN bytes] [SEEDS dir] [DICT file])
#
# Adds one libFuzzer executable and its CTest entry "test" (label "fuzz"),
# in the normal tree only (VEXO_TEST_SET all, no sanitizer). libFuzzer comes
# with clang, so the executable is built by clang++ in a project of its own
# (fuzzer/CMakeLists.txt beside this file), under AddressSanitizer and
# UndefinedBehaviorSanitizer, from SOURCES (relative to the calling
# directory); LIBS are libraries of this tree, linked as built here, whose
# include directories the sources see; INCLUDES adds more; PKG_CONFIG names
# outside libraries to link. Qt 6 Core and threads are always linked.
# The test fuzzes for 30 s or RUNS inputs (default 10000000) of at most
# MAX_LEN bytes (default 4096); an input taking over 20 s or a process over
# 2 GiB fails it. Inputs that fail it are kept in <build dir>/fuzz/<test>/.
# SEEDS: a directory copied into the corpus, <build dir>/fuzz/<test>/corpus,
# which grows from run to run. DICT: a libFuzzer dictionary.
# Where clang++ is missing the test is skipped, and fails under CI (CI=true),
# which must have it.
function(vexo_add_fuzzer)
  cmake_parse_arguments(F "" "NAME;TARGET;RUNS;MAX_LEN;SEEDS;DICT" "SOURCES;LIBS;INCLUDES;PKG_CONFIG" ${ARGN})
  if(NOT F_NAME OR NOT F_TARGET OR NOT F_SOURCES)
    message(FATAL_ERROR "vexo_add_fuzzer: NAME, TARGET and SOURCES are required")
  endif()
  if(NOT VEXO_TEST_SET STREQUAL "all" OR VEXO_SANITIZE)
    return()
  endif()
  if(NOT F_RUNS)
    set(F_RUNS 10000000)
  endif()
  if(NOT F_MAX_LEN)
    set(F_MAX_LEN 4096)
  endif()

  find_program(VEXO_CLANGXX NAMES clang++ clang++-14)
  if(NOT VEXO_CLANGXX)
    add_test(NAME ${F_NAME}
      COMMAND sh -c "echo 'clang++ is missing: scripts/install-deps.sh test installs it'; [ \"$CI\" = true ] && exit 1; exit 77")
    set_tests_properties(${F_NAME} PROPERTIES LABELS fuzz SKIP_RETURN_CODE 77)
    return()
  endif()

  set(dir ${CMAKE_CURRENT_BINARY_DIR}/fuzz/${F_NAME})
  list(TRANSFORM F_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ REGEX "^[^/]")
  list(TRANSFORM F_INCLUDES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ REGEX "^[^/]")
  # The libraries' files and include directories are known at generation
  # time only; "|" separates list items on their way into the project.
  set(lib_files "")
  foreach(lib ${F_LIBS})
    list(APPEND lib_files "$<TARGET_FILE:${lib}>")
    list(APPEND F_INCLUDES "$<JOIN:$<TARGET_PROPERTY:${lib},INTERFACE_INCLUDE_DIRECTORIES>,|>")
  endforeach()
  list(JOIN F_SOURCES "|" sources)
  list(JOIN F_INCLUDES "|" includes)
  list(JOIN lib_files "|" libs)
  list(JOIN F_PKG_CONFIG "|" pkg_modules)

  include(ExternalProject)
  ExternalProject_Add(${F_TARGET}Build
    SOURCE_DIR ${PROJECT_SOURCE_DIR}/cmake/fuzzer
    BINARY_DIR ${dir}
    LIST_SEPARATOR |
    CMAKE_ARGS -DCMAKE_CXX_COMPILER=${VEXO_CLANGXX} -DCMAKE_BUILD_TYPE=RelWithDebInfo
               -DVEXO_FUZZER_TARGET=${F_TARGET}
               "-DVEXO_FUZZER_SOURCES=${sources}"
               "-DVEXO_FUZZER_INCLUDES=${includes}"
               "-DVEXO_FUZZER_LIBS=${libs}"
               "-DVEXO_FUZZER_PKG_CONFIG=${pkg_modules}"
    BUILD_ALWAYS ON
    INSTALL_COMMAND ""
    DEPENDS ${F_LIBS})
  add_dependencies(vexo_tests ${F_TARGET}Build)

  set(options -max_total_time=30 -runs=${F_RUNS} -max_len=${F_MAX_LEN}
              -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix=${dir}/)
  if(F_DICT)
    cmake_path(ABSOLUTE_PATH F_DICT BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND options -dict=${F_DICT})
  endif()
  if(F_SEEDS)
    cmake_path(ABSOLUTE_PATH F_SEEDS BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    file(COPY ${F_SEEDS}/ DESTINATION ${dir}/corpus)
    list(APPEND options ${dir}/corpus)
  endif()
  add_test(NAME ${F_NAME} COMMAND ${dir}/${F_TARGET} ${options} WORKING_DIRECTORY ${dir})
  set_tests_properties(${F_NAME} PROPERTIES LABELS fuzz TIMEOUT 300)
endfunction()

# vexo_add_phpt(NAME test [INI line ...] [DEPENDS target ...])
#
# Registers the calling directory's behaviour tests in PHP's own format,
# tests/phpt/*.phpt, as one CTest entry "test" (label "integration", normal
# tree only), run by PHP's test runner against the real command-line engine.
# They run on copies in <build dir>/phpt/tests, where the runner leaves its
# result files (.diff, .out, .log) of a failed test. The engine reads only
# the generated <build dir>/phpt/php.ini (neither the system's php.ini nor
# its scan directory), which loads the extension manager, logs to
# <build dir>/phpt/logs, takes the system INI files from <build dir>/phpt/scan
# (a copy of tests/scan, when there is one) and holds the INI lines given,
# which may use generator expressions. DEPENDS: further targets the tests
# load. A failed or a skipped test fails the entry.
# The runner is run-tests.php in the "build" folder of the engine's extension
# folder (php-config --extension-dir), run by php-config's --php-binary.
function(vexo_add_phpt)
  cmake_parse_arguments(P "" "NAME" "INI;DEPENDS" ${ARGN})
  if(NOT P_NAME)
    message(FATAL_ERROR "vexo_add_phpt: NAME is required")
  endif()
  if(NOT VEXO_TEST_SET STREQUAL "all")
    return()
  endif()

  vexo_php_test_runner(runner php)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/phpt)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/phpt/*.phpt)
  if(NOT sources)
    message(FATAL_ERROR "vexo_add_phpt(${P_NAME}): no test in ${CMAKE_CURRENT_SOURCE_DIR}/tests/phpt/*.phpt")
  endif()
  # Copied afresh at each configure step, so a test deleted from the sources
  # stops running; configure_file makes an edited copy's source rerun the
  # configure step at the next build.
  file(REMOVE_RECURSE ${dir}/tests ${dir}/scan)
  file(MAKE_DIRECTORY ${dir}/logs)
  file(GLOB_RECURSE scan_files CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}/tests
       ${CMAKE_CURRENT_SOURCE_DIR}/tests/scan/*)
  foreach(source ${sources})
    get_filename_component(name ${source} NAME)
    configure_file(${source} ${dir}/tests/${name} COPYONLY)
  endforeach()
  foreach(file ${scan_files})
    configure_file(${CMAKE_CURRENT_SOURCE_DIR}/tests/${file} ${dir}/${file} COPYONLY)
  endforeach()

  list(PREPEND P_INI
    "zend_extension=$<TARGET_FILE:VexoExtensionManager>"
    "vexo.log_dir=${dir}/logs"
    "vexo.conf_dir=${dir}"
    "vexo.ini_scandir=scan")
  list(JOIN P_INI "\n" ini)
  file(GENERATE OUTPUT ${dir}/php.ini CONTENT "${ini}\n")

  add_test(NAME ${P_NAME}
    COMMAND ${CMAKE_COMMAND} -E env NO_INTERACTION=1 PHP_INI_SCAN_DIR= TEST_PHP_EXECUTABLE=${php}
            ${php} -n ${runner} -q --show-diff -n -c ${dir}/php.ini ${dir}/tests)
  set_tests_properties(${P_NAME} PROPERTIES LABELS integration TIMEOUT 120
    FAIL_REGULAR_EXPRESSION "Tests failed *: *[1-9];Tests skipped *: *[1-9]")
  add_dependencies(vexo_tests VexoExtensionManager ${P_DEPENDS})
endfunction()

# Sets runner_var to PHP's test runner, run-tests.php, and php_var to the
# engine's command-line program, both as php-config names them; a missing
# one stops the configure step, naming the path looked for.
function(vexo_php_test_runner runner_var php_var)
  if(NOT VEXO_PHP_CONFIG)
    vexo_require_program(VEXO_PHP_CONFIG php-config8.2 php8.2-dev)
  endif()
  foreach(query extension-dir php-binary)
    execute_process(COMMAND ${VEXO_PHP_CONFIG} --${query}
      OUTPUT_VARIABLE answer OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    string(MAKE_C_IDENTIFIER "${query}" key)
    set(${key} "${answer}")
  endforeach()
  set(runner "${extension_dir}/build/run-tests.php")
  if(NOT EXISTS "${runner}")
    message(FATAL_ERROR "PHP's test runner was not found at ${runner} (the \"build\" folder of "
                        "\"${VEXO_PHP_CONFIG} --extension-dir\", ${extension_dir}): "
                        "install the Debian package 'php8.2-dev'.")
  endif()
  if(NOT EXISTS "${php_binary}")
    message(FATAL_ERROR "The PHP program was not found at ${php_binary} "
                        "(\"${VEXO_PHP_CONFIG} --php-binary\"): install the Debian package 'php8.2-cli'.")
  endif()
  set(${runner_var} "${runner}" PARENT_SCOPE)
  set(${php_var} "${php_binary}" PARENT_SCOPE)
endfunction()

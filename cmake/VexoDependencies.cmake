# Finds every outside dependency with CMake's own means. A missing one stops
# the configure step with the Debian package that provides it.

include(FindPkgConfig)

function(vexo_missing what package)
  message(FATAL_ERROR "${what} was not found: install the Debian package '${package}' "
                      "(apt-get install ${package}), or run ./run.sh or ./test.sh, which install it.")
endfunction()

find_package(Threads REQUIRED)

find_package(Qt6 QUIET COMPONENTS Core)
if(NOT Qt6Core_FOUND)
  vexo_missing("Qt 6 Core" qt6-base-dev)
endif()

find_package(PkgConfig QUIET)
if(NOT PKG_CONFIG_FOUND)
  vexo_missing("pkg-config" pkg-config)
endif()

find_package(GTest QUIET)
if(NOT GTest_FOUND)
  vexo_missing("GoogleTest" libgtest-dev)
endif()

# Optional lookups used by later parts of the tree. Each returns quietly when
# the subdirectory that needs it checks the result itself.
function(vexo_require_pkg prefix module package)
  pkg_check_modules(${prefix} QUIET IMPORTED_TARGET ${module})
  if(NOT ${prefix}_FOUND)
    vexo_missing("${module}" ${package})
  endif()
endfunction()

function(vexo_require_program var name package)
  find_program(${var} NAMES ${name})
  if(NOT ${var})
    vexo_missing("The program ${name}" ${package})
  endif()
endfunction()

# VexoLib's message formats are read from XML.
find_package(Qt6 QUIET COMPONENTS Xml)
if(NOT Qt6Xml_FOUND)
  vexo_missing("Qt 6 Xml" qt6-base-dev)
endif()

# VexoLib's messages travel over TCP.
find_package(Qt6 QUIET COMPONENTS Network)
if(NOT Qt6Network_FOUND)
  vexo_missing("Qt 6 Network" qt6-base-dev)
endif()

# VexoLib's database layer; its drivers (QSQLITE, QMYSQL) are plugins loaded
# at run time, from libqt6sql6-sqlite and libqt6sql6-mysql.
find_package(Qt6 QUIET COMPONENTS Sql)
if(NOT Qt6Sql_FOUND)
  vexo_missing("Qt 6 Sql" qt6-base-dev)
endif()

# The enabler reads its XML configuration with Xerces-C.
vexo_require_pkg(XERCES xerces-c libxerces-c-dev)

# Imported targets for the Debian packages listed in scripts/packages.txt.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

find_package(yaml-cpp REQUIRED)
pkg_check_modules(SAFEC REQUIRED IMPORTED_TARGET libsafec)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)

find_library(NUMA_LIBRARY numa REQUIRED)
find_path(NUMA_INCLUDE_DIR numa.h REQUIRED)
add_library(qx::numa UNKNOWN IMPORTED)
set_target_properties(qx::numa PROPERTIES IMPORTED_LOCATION ${NUMA_LIBRARY}
                                          INTERFACE_INCLUDE_DIRECTORIES ${NUMA_INCLUDE_DIR})

# yaml-cpp's package names its target differently across versions.
if(TARGET yaml-cpp::yaml-cpp)
    add_library(qx::yaml ALIAS yaml-cpp::yaml-cpp)
else()
    add_library(qx::yaml ALIAS yaml-cpp)
endif()
add_library(qx::safec ALIAS PkgConfig::SAFEC)
add_library(qx::pcre2 ALIAS PkgConfig::PCRE2)

if(QX_TESTS)
    find_package(GTest REQUIRED)
endif()
if(QX_BENCH)
    find_package(benchmark REQUIRED)
endif()

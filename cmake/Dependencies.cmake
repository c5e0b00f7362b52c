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

# qxstat's exporter: prometheus-cpp's registry (core) and HTTP exposer (pull, on civetweb), which
# gzips its answers with zlib. Found directly so that the push client's curl is not required.
find_library(PROMETHEUS_CORE_LIBRARY prometheus-cpp-core REQUIRED)
find_library(PROMETHEUS_PULL_LIBRARY prometheus-cpp-pull REQUIRED)
find_path(PROMETHEUS_INCLUDE_DIR prometheus/registry.h REQUIRED)
add_library(qx::prometheus_core UNKNOWN IMPORTED)
set_target_properties(qx::prometheus_core PROPERTIES IMPORTED_LOCATION ${PROMETHEUS_CORE_LIBRARY}
                                                     INTERFACE_INCLUDE_DIRECTORIES ${PROMETHEUS_INCLUDE_DIR})
add_library(qx::prometheus_pull UNKNOWN IMPORTED)
set_target_properties(qx::prometheus_pull PROPERTIES IMPORTED_LOCATION ${PROMETHEUS_PULL_LIBRARY}
                                                     INTERFACE_LINK_LIBRARIES qx::prometheus_core)
find_package(ZLIB REQUIRED)
add_library(qx::zlib ALIAS ZLIB::ZLIB)
find_library(CIVETWEB_LIBRARY civetweb REQUIRED)
find_path(CIVETWEB_INCLUDE_DIR civetweb.h REQUIRED)
add_library(qx::civetweb UNKNOWN IMPORTED)
set_target_properties(qx::civetweb PROPERTIES IMPORTED_LOCATION ${CIVETWEB_LIBRARY}
                                              INTERFACE_INCLUDE_DIRECTORIES ${CIVETWEB_INCLUDE_DIR})

# log4cplus: the plug-ins compile against its headers only, since the plug-in host's process provides
# the library; the stand-in host of the tests links it.
pkg_check_modules(LOG4CPLUS REQUIRED IMPORTED_TARGET log4cplus)
add_library(qx::log4cplus ALIAS PkgConfig::LOG4CPLUS)
add_library(qx_log4cplus_headers INTERFACE)
target_include_directories(qx_log4cplus_headers INTERFACE ${LOG4CPLUS_INCLUDE_DIRS})
target_compile_options(qx_log4cplus_headers INTERFACE ${LOG4CPLUS_CFLAGS_OTHER})
add_library(qx::log4cplus_headers ALIAS qx_log4cplus_headers)

# libperf and libapi, built from the kernel's tools tree (LibPerf.cmake).
include(LibPerf)

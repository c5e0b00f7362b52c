# libperf and its companion libapi, from the Linux kernel's own tools tree in Debian's linux-source-6.1
# package (scripts/packages.txt). The tools sources they need are unpacked from the package's tarball into
# this build tree once (again only when the package brings a newer tarball) and compiled here with this
# build's compiler, so the native and the aarch64 build each get their own. Targets:
#   qx::libperf           the library and its public headers (perf/evlist.h, perf/mmap.h, ...)
#   qx::libperf_internal  the library's internal headers, for sources compiled beside it
set(QX_LINUX_SOURCE_TARBALL /usr/src/linux-source-6.1.tar.xz CACHE FILEPATH
    "Tarball of Debian's linux-source-6.1 package, whose tools tree holds libperf and libapi")
set(QX_LINUX_TOOLS_ROOT ${CMAKE_BINARY_DIR}/_deps/linux-tools)

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    set(qx_tools_arch arm64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|amd64|AMD64)$")
    set(qx_tools_arch x86)
else()
    message(FATAL_ERROR "libperf: no tools headers chosen for the processor ${CMAKE_SYSTEM_PROCESSOR}")
endif()

if(NOT EXISTS ${QX_LINUX_SOURCE_TARBALL})
    message(FATAL_ERROR "libperf: ${QX_LINUX_SOURCE_TARBALL} is missing; scripts/setup installs linux-source-6.1")
endif()
set(qx_tools_stamp ${QX_LINUX_TOOLS_ROOT}/unpacked-${qx_tools_arch})
if(NOT EXISTS ${qx_tools_stamp} OR ${QX_LINUX_SOURCE_TARBALL} IS_NEWER_THAN ${qx_tools_stamp})
    message(STATUS "libperf: unpacking the kernel's tools sources from ${QX_LINUX_SOURCE_TARBALL}")
    file(REMOVE_RECURSE ${QX_LINUX_TOOLS_ROOT})
    file(MAKE_DIRECTORY ${QX_LINUX_TOOLS_ROOT})
    set(top linux-source-6.1/tools)
    execute_process(
        COMMAND tar -xJf ${QX_LINUX_SOURCE_TARBALL} -C ${QX_LINUX_TOOLS_ROOT} --strip-components=1 ${top}/lib/perf
                ${top}/lib/api ${top}/lib/zalloc.c ${top}/lib/str_error_r.c ${top}/include
                ${top}/arch/${qx_tools_arch}/include
        RESULT_VARIABLE unpacked)
    if(NOT unpacked EQUAL 0)
        file(REMOVE_RECURSE ${QX_LINUX_TOOLS_ROOT})
        message(FATAL_ERROR "libperf: cannot unpack the tools sources from ${QX_LINUX_SOURCE_TARBALL}")
    endif()
    file(TOUCH ${qx_tools_stamp})
endif()

set(qx_tools ${QX_LINUX_TOOLS_ROOT}/tools)
# The kernel's own headers of the tools tree, as its build passes them; treated as system headers, so our
# warnings stay about our code.
add_library(qx_libperf_internal INTERFACE)
target_include_directories(qx_libperf_internal SYSTEM INTERFACE
    ${qx_tools}/lib/perf/include
    ${qx_tools}/lib
    ${qx_tools}/include
    ${qx_tools}/arch/${qx_tools_arch}/include
    ${qx_tools}/arch/${qx_tools_arch}/include/uapi
    ${qx_tools}/include/uapi)
target_compile_definitions(qx_libperf_internal INTERFACE _GNU_SOURCE _FILE_OFFSET_BITS=64 _LARGEFILE64_SOURCE)

add_library(qx_libapi STATIC
    ${qx_tools}/lib/api/cpu.c
    ${qx_tools}/lib/api/debug.c
    ${qx_tools}/lib/api/fd/array.c
    ${qx_tools}/lib/api/fs/fs.c
    ${qx_tools}/lib/api/fs/tracing_path.c
    ${qx_tools}/lib/api/fs/cgroup.c
    ${qx_tools}/lib/str_error_r.c)
target_include_directories(qx_libapi PRIVATE ${qx_tools}/lib/api)
target_link_libraries(qx_libapi PRIVATE qx_libperf_internal)

add_library(qx_libperf STATIC
    ${qx_tools}/lib/perf/core.c
    ${qx_tools}/lib/perf/cpumap.c
    ${qx_tools}/lib/perf/threadmap.c
    ${qx_tools}/lib/perf/evsel.c
    ${qx_tools}/lib/perf/evlist.c
    ${qx_tools}/lib/perf/mmap.c
    ${qx_tools}/lib/perf/xyarray.c
    ${qx_tools}/lib/perf/lib.c
    ${qx_tools}/lib/zalloc.c)
target_link_libraries(qx_libperf PRIVATE qx_libperf_internal PUBLIC qx_libapi)
target_include_directories(qx_libperf SYSTEM INTERFACE ${qx_tools}/lib/perf/include)

# Third-party sources: a newer compiler's new warning must not break the build.
foreach(lib qx_libapi qx_libperf)
    target_compile_options(${lib} PRIVATE -Wno-error)
endforeach()

add_library(qx::libperf ALIAS qx_libperf)
add_library(qx::libperf_internal ALIAS qx_libperf_internal)

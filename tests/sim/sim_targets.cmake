# The simulated machine's targets, for the tests and for the benchmarks that a build without the tests
# makes (bench/CMakeLists.txt includes this file then):
# - qx_sim_machine: builds a described machine's kernel files and places them over the host's in a private
#   mount namespace; the test-side view of the machine; workloads and their helper processes, each the program
#   sim-workload-helper;
# - sim-machine: the launcher;
# - simpmu: the simulated kernel PMU as object files. Test binaries link them, so its syscall, ioctl, read,
#   mmap, munmap and close live in the executable itself, ahead of the C library and the sanitizer runtime
#   in symbol lookup. Its syscall entry is assembly (x86_64 and aarch64), which hands each call on with
#   exactly the arguments the caller passed. It carries the workload model and the simulated cgroup library
#   (simcgroup.h: the kernel's behaviour of a scratch cpuset tree and the per-thread preferred CPU set files),
#   whose opens go through the same open interposers, and the procfs files the daemon writes (simproc_files.h:
#   numa_balancing and the interrupts' affinity lists), served through the library's opens and writes;
# - simpmu_preload: the same objects as libsimpmu.so, for whole programs started with LD_PRELOAD.
set(QX_SIM_DIR ${CMAKE_CURRENT_LIST_DIR})

# A workload's helper process: a small program of its own, without the sanitizers, so that each of a thousand
# helpers holds the few pages and mappings of a container's small process rather than a copy of a sanitized
# launcher's, which the kernel walks whenever the daemon reads a helper's numa_maps.
add_executable(sim-workload-helper ${QX_SIM_DIR}/workload_helper_main.cpp)
target_include_directories(sim-workload-helper PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(sim-workload-helper PRIVATE -fno-sanitize=all)
target_link_options(sim-workload-helper PRIVATE -fno-sanitize=all)
target_link_libraries(sim-workload-helper PRIVATE Threads::Threads)

add_library(qx_sim_machine STATIC
    ${QX_SIM_DIR}/machine.cpp
    ${QX_SIM_DIR}/machine_cpuset.cpp
    ${QX_SIM_DIR}/machine_current.cpp
    ${QX_SIM_DIR}/machine_files.cpp
    ${QX_SIM_DIR}/machine_mounts.cpp
    ${QX_SIM_DIR}/machine_net.cpp
    ${QX_SIM_DIR}/machine_options.cpp
    ${QX_SIM_DIR}/workload.cpp
    ${QX_SIM_DIR}/workload_launch.cpp)
target_include_directories(qx_sim_machine PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(qx_sim_machine PUBLIC qx::yaml Threads::Threads)
target_compile_definitions(qx_sim_machine PRIVATE WORKLOAD_HELPER_PROGRAM="$<TARGET_FILE:sim-workload-helper>")
add_dependencies(qx_sim_machine sim-workload-helper)

add_executable(sim-machine ${QX_SIM_DIR}/sim_machine_main.cpp)
target_link_libraries(sim-machine PRIVATE qx_sim_machine)

add_library(simpmu OBJECT
    ${QX_SIM_DIR}/simpmu.cpp
    ${QX_SIM_DIR}/simpmu_kernel.cpp
    ${QX_SIM_DIR}/simpmu_interpose.cpp
    ${QX_SIM_DIR}/simpmu_syscall.S
    ${QX_SIM_DIR}/simpmu_records.cpp
    ${QX_SIM_DIR}/simpmu_spe.cpp
    ${QX_SIM_DIR}/simpmu_pages.cpp
    ${QX_SIM_DIR}/workload_model.cpp
    ${QX_SIM_DIR}/simcgroup.cpp
    ${QX_SIM_DIR}/simcgroup_interpose.cpp
    ${QX_SIM_DIR}/simproc_files.cpp)
target_include_directories(simpmu PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(simpmu PUBLIC qx_sim_machine qx_fd ${CMAKE_DL_LIBS} Threads::Threads)

add_library(simpmu_preload SHARED $<TARGET_OBJECTS:simpmu>)
set_target_properties(simpmu_preload PROPERTIES OUTPUT_NAME simpmu)
target_link_libraries(simpmu_preload PRIVATE qx_sim_machine qx_fd ${CMAKE_DL_LIBS} Threads::Threads)

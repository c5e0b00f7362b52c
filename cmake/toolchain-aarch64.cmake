# Cross build for aarch64 Linux with Debian's cross compiler and the arm64 libraries installed
# beside the native ones (multiarch), plus those scripts/setup unpacks into build/aarch64-dev
# because their packages cannot be installed beside the native ones.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# The test binaries run through the kernel's binfmt_misc handler for aarch64 programs, which
# scripts/setup registers: qemu-aarch64-static then starts every aarch64 program, including those a
# test starts itself (death tests re-executing their binary, helper programs), and the process keeps
# its own name in /proc/<pid>/comm. No CMAKE_CROSSCOMPILING_EMULATOR for that reason: ctest would
# start the binaries as "qemu-aarch64-static <binary>". They load the arm64 C library installed
# beside the native one (libc6:arm64), like every other arm64 library; the cross compiler's own
# build of it under /usr/aarch64-linux-gnu must not be mixed in at run time (a loader from one with
# the library from the other hangs in pthread_create).

get_filename_component(QX_AARCH64_DEV_ROOT "${CMAKE_CURRENT_LIST_DIR}/../build/aarch64-dev" ABSOLUTE)

# Libraries, headers and CMake packages only from the arm64 locations under these roots (the
# library architecture above selects /usr/lib/aarch64-linux-gnu under "/"); programs from the host.
set(CMAKE_FIND_ROOT_PATH ${QX_AARCH64_DEV_ROOT} /usr/aarch64-linux-gnu /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config sees only arm64 and architecture-independent .pc files.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
unset(ENV{PKG_CONFIG_PATH})

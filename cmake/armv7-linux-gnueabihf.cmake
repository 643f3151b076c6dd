# Cross build for the television: ARMv7, hard float, Debian's cross tool chain.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
# 64-bit file offsets and inode numbers: without them stat() and readdir()
# fail with EOVERFLOW on file systems that hand out large inode numbers or
# directory offsets, which a 32-bit program meets on the TV's flash too.
set(ARMV7_FLAGS "-march=armv7-a -mfpu=vfpv3-d16 -mfloat-abi=hard -D_FILE_OFFSET_BITS=64")
set(CMAKE_C_FLAGS_INIT "${ARMV7_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${ARMV7_FLAGS}")

# Debian installs armhf libraries (GoogleTest among them) under the multiarch
# directories of the host's own tree.
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf /usr)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest runs the test binaries under user-mode emulation of a TV-class core.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm-static;-cpu;cortex-a9)

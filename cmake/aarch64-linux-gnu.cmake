# Cross-builds for 64-bit ARM Linux with Debian's g++-aarch64-linux-gnu.
# The built programs (tests included) run under qemu user mode, which finds
# the target's loader and libraries in the cross toolchain's folder, so no
# binfmt_misc registration is needed.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L /usr/aarch64-linux-gnu)
# qemu gives its guest environment entries through this variable; set
# directly, LD_PRELOAD would be loaded into qemu itself.
set(MERVANE_EMULATOR_ENV_VARIABLE QEMU_SET_ENV)

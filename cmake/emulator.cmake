# Prints the command line that runs a toolchain's programs on this machine,
# as its toolchain file gives it to CMake (CMAKE_CROSSCOMPILING_EMULATOR),
# so that scripts running a cross-built program use that same command:
#
#   cmake -DTOOLCHAIN=cmake/aarch64-linux-gnu.cmake -P cmake/emulator.cmake
include(${TOOLCHAIN})
list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " words)
execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${words}")

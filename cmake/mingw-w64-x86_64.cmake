# Builds for 64-bit Windows from Linux with mingw-w64, in its -posix thread
# model (GoogleTest needs std::mutex). Programs are linked statically, so
# they need nothing at run time but the system's own DLLs, and run here
# under wine (see wine-run).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

# The build's own wine prefix, so that its wineserver is its own too.
set(CMAKE_CROSSCOMPILING_EMULATOR
    ${CMAKE_CURRENT_LIST_DIR}/wine-run ${CMAKE_BINARY_DIR}/wine)
# The unit tests may run again, where wine ended them and not they
# themselves (wine-run says when).
set(MERVANE_UNIT_TEST_EMULATOR ${CMAKE_CROSSCOMPILING_EMULATOR}
    --again-if-wine-ended)
# Run before and after the tests, so that they share one wine.
set(MERVANE_EMULATOR_START ${CMAKE_CROSSCOMPILING_EMULATOR} --start)
set(MERVANE_EMULATOR_STOP ${CMAKE_CROSSCOMPILING_EMULATOR} --stop)

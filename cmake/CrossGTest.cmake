# GoogleTest for the tests: defines GTest::gtest and GTest::gtest_main.
#
# A native build uses the installed package. A cross build has no
# GoogleTest for its target, so it builds Debian's sources (the googletest
# package puts them in /usr/src/googletest) with the target's compiler, as
# part of this project. Nothing here names a target system, so any cross
# toolchain file can use it.

if(NOT CMAKE_CROSSCOMPILING)
  find_package(GTest REQUIRED)
  return()
endif()

set(MERVANE_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH
    "GoogleTest's sources, built for the target in a cross build")
if(NOT EXISTS ${MERVANE_GTEST_SOURCE_DIR}/googletest/CMakeLists.txt)
  message(FATAL_ERROR
    "A cross build needs GoogleTest's sources in ${MERVANE_GTEST_SOURCE_DIR} "
    "(Debian package googletest)")
endif()

set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${MERVANE_GTEST_SOURCE_DIR}/googletest
                 ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
# Its code is not ours to keep free of warnings. It names its targets
# GTest::gtest and GTest::gtest_main itself.
foreach(library gtest gtest_main)
  target_compile_options(${library} PRIVATE -w)
endforeach()

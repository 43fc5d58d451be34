# The install rules and CPack settings of one package: a build tree makes
# one kind, named by MERVANE_PACKAGE, for its target system.
#
#   archive  on Linux a .tar.gz, on Windows a .zip: one folder holding the
#            program, its manual (share/man/man1/mervane.1 on Linux),
#            README.md, CHANGELOG.md, LICENSE and THIRD-PARTY-NOTICES; the
#            Linux program is linked statically (MERVANE_STATIC)
#   deb      a Debian package: /usr/bin/mervane, its man page, and
#            /usr/share/doc/mervane/ with copyright, changelog.gz, README.md
#            and THIRD-PARTY-NOTICES; the program is linked dynamically
#
# scripts/package configures a tree for each package (the package-*
# presets) and runs cpack in it. The generated files are made by helper
# scripts beside this file and need a Linux build machine.

set(MERVANE_MAINTAINER "The Mervane authors <mervane@example.org>" CACHE STRING
    "Maintainer of the Debian package, and author of its changelog entries")

set(CPACK_PACKAGE_NAME mervane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Mervane authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "replace a byte string with another of the same length, in place")
# Stripped, dated and given the same modes in the staging folder (see
# PackageStaging.cmake).
set(CPACK_MERVANE_STRIP ${CMAKE_STRIP})
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/PackageStaging.cmake)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/cpack)
# The staging folders are made with these modes whatever the umask, so that
# the packages are the same from any checkout.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE
    GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(tools ${CMAKE_SOURCE_DIR}/cmake)
set(out ${CMAKE_BINARY_DIR}/package-files)
file(MAKE_DIRECTORY ${out})

# mervane_notices(KIND NAME DESTINATION): writes the THIRD-PARTY-NOTICES of
# the package named NAME, whose program links what KIND says (see
# cmake/third-party-notices), and installs it into DESTINATION.
function(mervane_notices kind name destination)
  add_custom_command(
    OUTPUT ${out}/THIRD-PARTY-NOTICES
    COMMAND ${tools}/third-party-notices ${CMAKE_SOURCE_DIR}/THIRD-PARTY-NOTICES
            ${kind} ${PROJECT_VERSION} ${name} ${CMAKE_CXX_COMPILER}
            ${out}/THIRD-PARTY-NOTICES
    DEPENDS THIRD-PARTY-NOTICES ${tools}/third-party-notices
    VERBATIM)
  add_custom_target(package_notices ALL DEPENDS ${out}/THIRD-PARTY-NOTICES)
  install(FILES ${out}/THIRD-PARTY-NOTICES DESTINATION ${destination})
endfunction()

if(MERVANE_PACKAGE STREQUAL "archive")
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  install(TARGETS mervane RUNTIME DESTINATION .)
  install(FILES README.md CHANGELOG.md LICENSE DESTINATION .)
  # Packed again without the builder's traces (see PackageArchive.cmake).
  set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/PackageArchive.cmake)
  if(WIN32)
    # Windows has no man: the manual for Windows users, a page of its own,
    # as a web page and as text.
    find_program(MERVANE_MANDOC mandoc REQUIRED)
    set(manual ${CMAKE_SOURCE_DIR}/docs/mervane-windows.1)
    add_custom_command(
      OUTPUT ${out}/mervane.html ${out}/mervane.txt
      COMMAND ${MERVANE_MANDOC} -Thtml ${manual} > ${out}/mervane.html
      COMMAND ${tools}/man-text ${MERVANE_MANDOC} ${manual} ${out}/mervane.txt
      DEPENDS ${manual} ${tools}/man-text
      VERBATIM)
    add_custom_target(package_files ALL
                      DEPENDS ${out}/mervane.html ${out}/mervane.txt)
    install(FILES ${out}/mervane.html ${out}/mervane.txt DESTINATION .)
    set(CPACK_GENERATOR ZIP)
    set(CPACK_PACKAGE_FILE_NAME
        mervane-${PROJECT_VERSION}-${CMAKE_SYSTEM_PROCESSOR}-windows)
    mervane_notices(windows ${CPACK_PACKAGE_FILE_NAME}.zip .)
  else()
    # For any Linux of its CPU, whatever its C library.
    if(NOT MERVANE_STATIC)
      message(FATAL_ERROR "A Linux archive holds the static program: "
              "configure it with MERVANE_STATIC=ON")
    endif()
    # Where man-db looks beside a folder on the PATH: with the archive's
    # folder on the PATH, `man mervane` finds it.
    install(FILES docs/mervane.1 DESTINATION share/man/man1)
    set(CPACK_GENERATOR TGZ)
    set(CPACK_PACKAGE_FILE_NAME
        mervane-${PROJECT_VERSION}-${CMAKE_SYSTEM_PROCESSOR}-linux)
    mervane_notices(linux-static ${CPACK_PACKAGE_FILE_NAME}.tar.gz .)
  endif()

elseif(MERVANE_PACKAGE STREQUAL "deb")
  if(WIN32)
    message(FATAL_ERROR "A Debian package is built for Linux")
  endif()
  # Debian's policy: the system's libraries, shared.
  if(MERVANE_STATIC)
    message(FATAL_ERROR "A Debian package holds the dynamic program: "
            "configure it with MERVANE_STATIC=OFF")
  endif()
  find_program(MERVANE_GZIP gzip REQUIRED)
  # -n: no name or time in the header, so the package is reproducible.
  add_custom_command(
    OUTPUT ${out}/mervane.1.gz
    COMMAND ${MERVANE_GZIP} -9n < ${CMAKE_SOURCE_DIR}/docs/mervane.1
            > ${out}/mervane.1.gz
    DEPENDS docs/mervane.1
    VERBATIM)
  add_custom_command(
    OUTPUT ${out}/changelog.gz
    COMMAND ${tools}/debian-changelog ${CMAKE_SOURCE_DIR}/CHANGELOG.md
            mervane ${MERVANE_MAINTAINER} ${out}/changelog
    COMMAND ${MERVANE_GZIP} -9nf ${out}/changelog
    DEPENDS CHANGELOG.md ${tools}/debian-changelog
    VERBATIM)
  add_custom_command(
    OUTPUT ${out}/copyright
    COMMAND ${tools}/debian-copyright ${CMAKE_SOURCE_DIR}/LICENSE mervane
            ${out}/copyright
    DEPENDS LICENSE ${tools}/debian-copyright
    VERBATIM)
  add_custom_target(package_files ALL DEPENDS
    ${out}/mervane.1.gz ${out}/changelog.gz ${out}/copyright)

  install(TARGETS mervane RUNTIME DESTINATION bin)
  install(FILES ${out}/mervane.1.gz DESTINATION share/man/man1)
  install(FILES ${out}/copyright ${out}/changelog.gz README.md
          DESTINATION share/doc/mervane)
  mervane_notices(deb "Debian package" share/doc/mervane)

  set(CPACK_GENERATOR DEB)
  # Its Installed-Size made the same on any file system (PackageDeb.cmake).
  set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/PackageDeb.cmake)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${MERVANE_MAINTAINER})
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION [=[
Mervane overwrites every occurrence of a byte string in a file with
another byte string of the same length, in place, and prints the offset
of each replacement. A three-line job file names the target and the two
strings. The file's length never changes.
]=])
  # CPack puts the summary above it, as the synopsis.
  string(STRIP "${CPACK_DEBIAN_PACKAGE_DESCRIPTION}"
         CPACK_DEBIAN_PACKAGE_DESCRIPTION)
  if(NOT CMAKE_CROSSCOMPILING)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  elseif(CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
    # dpkg-shlibdeps knows only this machine's libraries, and CPack would
    # call the package amd64: both are set here. The program needs the same
    # libraries at the same newest symbol versions as on amd64 (and the
    # loader, which libc6 holds), so it takes the Depends that
    # dpkg-shlibdeps gives there; scripts/package checks that this holds.
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
    set(CPACK_DEBIAN_PACKAGE_DEPENDS
        "libc6 (>= 2.34), libgcc-s1 (>= 3.0), libstdc++6 (>= 5)")
  else()
    message(FATAL_ERROR
            "No Debian architecture and Depends for ${CMAKE_SYSTEM_PROCESSOR}")
  endif()
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # mervane_VERSION_ARCH.deb

else()
  message(FATAL_ERROR "MERVANE_PACKAGE is archive or deb, not ${MERVANE_PACKAGE}")
endif()

include(CPack)

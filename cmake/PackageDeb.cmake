# Run by cpack once it has packed a .deb (CPACK_POST_BUILD_SCRIPTS): gives
# it an Installed-Size that does not depend on the file system it was
# staged on (see deb-installed-size).
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  execute_process(
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/deb-installed-size ${package}
    COMMAND_ERROR_IS_FATAL ANY)
endforeach()

# Run by cpack once it has packed a .tar.gz or a .zip
# (CPACK_POST_BUILD_SCRIPTS): packs it again from the staging folder, with
# nothing in it of who built it, where or when. CPack's own archives record
# the builder's uid and gid, the zip its local time besides, and both take
# their entries in the order the file system lists them. Here:
#
#   .tar.gz  GNU tar: entries sorted by name, owned by 0:0 (root), as
#            numbers; gzip with no name or time in its header
#   .zip     Info-ZIP: entries sorted by name, no extra fields (CPack's hold
#            the uid and gid, and times), the times in UTC
#
# Each entry keeps its staged time and mode, which PackageStaging.cmake
# has set.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(top ${CPACK_TEMPORARY_DIRECTORY} NAME)
  get_filename_component(parent ${CPACK_TEMPORARY_DIRECTORY} DIRECTORY)
  file(REMOVE ${package})
  if(package MATCHES "\\.tar\\.gz$")
    execute_process(
      COMMAND tar --create --format=gnu --sort=name --owner=0 --group=0
              --numeric-owner --directory=${parent} ${top}
      COMMAND gzip -9n
      OUTPUT_FILE ${package}
      COMMAND_ERROR_IS_FATAL ANY)
  elseif(package MATCHES "\\.zip$")
    file(GLOB_RECURSE entries RELATIVE ${parent} "${CPACK_TEMPORARY_DIRECTORY}/*")
    list(SORT entries)
    string(REPLACE ";" "\n" names "${entries}")
    file(WRITE ${parent}/${top}.names "${names}\n")
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env TZ=UTC zip -q -X -D -9 ${package} -@
      WORKING_DIRECTORY ${parent}
      INPUT_FILE ${parent}/${top}.names
      COMMAND_ERROR_IS_FATAL ANY)
  else()
    message(FATAL_ERROR "${package} is neither a .tar.gz nor a .zip")
  endif()
endforeach()

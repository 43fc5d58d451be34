# Run by cpack between staging a package's files and packing them
# (CPACK_PRE_BUILD_SCRIPTS).
#
# Strips the program of its symbols and of the sections no user needs:
# the compiler's name in .comment, and .note (the build ID, in a section of
# its own, stays).
#
# Dates every staged file and folder at SOURCE_DATE_EPOCH, where it is set,
# so that the package does not carry the build's time: the archives take
# each entry's time from the staging folder. Gives each the modes that
# umask 022 would, whatever the builder's umask: read for all, written by
# the owner, and run by all where it is a folder or a program.
file(GLOB_RECURSE programs "${CPACK_TEMPORARY_DIRECTORY}/*mervane"
     "${CPACK_TEMPORARY_DIRECTORY}/*mervane.exe")
if(NOT programs)
  message(FATAL_ERROR "No program staged in ${CPACK_TEMPORARY_DIRECTORY}")
endif()
execute_process(
  COMMAND ${CPACK_MERVANE_STRIP} --strip-all --remove-section=.comment
          --remove-section=.note ${programs}
  COMMAND_ERROR_IS_FATAL ANY)

file(GLOB_RECURSE staged LIST_DIRECTORIES true "${CPACK_TEMPORARY_DIRECTORY}/*")
execute_process(
  COMMAND chmod u=rwX,go=rX ${CPACK_TEMPORARY_DIRECTORY} ${staged}
  COMMAND_ERROR_IS_FATAL ANY)
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(
    COMMAND touch -h -d @$ENV{SOURCE_DATE_EPOCH}
            ${CPACK_TEMPORARY_DIRECTORY} ${staged}
    COMMAND_ERROR_IS_FATAL ANY)
endif()

# Run by ctest (install.run_log_in_state_folder): installs this build with
# `cmake --install` into a home's ~/.local, as the README says, and runs
# the installed program on the example job there. Its run log must be in
# the home's state folder, and nothing but the program in ~/.local/bin.
#
#   cmake -DBUILD=TREE -DSOURCE=CHECKOUT -DSCRATCH=FOLDER -P install_test.cmake
file(REMOVE_RECURSE ${SCRATCH})
set(home ${SCRATCH}/home)
set(job ${SCRATCH}/job)
file(MAKE_DIRECTORY ${home} ${job})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${home}/.local
                OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
file(COPY ${SOURCE}/examples/job.txt ${SOURCE}/examples/greeting.txt DESTINATION ${job})
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env --unset=XDG_STATE_HOME HOME=${home}
          ${home}/.local/bin/mervane job.txt
  WORKING_DIRECTORY ${job}
  OUTPUT_VARIABLE console
  RESULT_VARIABLE status)
# execute_process gives CR LF as LF: the lines' ends are the end-to-end
# tests' to check.
string(REGEX MATCH "[^\n]*\n$" last_line "${console}")
if(NOT status EQUAL 0 OR NOT last_line STREQUAL "Done!\n")
  message(FATAL_ERROR "The installed program ended with ${status}:\n${console}")
endif()
file(GLOB in_bin RELATIVE ${home}/.local/bin ${home}/.local/bin/*)
if(NOT in_bin STREQUAL "mervane")
  message(FATAL_ERROR "~/.local/bin holds ${in_bin}, not the program alone")
endif()
set(log ${home}/.local/state/mervane/mervane.log)
if(NOT EXISTS ${log})
  message(FATAL_ERROR "No run log at ${log}")
endif()
file(READ ${log} logged)
string(REPLACE "\r\n" "\n" logged "${logged}")
if(NOT logged STREQUAL console)
  message(FATAL_ERROR "The run log differs from the console:\n${logged}")
endif()
file(REMOVE_RECURSE ${SCRATCH})

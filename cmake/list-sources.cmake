# Lists the project's own C++ files that one build compiles, one a line,
# relative to the source folder, from that build's compile commands: CI
# asks the build which files it checks rather than choosing them again.
#   cmake -DBUILD=build/test [-DEXCEPT=build/other] -P cmake/list-sources.cmake
# EXCEPT leaves out what another build compiles too: the Windows build
# EXCEPT the test build gives the Windows-only files.
cmake_minimum_required(VERSION 3.25)
get_filename_component(source_dir ${CMAKE_CURRENT_LIST_DIR} DIRECTORY)

function(own_sources build out)
  file(READ ${build}/compile_commands.json commands)
  string(JSON count LENGTH "${commands}")
  set(files)
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    string(JSON file GET "${commands}" ${i} file)
    string(JSON dir GET "${commands}" ${i} directory)
    get_filename_component(file ${file} ABSOLUTE BASE_DIR ${dir})
    file(RELATIVE_PATH file ${source_dir} ${file})
    if(file MATCHES "^(src|tests|bench)/")
      list(APPEND files ${file})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES files)
  set(${out} ${files} PARENT_SCOPE)
endfunction()

own_sources(${BUILD} files)
if(DEFINED EXCEPT)
  own_sources(${EXCEPT} others)
  list(REMOVE_ITEM files ${others})
endif()
list(SORT files)
foreach(file ${files})
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo ${file})
endforeach()

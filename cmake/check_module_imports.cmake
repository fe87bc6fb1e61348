# Checks that the executable defines, among its exported symbols, every
# symbol the module leaves for it (see module_exports.list): the ones the
# module's own libraries do not define and that carry no version, as the C
# and C++ runtimes' all do. A function only the module uses is not linked
# into the executable, and a qualifier the export list lacks leaves one
# unexported; either would otherwise show only when the module is loaded.
#   cmake -DNM=nm -DMODULE=orvel-wayland.so -DEXECUTABLE=orvel
#         -DLIBRARIES=<the module's libraries> -DSTAMP=<file> -P check_module_imports.cmake

function(dynamic_symbols out_var file wanted_types)
  execute_process(COMMAND ${NM} -D --format=posix ${file} OUTPUT_VARIABLE listing COMMAND_ERROR_IS_FATAL ANY)
  string(REPLACE "\n" ";" lines "${listing}")
  set(names "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ @]+) ([A-Za-z]) ")
      set(name ${CMAKE_MATCH_1})
      if(CMAKE_MATCH_2 MATCHES "^[${wanted_types}]$")
        list(APPEND names ${name})
      endif()
    endif()
  endforeach()
  set(${out_var} ${names} PARENT_SCOPE)
endfunction()

dynamic_symbols(needed ${MODULE} "U")
foreach(provider ${LIBRARIES} ${EXECUTABLE})
  dynamic_symbols(defined ${provider} "A-TV-Z")
  list(REMOVE_ITEM needed ${defined})
endforeach()
if(needed)
  list(JOIN needed "\n  " missing)
  message(FATAL_ERROR "${MODULE} needs symbols that ${EXECUTABLE} does not export "
                      "(link what defines them, or widen cmake/module_exports.list):\n  ${missing}")
endif()
file(TOUCH ${STAMP})

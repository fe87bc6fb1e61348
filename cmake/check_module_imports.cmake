# Checks that the executable exports every symbol of ours (orvel's and
# fmt's, whose compiled part is the executable's) that the module leaves for
# it (see module_exports.list). A function only the module uses is not
# linked into the executable, and a qualifier the export list lacks leaves
# one unexported; either would otherwise show only when the module is
# loaded. The C++ runtime, libc and, in sanitizer builds, the sanitizers'
# runtimes are the loader's to find.
#   cmake -DNM=nm -DMODULE=orvel-wayland.so -DEXECUTABLE=orvel -DSTAMP=<file>
#         -P check_module_imports.cmake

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

dynamic_symbols(imported ${MODULE} "U")
# Names in our namespaces, whatever they are (functions with any qualifier,
# vtables, type information, statics of inline functions and their guards).
list(FILTER imported INCLUDE REGEX "^_Z.*N[KRO]*(5orvel|3fmt)")
dynamic_symbols(exported ${EXECUTABLE} "A-TV-Z")
set(needed ${imported})
list(REMOVE_ITEM needed ${exported})
if(needed)
  list(JOIN needed "\n  " missing)
  message(FATAL_ERROR "${MODULE} needs symbols that ${EXECUTABLE} does not export "
                      "(link what defines them, or widen cmake/module_exports.list):\n  ${missing}")
endif()
file(TOUCH ${STAMP})

# Run at build time by each module's library (see orvel_module): fails when
# one of the module's files includes a header of a module it does not rest
# on, so an include that points up stops the build where it is written, even
# one that would link because its header is inline only.
#   MODULE   the module checked
#   ALLOWED  the modules it may include from (itself and the layers below)
#   FILES    its sources and headers
#   STAMP    touched when every include is in order
cmake_minimum_required(VERSION 3.25)
foreach(file ${FILES})
  file(STRINGS ${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[a-z0-9_]+/")
  foreach(line ${includes})
    string(REGEX REPLACE "^[^\"]*\"([a-z0-9_]+)/.*$" "\\1" included "${line}")
    if(NOT included IN_LIST ALLOWED)
      string(REGEX REPLACE "^[^\"]*\"([^\"]*)\".*$" "\\1" header "${line}")
      message(FATAL_ERROR "${file} includes ${header}, but ${MODULE} may use only ${ALLOWED}: "
                          "move what it needs down to where its meaning lives")
    endif()
  endforeach()
endforeach()
file(TOUCH ${STAMP})

# The Wayland display as a module the executable loads at run time
# (src/main/wayland_module), so that no command but a daemon on Wayland maps
# libwayland-client and libffi.
#
# The module is src/wayland and the protocols' glue compiled for a shared
# object, linked to libwayland-client and nothing of ours: what it uses of
# the layers beneath (util, display, config, media, backend) it leaves
# undefined, and the executable exports those symbols (module_exports.list)
# for the loader to bind it to. So there is one logger, one set of globals
# and one copy of the code; a module carrying copies of its own would have
# a logger nobody set up. The static orvel_wayland, from the same sources,
# is what the tests link.
include(GNUInstallDirs)
set(ORVEL_WAYLAND_MODULE_FILE orvel-wayland.so)
file(GLOB ORVEL_WAYLAND_MODULE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/wayland/*.cpp)
add_library(orvel-wayland MODULE ${ORVEL_WAYLAND_MODULE_SOURCES} ${orvel_wayland_glue})
set_target_properties(orvel-wayland PROPERTIES PREFIX "" SUFFIX "" OUTPUT_NAME ${ORVEL_WAYLAND_MODULE_FILE})
# The headers and definitions of the layers it rests on, without their code.
foreach(layer util display config media backend)
  target_include_directories(orvel-wayland PRIVATE $<TARGET_PROPERTY:orvel_${layer},INTERFACE_INCLUDE_DIRECTORIES>)
  target_include_directories(orvel-wayland SYSTEM PRIVATE
                             $<TARGET_PROPERTY:orvel_${layer},INTERFACE_SYSTEM_INCLUDE_DIRECTORIES>)
  target_compile_definitions(orvel-wayland PRIVATE $<TARGET_PROPERTY:orvel_${layer},INTERFACE_COMPILE_DEFINITIONS>)
endforeach()
target_include_directories(orvel-wayland SYSTEM PRIVATE ${ORVEL_WAYLAND_GENERATED_DIR})
target_link_libraries(orvel-wayland PRIVATE PkgConfig::WAYLAND)
# Built with the executable, whose tests and runs on Wayland load it.
add_dependencies(orvel orvel-wayland)

set(ORVEL_MODULE_EXPORTS ${CMAKE_SOURCE_DIR}/cmake/module_exports.list)
target_link_options(orvel PRIVATE -Wl,--dynamic-list=${ORVEL_MODULE_EXPORTS})
set_property(TARGET orvel APPEND PROPERTY LINK_DEPENDS ${ORVEL_MODULE_EXPORTS})

# Installed in a directory of orvel's own below the multiarch library
# directory, Debian's place for a program's private, architecture-dependent
# modules (and one the package's ldconfig calls need not cover); the
# executable finds it there relative to its own directory, so the installed
# tree may move. The package installs below /usr whatever the configured
# prefix, so the directory does not follow GNUInstallDirs' choice for it.
if(CMAKE_LIBRARY_ARCHITECTURE)
  set(orvel_module_default_dir lib/${CMAKE_LIBRARY_ARCHITECTURE}/orvel)
else()
  set(orvel_module_default_dir ${CMAKE_INSTALL_LIBDIR}/orvel)
endif()
set(ORVEL_MODULE_INSTALL_DIR ${orvel_module_default_dir} CACHE STRING
    "Where orvel-wayland.so is installed, relative to the prefix")
if(IS_ABSOLUTE "${ORVEL_MODULE_INSTALL_DIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}")
  message(FATAL_ERROR "ORVEL_MODULE_INSTALL_DIR and CMAKE_INSTALL_BINDIR must be relative to the prefix: "
                      "the executable finds the module relative to itself")
endif()
file(RELATIVE_PATH orvel_module_directory /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${ORVEL_MODULE_INSTALL_DIR})
target_compile_definitions(orvel_main PRIVATE ORVEL_WAYLAND_MODULE="${ORVEL_WAYLAND_MODULE_FILE}"
                                              ORVEL_MODULE_DIRECTORY="${orvel_module_directory}")

set(orvel_imports_checked ${CMAKE_BINARY_DIR}/orvel-wayland.imports-checked)
add_custom_command(OUTPUT ${orvel_imports_checked}
  COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DMODULE=$<TARGET_FILE:orvel-wayland> -DEXECUTABLE=$<TARGET_FILE:orvel>
          -DSTAMP=${orvel_imports_checked}
          -P ${CMAKE_SOURCE_DIR}/cmake/check_module_imports.cmake
  DEPENDS orvel orvel-wayland ${CMAKE_SOURCE_DIR}/cmake/check_module_imports.cmake
  COMMENT "Checking that orvel exports everything orvel-wayland.so needs"
  VERBATIM)
add_custom_target(orvel_module_imports ALL DEPENDS ${orvel_imports_checked})

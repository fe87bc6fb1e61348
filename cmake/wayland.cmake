# The Wayland client layer (src/wayland) speaks protocols beyond the core
# one. Their client glue is generated at build time by wayland-scanner from
# protocol descriptions: Debian's wayland-protocols for the standard ones,
# protocols/ in this tree for layer-shell, which Debian does not ship.
pkg_check_modules(WAYLAND REQUIRED IMPORTED_TARGET wayland-client)
pkg_get_variable(WAYLAND_PROTOCOLS_DIR wayland-protocols pkgdatadir)
if(NOT WAYLAND_PROTOCOLS_DIR)
  message(FATAL_ERROR "wayland-protocols not found; install wayland-protocols")
endif()
find_program(WAYLAND_SCANNER wayland-scanner REQUIRED)

set(ORVEL_WAYLAND_PROTOCOLS
  ${CMAKE_SOURCE_DIR}/protocols/wlr-layer-shell-unstable-v1.xml
  # Only for the type of layer-shell's get_popup argument, which we never send.
  ${WAYLAND_PROTOCOLS_DIR}/stable/xdg-shell/xdg-shell.xml
  ${WAYLAND_PROTOCOLS_DIR}/unstable/xdg-output/xdg-output-unstable-v1.xml
  ${WAYLAND_PROTOCOLS_DIR}/stable/viewporter/viewporter.xml
  ${WAYLAND_PROTOCOLS_DIR}/staging/fractional-scale/fractional-scale-v1.xml)

set(ORVEL_WAYLAND_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated/wayland)
file(MAKE_DIRECTORY ${ORVEL_WAYLAND_GENERATED_DIR})
set(orvel_wayland_glue "")
foreach(xml ${ORVEL_WAYLAND_PROTOCOLS})
  get_filename_component(protocol ${xml} NAME_WE)
  set(header ${ORVEL_WAYLAND_GENERATED_DIR}/${protocol}-client-protocol.h)
  set(glue ${ORVEL_WAYLAND_GENERATED_DIR}/${protocol}-protocol.c)
  add_custom_command(
    OUTPUT ${header} ${glue}
    COMMAND ${WAYLAND_SCANNER} client-header ${xml} ${header}
    COMMAND ${WAYLAND_SCANNER} private-code ${xml} ${glue}
    DEPENDS ${xml}
    COMMENT "Generating Wayland glue for ${protocol}"
    VERBATIM)
  list(APPEND orvel_wayland_glue ${header} ${glue})
endforeach()

add_library(orvel_wayland_protocols STATIC ${orvel_wayland_glue})
target_include_directories(orvel_wayland_protocols SYSTEM PUBLIC ${ORVEL_WAYLAND_GENERATED_DIR})
target_link_libraries(orvel_wayland_protocols PUBLIC PkgConfig::WAYLAND)

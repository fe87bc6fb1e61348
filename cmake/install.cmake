# Where everything goes on `cmake --install` (prefix: CMAKE_INSTALL_PREFIX or
# --prefix) and how the Debian package is made (`cpack -G DEB` in the build
# directory).
include(GNUInstallDirs)

set(ORVEL_DIST_DIR ${CMAKE_SOURCE_DIR}/dist)

if(ORVEL_BUILD_EXECUTABLE)
  install(TARGETS orvel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# ---- Manual pages -----------------------------------------------------------
# The scdoc sources in dist/man are the only copy; roff is generated here.
option(ORVEL_MANPAGES "Generate and install the manual pages (needs scdoc)" ON)
if(ORVEL_MANPAGES)
  find_program(ORVEL_SCDOC scdoc)
  if(NOT ORVEL_SCDOC)
    message(FATAL_ERROR "scdoc not found: run scripts/install-deps.sh, or configure with -DORVEL_MANPAGES=OFF")
  endif()
  set(ORVEL_MAN_OUTPUTS "")
  foreach(page orvel.1 orvel.toml.5)
    set(source ${ORVEL_DIST_DIR}/man/${page}.scd)
    set(output ${CMAKE_BINARY_DIR}/man/${page})
    add_custom_command(
      OUTPUT ${output}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
      # scdoc only filters standard input to standard output.
      COMMAND sh -c "exec \"$0\" < \"$1\" > \"$2\"" ${ORVEL_SCDOC} ${source} ${output}
      DEPENDS ${source}
      COMMENT "Generating manual page ${page}"
      VERBATIM)
    list(APPEND ORVEL_MAN_OUTPUTS ${output})
    string(REGEX MATCH "[0-9]$" section ${page})
    install(FILES ${output} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
  endforeach()
  add_custom_target(orvel_manpages ALL DEPENDS ${ORVEL_MAN_OUTPUTS})
  # The manual's tests read the generated pages.
  if(TARGET orvel_tests)
    add_dependencies(orvel_tests orvel_manpages)
  endif()
endif()

# ---- systemd user unit ----------------------------------------------------------
# dist/orvel.service names /usr/bin/orvel, where the Debian package puts it.
# The path is fixed up when installing, because only then is the prefix known
# for certain (cpack installs under its own prefix, `cmake --install` may be
# given --prefix).
if(IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}")
  set(orvel_installed_binary "${CMAKE_INSTALL_BINDIR}/orvel")
else()
  set(orvel_installed_binary "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/orvel")
endif()
set(ORVEL_INSTALLED_UNIT ${CMAKE_BINARY_DIR}/dist/orvel.service)
install(CODE "
  file(READ \"${ORVEL_DIST_DIR}/orvel.service\" unit)
  string(REPLACE \"ExecStart=/usr/bin/orvel \" \"ExecStart=${orvel_installed_binary} \" unit \"\${unit}\")
  file(WRITE \"${ORVEL_INSTALLED_UNIT}\" \"\${unit}\")
")
# systemd looks for user units in lib/systemd/user below /usr and /usr/local,
# never below a multiarch library directory.
install(FILES ${ORVEL_INSTALLED_UNIT} DESTINATION lib/systemd/user)

# ---- Shell completions ------------------------------------------------------
install(FILES ${ORVEL_DIST_DIR}/completions/orvel.bash DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions
        RENAME orvel)
install(FILES ${ORVEL_DIST_DIR}/completions/orvel.fish DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/fish/vendor_completions.d)
# Debian's zsh searches vendor-completions below /usr, and below other
# prefixes the usual site-functions. Decided when installing, like the unit's
# path, since cpack installs below /usr whatever the configured prefix.
set(ORVEL_ZSH_COMPLETION_DIR "" CACHE STRING "Where the zsh completion goes (empty: chosen by the install prefix)")
install(CODE "
  set(zsh_dir \"${ORVEL_ZSH_COMPLETION_DIR}\")
  if(NOT zsh_dir AND CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    set(zsh_dir share/zsh/vendor-completions)
  elseif(NOT zsh_dir)
    set(zsh_dir share/zsh/site-functions)
  endif()
  if(NOT IS_ABSOLUTE \"\${zsh_dir}\")
    set(zsh_dir \"\${CMAKE_INSTALL_PREFIX}/\${zsh_dir}\")
  endif()
  file(INSTALL DESTINATION \"\${zsh_dir}\" TYPE FILE FILES \"${ORVEL_DIST_DIR}/completions/_orvel\")
")

# ---- Documentation ------------------------------------------------------------
install(FILES ${ORVEL_DIST_DIR}/orvel.toml.example ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# ---- Debian package ---------------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "X11 wallpaper setter and daemon")
# The long description; cpack puts the summary above it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "orvel sets the X root window background from a file, a directory, an
HTTP(S) URL or a GitHub location, and as a daemon owns it: one picture per
RandR monitor, animated GIF, APNG and WebP wallpapers, slideshows, a
download cache, per-workspace wallpapers and a JSON control socket.
A systemd user unit, shell completions and manual pages are included.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "orvel developers <orvel@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION x11)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# dpkg-shlibdeps turns the libraries the binary links into dependencies and
# adds them to the ones named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libcurl is loaded by name on the first download (src/sources/curl_library),
# so dpkg-shlibdeps cannot see it. 7.85 is the first that knows
# CURLOPT_PROTOCOLS_STR, which keeps redirects to the web protocols.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.85.0)")
# HTTPS downloads need the system's certificate store.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ca-certificates")
include(CPack)

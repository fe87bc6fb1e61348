# Where everything goes on `cmake --install` (prefix: CMAKE_INSTALL_PREFIX or
# --prefix) and how the Debian package is made (`cpack -G DEB` in the build
# directory).
include(GNUInstallDirs)

set(ORVEL_DIST_DIR ${CMAKE_SOURCE_DIR}/dist)

if(IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}")
  set(orvel_installed_binary "${CMAKE_INSTALL_BINDIR}/orvel")
else()
  set(orvel_installed_binary "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/orvel")
endif()

# Relative to the prefix (cmake/wayland_module.cmake insists).
set(orvel_installed_module "\${CMAKE_INSTALL_PREFIX}/${ORVEL_MODULE_INSTALL_DIR}/${ORVEL_WAYLAND_MODULE_FILE}")

if(ORVEL_BUILD_EXECUTABLE)
  install(TARGETS orvel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # The Wayland display module (cmake/wayland_module.cmake) is read, not
  # run: no execute bit, as Debian wants of shared objects.
  install(TARGETS orvel-wayland LIBRARY DESTINATION ${ORVEL_MODULE_INSTALL_DIR}
          PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  # A stripped install (`cmake --install --strip`, and the package) also
  # drops what strip keeps but nothing reads: the compilers' version strings
  # in .comment and the .note section, as Debian's own packaging does.
  foreach(installed "${orvel_installed_binary}" "${orvel_installed_module}")
    install(CODE "
      if(CMAKE_INSTALL_DO_STRIP)
        execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment --remove-section=.note
                                \"\$ENV{DESTDIR}${installed}\" COMMAND_ERROR_IS_FATAL ANY)
      endif()
    ")
  endforeach()
endif()

# Files are compressed as Debian wants them: gzip at its best, without the
# name and time that would make two builds differ.
function(orvel_gzip input output)
  add_custom_command(
    OUTPUT ${output}
    COMMAND sh -c "exec gzip -9n < \"$0\" > \"$1\"" ${input} ${output}
    DEPENDS ${input}
    VERBATIM)
endfunction()

# ---- The source's date ------------------------------------------------------
# Whatever the build dates (the manual pages' headers) carries the date of the
# source, never the day it happens to be built, so two builds of one commit
# are the same: SOURCE_DATE_EPOCH when the builder sets it (Debian's and the
# reproducible-builds convention), else the time of the checked-out commit,
# else, for a tree that is no checkout, the time its CMakeLists.txt was last
# changed.
function(orvel_source_date out_var)
  if(DEFINED ENV{SOURCE_DATE_EPOCH} AND "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
    set(${out_var} "$ENV{SOURCE_DATE_EPOCH}" PARENT_SCOPE)
    return()
  endif()
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${CMAKE_SOURCE_DIR} log -1 --format=%ct
                    OUTPUT_VARIABLE commit_time OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE git_status ERROR_QUIET)
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${CMAKE_SOURCE_DIR} rev-parse --absolute-git-dir
                    OUTPUT_VARIABLE git_dir OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(git_status EQUAL 0 AND commit_time MATCHES "^[0-9]+$")
      # A new commit or checkout moves HEAD's log, which configures the
      # build again and so dates the pages anew.
      foreach(moved HEAD logs/HEAD)
        if(EXISTS "${git_dir}/${moved}")
          set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${git_dir}/${moved}")
        endif()
      endforeach()
      set(${out_var} "${commit_time}" PARENT_SCOPE)
      return()
    endif()
  endif()
  file(TIMESTAMP ${CMAKE_SOURCE_DIR}/CMakeLists.txt tree_time "%s" UTC)
  set(${out_var} "${tree_time}" PARENT_SCOPE)
endfunction()
orvel_source_date(ORVEL_SOURCE_DATE_EPOCH)

# ---- Manual pages -----------------------------------------------------------
# The scdoc sources in dist/man are the only copy; roff is generated here.
option(ORVEL_MANPAGES "Generate and install the manual pages (needs scdoc)" ON)
if(ORVEL_MANPAGES)
  # scdoc dates a page by SOURCE_DATE_EPOCH, else by today. The date is
  # written to a file that changes only with it, so a page is made again
  # when the source's date moves and not otherwise.
  set(ORVEL_MAN_DATE_STAMP ${CMAKE_BINARY_DIR}/man/source-date)
  file(CONFIGURE OUTPUT ${ORVEL_MAN_DATE_STAMP} CONTENT "${ORVEL_SOURCE_DATE_EPOCH}\n")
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
      COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${ORVEL_SOURCE_DATE_EPOCH}
              sh -c "exec \"$0\" < \"$1\" > \"$2\"" ${ORVEL_SCDOC} ${source} ${output}
      DEPENDS ${source} ${ORVEL_MAN_DATE_STAMP}
      COMMENT "Generating manual page ${page}"
      VERBATIM)
    orvel_gzip(${output} ${output}.gz)
    list(APPEND ORVEL_MAN_OUTPUTS ${output} ${output}.gz)
    string(REGEX MATCH "[0-9]$" section ${page})
    install(FILES ${output}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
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

# Who makes the package, and under which licence orvel is given. The project
# has no maintainer's address to publish and has not chosen a licence yet, so
# both are settings for whoever builds a package to give.
set(ORVEL_PACKAGE_MAINTAINER "orvel developers <orvel@example.invalid>" CACHE STRING
    "The package's maintainer, as \"name <address>\" (the default's host is reserved and reaches nobody)")
set(ORVEL_LICENSE "" CACHE STRING
    "orvel's licence as a machine-readable copyright file names it, e.g. MIT or GPL-3+ (empty: none chosen, all rights reserved)")
set(ORVEL_LICENSE_FILE "" CACHE FILEPATH
    "The licence's text, unless it is one of /usr/share/common-licenses")

# The changelog and the machine-readable copyright file Debian wants of
# every package.
set(ORVEL_CHANGELOG ${CMAKE_BINARY_DIR}/dist/changelog)
configure_file(${ORVEL_DIST_DIR}/changelog.in ${ORVEL_CHANGELOG} @ONLY)
orvel_gzip(${ORVEL_CHANGELOG} ${ORVEL_CHANGELOG}.gz)
add_custom_target(orvel_changelog ALL DEPENDS ${ORVEL_CHANGELOG}.gz)

# A licence paragraph's text is indented by one space, and its empty lines
# are written " .".
function(orvel_license_paragraph name text_var out_var)
  string(REGEX REPLACE "\n+$" "" text "${${text_var}}")
  string(REGEX REPLACE "\n[ \t]*\n" "\n.\n" text "${text}")
  string(REGEX REPLACE "\n[ \t]*\n" "\n.\n" text "${text}")
  string(REPLACE "\n" "\n " text "${text}")
  set(${out_var} "License: ${name}\n ${text}" PARENT_SCOPE)
endfunction()

if(ORVEL_LICENSE STREQUAL "")
  set(ORVEL_LICENSE_NAME all-rights-reserved)
  set(license_text "orvel has not been published under a licence yet, so its authors\nreserve all rights.")
elseif(ORVEL_LICENSE_FILE)
  set(ORVEL_LICENSE_NAME ${ORVEL_LICENSE})
  file(READ ${ORVEL_LICENSE_FILE} license_text)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ORVEL_LICENSE_FILE})
else()
  # A name such as GPL-3+ is the GPL-3 file with "or later".
  string(REGEX REPLACE "\\+$" "" common_name ${ORVEL_LICENSE})
  if(NOT EXISTS /usr/share/common-licenses/${common_name})
    message(FATAL_ERROR "ORVEL_LICENSE ${ORVEL_LICENSE} is not in /usr/share/common-licenses: give its text with ORVEL_LICENSE_FILE")
  endif()
  set(ORVEL_LICENSE_NAME ${ORVEL_LICENSE})
  set(license_text "On Debian systems the full text of this licence is in\n/usr/share/common-licenses/${common_name}.")
endif()
orvel_license_paragraph(${ORVEL_LICENSE_NAME} license_text ORVEL_LICENSE_PARAGRAPH)
set(ORVEL_COPYRIGHT ${CMAKE_BINARY_DIR}/dist/copyright)
configure_file(${ORVEL_DIST_DIR}/copyright.in ${ORVEL_COPYRIGHT} @ONLY)
install(FILES ${ORVEL_CHANGELOG}.gz ${ORVEL_COPYRIGHT} DESTINATION ${CMAKE_INSTALL_DOCDIR})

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
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ORVEL_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION x11)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# dpkg-shlibdeps turns the libraries the binary links into dependencies and
# adds them to the ones named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libcurl is loaded by name on the first download (src/sources/curl_library),
# so dpkg-shlibdeps cannot see it. 7.85 is the first that knows
# CURLOPT_PROTOCOLS_STR, which keeps redirects to the web protocols.
# FFmpeg's libraries are loaded by their sonames when the first video is
# opened (src/media/ffmpeg_library), likewise unseen; the versions are the
# ones whose sonames the build names, Debian 12's FFmpeg 5.1.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libcurl4 (>= 7.85.0), libavformat59 (>= 7:5.1), libavcodec59 (>= 7:5.1), libswscale6 (>= 7:5.1), libavutil57 (>= 7:5.1)")
# HTTPS downloads need the system's certificate store.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ca-certificates")
include(CPack)

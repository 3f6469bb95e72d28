# Install rules and the Debian package.  Paths are relative to the prefix,
# so that `cmake --install <build> --prefix <dir>` stays inside <dir>;
# the package installs under /usr, where Debian keeps programs,
# completions (/usr/share/...) and package units (/usr/lib/systemd/system,
# the same directory as /lib/systemd/system on Debian 12).
include(GNUInstallDirs)

install(TARGETS drovantis drovantis-agent RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The completion scripts are what `drovantis completion <shell>` prints.
set(_drovantis_completions ${PROJECT_BINARY_DIR}/completions)
add_custom_command(
  OUTPUT ${_drovantis_completions}/drovantis ${_drovantis_completions}/_drovantis
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_drovantis_completions}
  COMMAND drovantis-docgen bash --out ${_drovantis_completions}/drovantis
  COMMAND drovantis-docgen zsh --out ${_drovantis_completions}/_drovantis
  DEPENDS drovantis-docgen
  COMMENT "Writing the shell completion scripts"
  VERBATIM)
add_custom_target(drovantis_completions ALL
  DEPENDS ${_drovantis_completions}/drovantis ${_drovantis_completions}/_drovantis)
install(FILES ${_drovantis_completions}/drovantis
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES ${_drovantis_completions}/_drovantis
  DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)

# The unit names the installed agent, whose path is known only when the
# install runs (--prefix, or /usr for the package), so it is written then,
# by the same code as `drovantis-agent service install`.
set(_drovantis_unit_dir ${PROJECT_BINARY_DIR}/unit)
install(CODE "
  set(_agent \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/drovantis-agent\")
  execute_process(
    COMMAND \"$<TARGET_FILE:drovantis-docgen>\" unit \"\${_agent}\" --out \"${_drovantis_unit_dir}/drovantis-agent.service\"
    COMMAND_ERROR_IS_FATAL ANY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\" TYPE FILE
    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
    FILES \"${_drovantis_unit_dir}/drovantis-agent.service\")
")
file(MAKE_DIRECTORY ${_drovantis_unit_dir})

# The package version is the programs' own.
file(STRINGS ${PROJECT_SOURCE_DIR}/cmd/drovantis-agent/agent.h _drovantis_version_line
  REGEX "kVersion = \"[^\"]+\"")
string(REGEX REPLACE ".*kVersion = \"([^\"]+)\".*" "\\1" _drovantis_version "${_drovantis_version_line}")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME drovantis)
set(CPACK_PACKAGE_VERSION ${_drovantis_version})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "overlay networks over WireGuard tunnels: node agent and client")
set(CPACK_PACKAGE_DESCRIPTION "drovantis-agent joins this machine to clusters run by hub control servers \
and brings up their tunnels; drovantis is its command-line client.")
set(CPACK_PACKAGE_CONTACT "drovantis maintainers <root@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# Dependencies from the shared libraries the programs link (dpkg-shlibdeps),
# and the packages of those internal/ondemand opens by soname on first use,
# which no linker line names.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libarchive13, libqrencode4, libpng16-16")
include(CPack)

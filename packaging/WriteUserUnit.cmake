# Writes the systemd user unit at install time, so that ExecStart names the
# prefix the service is really installed under (cmake --install --prefix may
# differ from the configured one). Run from an install(CODE) rule with
#   UNIT_TEMPLATE  the unit template (tolvarine.service.in)
#   UNIT_OUTPUT    the unit file to write, installed by the next rule
# and CMAKE_INSTALL_PREFIX as the install sets it.
get_filename_component(unitPrefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
# systemd reads "%" as the start of a specifier and splits the command line
# at blanks: double the one, quote a path that holds the other.
string(REPLACE "%" "%%" TOLVARINE_UNIT_EXEC "${unitPrefix}/bin/tolvarine")
if(TOLVARINE_UNIT_EXEC MATCHES "[ \t]")
  set(TOLVARINE_UNIT_EXEC "\"${TOLVARINE_UNIT_EXEC}\"")
endif()
configure_file("${UNIT_TEMPLATE}" "${UNIT_OUTPUT}" @ONLY)

# Installs one systemd unit from packaging/ with the paths of this installation: the
# units in the source tree name /usr/local/bin, where a hand install puts the programs.
# Set by the install(CODE) before this script: DOVREL_UNIT_SOURCE (the unit file),
# DOVREL_UNIT_KIND ("system" or "user") and DOVREL_UNIT_ARGUMENTS (appended to ExecStart).
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr" AND DOVREL_UNIT_KIND STREQUAL "system")
    # Debian 12 keeps system units under /lib (its lintian flags /usr/lib/systemd/system).
    set(unit_dir "/lib/systemd/system")
else()
    set(unit_dir "${CMAKE_INSTALL_PREFIX}/lib/systemd/${DOVREL_UNIT_KIND}")
endif()
file(READ "${DOVREL_UNIT_SOURCE}" unit)
# The leading comment tells how to install the file by hand; it does not apply here.
string(REGEX REPLACE "^(#[^\n]*\n)+" "" unit "${unit}")
string(REPLACE "/usr/local/bin/" "${CMAKE_INSTALL_PREFIX}/bin/" unit "${unit}")
if(DOVREL_UNIT_ARGUMENTS)
    string(REGEX REPLACE "(\nExecStart=[^\n]*)" "\\1 ${DOVREL_UNIT_ARGUMENTS}" unit "${unit}")
endif()
get_filename_component(name "${DOVREL_UNIT_SOURCE}" NAME)
file(WRITE "$ENV{DESTDIR}${unit_dir}/${name}" "${unit}")
message(STATUS "Installing: $ENV{DESTDIR}${unit_dir}/${name}")

# Install-time half of the service installation: runs inside `cmake --install` and inside
# cpack, where CMAKE_INSTALL_PREFIX is the prefix being installed to (cpack: /usr, with
# DESTDIR pointing at its staging tree). The unit names absolute paths, so it is written here
# from that prefix rather than at configure time, and one build tree serves `--prefix
# /usr/local` and the Debian package alike.
#
# Set by the calling install(CODE): CONTROLLER_PACKAGING_SOURCE, CONTROLLER_PACKAGING_BINARY,
# CONTROLLER_INSTALL_BINDIR, CONTROLLER_INSTALL_SYSCONFDIR, CONTROLLER_SYSTEMD_UNITDIR.

set(prefix "${CMAKE_INSTALL_PREFIX}")
string(REGEX REPLACE "(.)/+$" "\\1" prefix "${prefix}")

# The GNU rules: the system prefix keeps its configuration in /etc, /opt/<x> in /etc/opt/<x>.
function(controller_install_path out dir)
  if(IS_ABSOLUTE "${dir}")
    set(path "${dir}")
  elseif(dir STREQUAL "etc" AND (prefix STREQUAL "/usr" OR prefix STREQUAL "/"))
    set(path "/etc")
  elseif(dir STREQUAL "etc" AND prefix MATCHES "^/opt/")
    set(path "/etc${prefix}")
  elseif(prefix STREQUAL "/")
    set(path "/${dir}")
  else()
    set(path "${prefix}/${dir}")
  endif()
  set(${out} "${path}" PARENT_SCOPE)
endfunction()

controller_install_path(CONTROLLER_BINDIR "${CONTROLLER_INSTALL_BINDIR}")
controller_install_path(CONTROLLER_SYSCONFDIR "${CONTROLLER_INSTALL_SYSCONFDIR}")
if(CONTROLLER_SYSTEMD_UNITDIR)
  controller_install_path(unitdir "${CONTROLLER_SYSTEMD_UNITDIR}")
else()
  controller_install_path(unitdir "lib/systemd/system")
endif()

configure_file("${CONTROLLER_PACKAGING_SOURCE}/controller.service.in"
  "${CONTROLLER_PACKAGING_BINARY}/controller.service" @ONLY)
file(INSTALL "${CONTROLLER_PACKAGING_BINARY}/controller.service"
  DESTINATION "${unitdir}"
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# The configuration may hold the hub's token: root only. An operator's edited file is never
# overwritten by a later install (the Debian package leaves that to dpkg's conffile handling).
set(confdir "${CONTROLLER_SYSCONFDIR}/controller")
if(EXISTS "$ENV{DESTDIR}${confdir}/config.yml")
  message(STATUS "Keeping: $ENV{DESTDIR}${confdir}/config.yml")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${confdir}/config.yml")
else()
  file(INSTALL "${CONTROLLER_PACKAGING_SOURCE}/config.yml"
    DESTINATION "${confdir}"
    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
endif()

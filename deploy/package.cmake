# The device package: install rules for the agent, its application directory, the service unit,
# the sudoers rule and the default settings, and the CPack settings of a Debian package.
# Build it with `cpack -G DEB` in the build directory (see deploy/README.md).
if(NOT TARGET agent)
  return() # a build without the agent (fuzzing) has nothing to package
endif()
set(TORKA_LIB /usr/lib/torka-agent)
set(TORKA_DEPLOY ${CMAKE_CURRENT_LIST_DIR})

install(TARGETS agent RUNTIME DESTINATION ${TORKA_LIB})
install(PROGRAMS ${TORKA_DEPLOY}/systemd/torka-agent-update DESTINATION ${TORKA_LIB})
install(DIRECTORY ${TORKA_DEPLOY}/app/dist ${TORKA_DEPLOY}/app/templates DESTINATION ${TORKA_LIB}/app
        PATTERN ".*keep" EXCLUDE)
install(DIRECTORY ${TORKA_DEPLOY}/app/scripts DESTINATION ${TORKA_LIB}/app
        FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                         WORLD_READ WORLD_EXECUTE
        PATTERN ".*keep" EXCLUDE)
install(FILES ${TORKA_DEPLOY}/systemd/torka-agent.service DESTINATION /lib/systemd/system)
install(FILES ${TORKA_DEPLOY}/systemd/orvl-torka-unit.conf
        DESTINATION /lib/systemd/system/netplan-wpa-.service.d)
install(FILES ${TORKA_DEPLOY}/sudoers/torka-agent DESTINATION /etc/sudoers.d
        PERMISSIONS OWNER_READ GROUP_READ)
install(FILES ${TORKA_DEPLOY}/debian/agent.json DESTINATION /etc/torka-agent)
install(FILES ${TORKA_DEPLOY}/README.md DESTINATION /usr/share/doc/torka-agent)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME torka-agent)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Network-analysis agent for a Wi-Fi and wired measuring device")
set(CPACK_PACKAGE_CONTACT "Network-analysis agent maintainers <root@localhost>")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "adduser, sudo, openssl, iw, iproute2, iputils-ping, iperf3, procps, netplan.io, util-linux, systemd")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${TORKA_DEPLOY}/debian/conffiles ${TORKA_DEPLOY}/debian/postinst ${TORKA_DEPLOY}/debian/prerm
    ${TORKA_DEPLOY}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

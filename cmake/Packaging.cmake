# The Debian package that `make package` builds: everything `cmake --install` puts in place,
# under /usr, with the program stripped. Its dependencies are those of the program's
# libraries, as dpkg-shlibdeps finds them, and what it starts or loads by name.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vantle-helper)
set(CPACK_PACKAGE_VENDOR "The Vantle authors")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "serves the Vantle TV app from this computer")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# The program finds Qt where the system keeps it; Qt's project setup would otherwise give
# the installed binary a run path beside itself ($ORIGIN), which Debian forbids.
set(CMAKE_SKIP_INSTALL_RPATH ON)
# Directories the install step makes on its own get the usual modes, whatever the umask.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(VANTLE_DEBIAN_VERSION ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})
# No public contact address exists yet; a reserved domain keeps mail from going astray.
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "The Vantle authors <maintainers@vantle.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Follows the summary above as the extended description.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION [=[VantleHelper is the computer's side of the Vantle TV companion. It runs the
local collector service that gathers the feed the TV app shows, checks its
health, announces it on the local network by DNS-SD through Avahi so that the
TV finds this computer by itself, and keeps the ZIP code for the weather feed.
One small window shows whether everything runs.]=])
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Started by name rather than linked: the collector's interpreter and the port's clean-up.
# The window's icons are SVG, which Qt reads through the plugins of libqt6svg6.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "python3, lsof, libqt6svg6")
# The announcement needs the system's mDNS daemon; Wayland sessions want Qt's native plugin
# (without it the program falls back to X11 through Xwayland).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "avahi-daemon, qt6-wayland")

include(CPack)

# The Debian package, made by CPack from what `cmake --install` puts under /usr.
# scripts/package.sh builds it from the release preset; Depends is computed by dpkg-shlibdeps
# from the libraries the programs link.
set(CPACK_PACKAGE_NAME ${ORVI_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "ORVI Kaleo Updater developers")
set(CPACK_PACKAGE_CONTACT ${ORVI_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware updater for ORVI Bluetooth Low Energy devices")
# Lines kept short: dpkg shows the description as it is written.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "ORVI Kaleo Updater installs a firmware image on an ORVI Bluetooth Low"
  "Energy device, or on a sensor plugged into one of the device's numbered"
  "ports. It scans for devices, sends the image in checked frames, shows the"
  "progress and every step in a log, and ends with a plain \"Done\" or \"Error\"."
  "This package holds the window program, orvi-kaleo-updater, and the"
  "command line for scripts and production lines, orvi-kaleo-update, which"
  "updates devices one after another or several at once over one or more"
  "adapters, can check that each comes back with the expected version, and"
  "reports each by exit status, text or JSON.")
set(CPACK_VERBATIM_VARIABLES ON) # values written to CPackConfig.cmake as they are, quotes included
set(CPACK_PACKAGE_INSTALL_DIRECTORY ${ORVI_PACKAGE_NAME})
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(CPACK_GENERATOR DEB)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT) # orvi-kaleo-updater_<version>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${ORVI_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Qt SQL's SQLite driver is a plugin, loaded at run time: without it no update runs (each device's
# row goes to the update record). CPack adds what dpkg-shlibdeps finds to this.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libqt6sql6-sqlite")
# Loaded at run time, so dpkg-shlibdeps cannot see them: BlueZ, which Qt Bluetooth talks to over
# D-Bus, and Qt's platform plugins (xcb, wayland), without which no window opens.
# setcap (libcap2-bin), with which the postinst gives the fast link's helper CAP_NET_ADMIN; without it
# the links run at the system's default interval.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "bluez, qt6-qpa-plugins, libcap2-bin")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${PROJECT_SOURCE_DIR}/resources/linux/debian/postinst")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_SOURCE_IGNORE_FILES "/\\.git" "/build/" "/build-") # regular expressions, written verbatim

include(CPack)

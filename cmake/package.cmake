# The Debian package, built by scripts/package with CPack: the files of
# `cmake --install` under /usr, the libraries' packages found by
# dpkg-shlibdeps, Wine recommended (the launcher works without it, but cannot
# start a Windows game). The description is English only: APT carries
# translated descriptions in its own translation files, not in the package,
# and the metainfo has the German summary for software centres.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME keelstart)
set(CPACK_PACKAGE_VENDOR Wendmoor)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

# KEELSTART_MAINTAINER (data/CMakeLists.txt) also signs the changelog.
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KEELSTART_MAINTAINER}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION games)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps names the libraries of the launcher and of the router
# helper (libminiupnpc).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The window's font is DejaVu Sans Condensed (the extra set); its boxes are
# laid out for that font's widths. Qt's own dialogs (the folder picker) speak
# German through Qt's translations.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-dejavu-core, fonts-dejavu-extra, qt6-translations-l10n")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS wine)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# An empty line separates paragraphs; CPack writes it as " ." in the control
# file.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "launcher for the strategy game Anno 1503 under Wine")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"Keelstart starts the Windows strategy game Anno 1503 under Wine. In one
window, whose texts are German as the game's are, a player keeps a list of
named installations of the game, chooses a single-player or a network game
and, for a network game, whether to join a server or to host one.

A hosting player sees the computer's LAN address and its Internet address.
A joining player can ask the game server at a typed address for its version
and session name before the game starts.")

include(CPack)

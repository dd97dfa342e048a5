# The Debian package, built by scripts/package with CPack: the files of
# `cmake --install` under /usr, the libraries' packages found by
# dpkg-shlibdeps, Wine recommended (the launcher works without it, but cannot
# start a Windows game), and the description in English and German.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME keelstart)
set(CPACK_PACKAGE_VENDOR Wendmoor)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(KEELSTART_MAINTAINER "Wendmoor" CACHE STRING "The Debian package's Maintainer field")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KEELSTART_MAINTAINER}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION games)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The window's font is DejaVu Sans Condensed (the extra set); its boxes are
# laid out for that font's widths.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-dejavu-core, fonts-dejavu-extra")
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

# German goes into the Description-de field, the form in which APT carries a
# translated description; CPack has no setting for it, so a step after the
# build adds it to the control file (cmake/debian-description-de.cmake).
set(CPACK_KEELSTART_DESCRIPTION_DE_SUMMARY "Starter für das Strategiespiel Anno 1503 unter Wine")
set(CPACK_KEELSTART_DESCRIPTION_DE
"Keelstart startet das Windows-Strategiespiel Anno 1503 unter Wine. In einem
Fenster, das wie das Spiel Deutsch spricht, führt ein Spieler eine Liste
benannter Installationen des Spiels, wählt ein Einzelspiel oder ein
Netzwerkspiel und beim Netzwerkspiel, ob er einem Server beitritt oder selbst
einen eröffnet.

Wer ein Spiel eröffnet, sieht die Adresse des Rechners im LAN und im
Internet. Wer beitritt, kann den Spielserver unter einer eingegebenen Adresse
vor dem Start nach Version und Sitzungsnamen fragen.")
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/debian-description-de.cmake)

include(CPack)

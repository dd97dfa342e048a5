#pragma once

#include <QString>

namespace keelstart {

// The folder in which the folder picker opens, so that a player who adds an
// installation starts where games lie:
// - the current installation's folder, where it exists on this system (a
//   Windows folder found through hostPath in the Wine prefix);
// - else the prefix's drive_c (winePrefix()), where it exists;
// - else the home folder.
// `installationFolder` is empty when no installation is chosen.
QString pickerStartFolder(const QString &installationFolder);

} // namespace keelstart

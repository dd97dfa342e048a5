#pragma once

#include <QString>

#include <optional>

namespace keelstart {

// The game's start-up program in `folder`: the folder, a separator and
// "1503Startup.exe", joined plainly. The separator is "\" for a Windows folder
// (drive letter and colon first) and "/" for any other.
QString programPathFor(const QString &folder);

// What a folder holds of Anno 1503, by its files (names compared without
// regard to case, as Windows does): the classic game, whose start-up program
// is 1503Startup.exe; the History Edition of 2020, a different 64-bit
// program, Anno1503.exe, that starts through Ubisoft Connect and plays no
// network game with the classic one; or neither.
enum class GameFolderKind { Classic, HistoryEdition, NoGame };
GameFolderKind gameFolderKind(const QString &hostFolder);

// The German line for a start whose 1503Startup.exe is missing from
// `folder` (as the installation names it; `hostFolder` is where it lies
// here): the History Edition named where it is one, else that the folder
// holds no game or does not exist.
QString missingGameCause(const QString &folder, const QString &hostFolder);

// The line the window shows for a folder just added as an installation that
// holds no classic game (the History Edition named where it is one);
// nothing for a folder with 1503Startup.exe.
std::optional<QString> addedFolderNote(const QString &hostFolder);

// The game writes its saves (SaveGame\<profile>\) and caches (Scenes\...)
// into its own folder. Where the player cannot write the folder, or its
// SaveGame folder where that exists, the German warning that names it; a
// start may go on once the player has read it. Nothing where both can be
// written.
std::optional<QString> unwritableGameFolder(const QString &hostFolder);

} // namespace keelstart

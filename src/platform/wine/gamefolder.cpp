/*
 * Looks up two program names in a game folder and turns what it finds into German text for the
 * player. gameFolderKind is the shared test behind both the cause of a failed start and the note
 * on an added folder. Paths named hostFolder are used for disk access, while the installation's
 * own spelling goes into messages.
 */
#include "gamefolder.h"

#include "advice.h"
#include "pathmapping.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <unistd.h>

namespace keelstart {

namespace {

// The path of the entry of `folder` that the game opens for `name`, if any.
QString entryNamed(const QString &folder, const QString &name)
{
    const std::optional<QString> entry = matchingEntry(folder, name);
    return entry ? QDir(folder).filePath(*entry) : QString();
}

bool writable(const QString &path)
{
    // A missing path or a read-only file system also fails this test, not just missing permission.
    return ::access(QFile::encodeName(path).constData(), W_OK) == 0;
}

} // namespace

QString programPathFor(const QString &folder)
{
    const QChar separator = isWindowsPath(folder) ? u'\\' : u'/';
    // GameStart::begin recovers the folder by cutting one separator plus this name off the end, so
    // both lengths must stay in step.
    return folder + separator + QStringLiteral("1503Startup.exe");
}

GameFolderKind gameFolderKind(const QString &hostFolder)
{
    // Tested first, so a folder holding both programs counts as classic.
    if (!entryNamed(hostFolder, QStringLiteral("1503Startup.exe")).isEmpty())
        return GameFolderKind::Classic;
    if (!entryNamed(hostFolder, QStringLiteral("Anno1503.exe")).isEmpty())
        return GameFolderKind::HistoryEdition;
    return GameFolderKind::NoGame;
}

QString missingGameCause(const QString &folder, const QString &hostFolder)
{
    if (folder.isEmpty())
        return adviceNoFolderEntered();
    // A plain file at this path is reported as a missing folder too.
    if (!QFileInfo(hostFolder).isDir())
        return adviceFolderMissing(folder);
    if (gameFolderKind(hostFolder) == GameFolderKind::HistoryEdition)
        return adviceHistoryEdition();
    return adviceNoGameInFolder(folder);
}

std::optional<QString> addedFolderNote(const QString &hostFolder)
{
    switch (gameFolderKind(hostFolder)) {
    case GameFolderKind::Classic:
        return std::nullopt;
    case GameFolderKind::HistoryEdition:
        return QStringLiteral("Hier liegt die History Edition, die Keelstart nicht startet.");
    case GameFolderKind::NoGame:
        break;
    }
    return QStringLiteral("Hier wurde Anno 1503 nicht gefunden (kein 1503Startup.exe).");
}

std::optional<QString> unwritableGameFolder(const QString &hostFolder)
{
    if (!QFileInfo(hostFolder).isDir())
        return std::nullopt; // the start itself says what is missing
    QString denied;
    if (!writable(hostFolder)) {
        denied = hostFolder;
    } else {
        // Reached only when the folder itself is writable, so the warning names one path.
        const QString saves = entryNamed(hostFolder, QStringLiteral("SaveGame"));
        if (!saves.isEmpty() && QFileInfo(saves).isDir() && !writable(saves))
            denied = saves;
    }
    if (denied.isEmpty())
        return std::nullopt;
    return adviceFolderNotWritable(denied);
}

} // namespace keelstart

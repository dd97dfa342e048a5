#include "gamefolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <unistd.h>

namespace keelstart {

namespace {

// The entry of `folder` named `name` without regard to case, if any.
QString entryNamed(const QString &folder, const QString &name)
{
    const QStringList entries =
        QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted);
    for (const QString &entry : entries) {
        if (entry.compare(name, Qt::CaseInsensitive) == 0)
            return QDir(folder).filePath(entry);
    }
    return QString();
}

QString quoted(const QString &value)
{
    return QStringLiteral("\u201e") + value + QStringLiteral("\u201c");
}

const QString kHistoryEdition = QStringLiteral(
    "In diesem Ordner liegt die History Edition von Anno 1503 (Anno1503.exe). Sie startet \u00fcber Ubisoft "
    "Connect und kann nicht mit der klassischen Ausgabe im Netzwerk spielen; Keelstart startet sie nicht.");

bool writable(const QString &path)
{
    return ::access(QFile::encodeName(path).constData(), W_OK) == 0;
}

} // namespace

GameFolderKind gameFolderKind(const QString &hostFolder)
{
    if (!entryNamed(hostFolder, QStringLiteral("1503Startup.exe")).isEmpty())
        return GameFolderKind::Classic;
    if (!entryNamed(hostFolder, QStringLiteral("Anno1503.exe")).isEmpty())
        return GameFolderKind::HistoryEdition;
    return GameFolderKind::NoGame;
}

QString missingGameCause(const QString &folder, const QString &hostFolder)
{
    if (folder.isEmpty())
        return QStringLiteral("F\u00fcr diese Installation ist kein Ordner eingetragen.");
    if (!QFileInfo(hostFolder).isDir())
        return QStringLiteral("Den Ordner %1 gibt es nicht.").arg(quoted(folder));
    if (gameFolderKind(hostFolder) == GameFolderKind::HistoryEdition)
        return kHistoryEdition;
    return QStringLiteral("Im Ordner %1 liegt kein 1503Startup.exe: Dort ist Anno 1503 nicht installiert.")
        .arg(quoted(folder));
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
        const QString saves = entryNamed(hostFolder, QStringLiteral("SaveGame"));
        if (!saves.isEmpty() && QFileInfo(saves).isDir() && !writable(saves))
            denied = saves;
    }
    if (denied.isEmpty())
        return std::nullopt;
    return QStringLiteral("In den Ordner %1 darf Anno 1503 nicht schreiben. Das Spiel legt dort seine "
                          "Spielst\u00e4nde und Zwischenspeicher ab: Speichern wird nicht gelingen. Bitte die "
                          "Schreibrechte geben (oder das Spiel in einen eigenen Ordner installieren).\n"
                          "Trotzdem starten?")
        .arg(quoted(denied));
}

} // namespace keelstart

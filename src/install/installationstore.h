#pragma once

#include <QList>
#include <QString>
#include <QStringList>

namespace keelstart {

class TRegistry;

// One installation as the registry holds it: the value's name and its text.
struct Installation
{
    QString name;
    QString folder;

    bool operator==(const Installation &) const = default;
};

// The installations in the registry: one text value per installation under
// the installation subkey (the settings key followed by "\Installations"),
// its name the installation's name, its text the folder; the game's own
// folder under HKEY_LOCAL_MACHINE\Software\Max-Design\ANNO1503 (GAMEPATH),
// only ever read; and LastInstallation, the name of the chosen one, under
// the settings key.
//
// Each operation on the subkey and the game key uses a registry object of
// its own for that operation only; LastInstallation goes through the
// window's registry object kept open on the settings key, so that it fails
// as every other setting does while that key is closed. Nothing is kept in
// memory: each call sees the registry as it is now.
//
// Errors are the registry's (RegistryError) and reach the caller; nothing
// here shows a message. Where the subkey or the game key cannot be opened,
// the operations say so in their results, as stated below.
class InstallationStore
{
public:
    // `settings` is the window's registry object; it must outlive the store.
    // `settingsKey` is its key's path below HKEY_CURRENT_USER.
    InstallationStore(TRegistry &settings, const QString &settingsKey);

    // The installation subkey's path below HKEY_CURRENT_USER.
    QString key() const;

    // What start-up lists, in this order of registry use: the subkey opened
    // with create, its values in the registry's enumeration order, each read
    // as text. Where that gives none (the subkey is empty or cannot be made),
    // the game key is opened without create; where it opens, its GAMEPATH
    // (empty text when missing) is stored as "Standard" (StoreInstallation)
    // and is the one entry. Else the result is empty.
    // A value of another type than text, here or as GAMEPATH, raises
    // "Invalid data type for '%s'" with its name.
    QList<Installation> load() const;

    // Writes `folder` as the value `name` unless one of that name (letter
    // case ignored, as the registry compares) already holds a folder: a
    // stored folder is never overwritten. Where the subkey can be neither
    // opened nor created, nothing is stored and nothing is raised. A value
    // `name` of another type than text raises "Invalid data type for '%s'".
    void StoreInstallation(const QString &name, const QString &folder) const;

    // Deletes the value `name` (letter case ignored); true exactly when one
    // was deleted. A missing subkey is not made: false.
    bool RemoveInstallation(const QString &name) const;

    enum class NameCheck { Free, Empty, Taken };
    // Whether a name the player typed may become a new installation: the
    // empty name could never be chosen for removal by its text (Empty); a
    // name equal, letter case ignored as the registry ignores it, to one of
    // `listed` or to a stored value's name would share that value (Taken).
    // Stored names are read only when `name` is not empty and none of
    // `listed` matches; a missing subkey is not made.
    NameCheck checkName(const QString &name, const QStringList &listed) const;

    // LastInstallation through the window's registry object: empty text when
    // missing or while the settings key is closed; another type raises
    // "Invalid data type for 'LastInstallation'".
    QString lastInstallation() const;
    // Raises "Failed to set data for 'LastInstallation'" when the write fails
    // (the settings key closed, the file not writable).
    void setLastInstallation(const QString &name) const;

    // The entry of `listed` chosen at start-up for the stored `last`: where
    // `last` is not empty, the first entry equal to it with letter case
    // ignored, and none (-1) where no entry is; where it is empty, the first
    // entry, or none for an empty list.
    static int chosenIndex(const QStringList &listed, const QString &last);

private:
    TRegistry &m_settings;
    QString m_settingsKey;
};

} // namespace keelstart

#include "installationstore.h"

#include "settings/hive.h"
#include "settings/registry.h"

#include <algorithm>

namespace keelstart {

namespace {

const QString GameKey = QStringLiteral("Software\\Max-Design\\ANNO1503");
const QString LastInstallation = QStringLiteral("LastInstallation");

} // namespace

InstallationStore::InstallationStore(TRegistry &settings, const QString &settingsKey)
    : m_settings(settings), m_settingsKey(settingsKey)
{
}

QString InstallationStore::key() const
{
    return m_settingsKey + QStringLiteral("\\Installations");
}

QList<Installation> InstallationStore::load() const
{
    QList<Installation> found;
    {
        TRegistry subkey;
        if (subkey.openKey(key(), true)) {
            QStringList names;
            subkey.getValueNames(names);
            found.reserve(names.size());
            for (const QString &name : std::as_const(names))
                found.append({name, subkey.readString(name)});
        }
    }
    if (!found.isEmpty())
        return found;

    // Seeded once from the game's own key. Only ever read: an account that
    // may not write the machine's keys still finds the game.
    TRegistry game;
    game.setRootKey(RootKey::LocalMachine);
    if (game.openKey(GameKey, false)) {
        const QString gamePath = game.readString(QStringLiteral("GAMEPATH"));
        StoreInstallation(QStringLiteral("Standard"), gamePath);
        found.append({QStringLiteral("Standard"), gamePath});
    }
    return found;
}

void InstallationStore::StoreInstallation(const QString &name, const QString &folder) const
{
    TRegistry subkey;
    if (subkey.openKey(key(), true) && subkey.readString(name).isEmpty())
        subkey.writeString(name, folder);
}

bool InstallationStore::RemoveInstallation(const QString &name) const
{
    TRegistry subkey;
    return subkey.openKey(key(), false) && subkey.deleteValue(name);
}

InstallationStore::NameCheck InstallationStore::checkName(const QString &name, const QStringList &listed) const
{
    if (name.isEmpty())
        return NameCheck::Empty;
    // Compared as the registry compares value names, since that comparison is
    // the one that would make two names share one value.
    const QString folded = hive::foldName(name);
    const auto holds = [&folded](const QStringList &names) {
        return std::any_of(names.begin(), names.end(),
                           [&folded](const QString &entry) { return hive::foldName(entry) == folded; });
    };
    if (holds(listed))
        return NameCheck::Taken;
    TRegistry subkey;
    if (!subkey.openKey(key(), false))
        return NameCheck::Free;
    QStringList stored;
    subkey.getValueNames(stored);
    return holds(stored) ? NameCheck::Taken : NameCheck::Free;
}

QString InstallationStore::lastInstallation() const
{
    return m_settings.readString(LastInstallation);
}

void InstallationStore::setLastInstallation(const QString &name) const
{
    m_settings.writeString(LastInstallation, name);
}

int InstallationStore::chosenIndex(const QStringList &listed, const QString &last)
{
    if (last.isEmpty())
        return listed.isEmpty() ? -1 : 0;
    // The list box's search for an exact text from its first entry on, which
    // compares this way.
    for (qsizetype i = 0; i < listed.size(); ++i) {
        if (listed.at(i).compare(last, Qt::CaseInsensitive) == 0)
            return int(i);
    }
    return -1;
}

} // namespace keelstart

#pragma once

#include <QFile>
#include <QString>
#include <QTemporaryDir>

// A fresh folder of the test's own for everything the settings touch: HOME
// (home/), XDG_CONFIG_HOME (config/, where user.reg is made) and WINEPREFIX
// (prefix/, whose system.reg is read) point into it while it lives, so that
// each test function starts without any settings file.
class SettingsHome
{
public:
    SettingsHome()
    {
        qputenv("HOME", QFile::encodeName(m_dir.path() + "/home"));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_dir.path() + "/config"));
        qputenv("WINEPREFIX", QFile::encodeName(m_dir.path() + "/prefix"));
    }

    bool isValid() const { return m_dir.isValid(); }
    QString path() const { return m_dir.path(); }
    QString userHive() const { return path() + QStringLiteral("/config/keelstart/user.reg"); }
    QString systemHive() const { return path() + QStringLiteral("/prefix/system.reg"); }

private:
    QTemporaryDir m_dir;
};

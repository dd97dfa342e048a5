#pragma once

#include "base/error.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QTemporaryDir>
#include <QTest>

#include <functional>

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

    // Writes a hive file as Wine writes one, its folder made first: the
    // header (`arch` "win32" or "win64"), then `body` (sections and values).
    static void writeHive(const QString &file, const QString &body, const QString &arch = QStringLiteral("win32"))
    {
        QDir().mkpath(QFileInfo(file).absolutePath());
        QFile f(file);
        QVERIFY2(f.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(file));
        f.write("WINE REGISTRY Version 2\n;; All keys relative to \\\\User\\\\S-1-5-21-0-0-0-1000\n\n#arch="
                + arch.toUtf8() + "\n\n" + body.toUtf8());
    }

private:
    QTemporaryDir m_dir;
};

// The text of the RegistryError that `operation` throws; empty when it throws
// none.
inline QString errorOf(const std::function<void()> &operation)
{
    try {
        operation();
    } catch (const keelstart::RegistryError &e) {
        return e.text();
    }
    return QString();
}

#include "wineprefix.h"

#include <QDir>
#include <QFile>

#include <pwd.h>
#include <unistd.h>

namespace keelstart {

QString homeFolder()
{
    QString home = qEnvironmentVariable("HOME");
    if (home.isEmpty()) {
        if (const passwd *pw = ::getpwuid(::getuid()))
            home = QFile::decodeName(pw->pw_dir);
    }
    return home;
}

QString winePrefix()
{
    QString prefix = qEnvironmentVariable("WINEPREFIX");
    if (prefix.isEmpty())
        prefix = homeFolder() + QStringLiteral("/.wine");
    else if (!QDir::isAbsolutePath(prefix))
        return QString();
    while (prefix.size() > 1 && prefix.endsWith(u'/'))
        prefix.chop(1);
    return prefix;
}

} // namespace keelstart

#include "helperprogram.h"

#include <QDir>
#include <QFileInfo>

namespace keelstart {

QString helperProgramPath(const QString &name)
{
    if (name.isEmpty())
        return QString();
    const QString self = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    if (self.isEmpty())
        return QString();
    const QString dir = QFileInfo(self).path();
    const QString beside = dir + u'/' + name;
    const QString installed = QDir::cleanPath(dir + QStringLiteral("/../lib/keelstart/") + name);
    if (!QFileInfo(beside).isFile() && QFileInfo(installed).isFile())
        return installed;
    return beside;
}

} // namespace keelstart

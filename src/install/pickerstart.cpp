#include "pickerstart.h"

#include "platform/wine/pathmapping.h"

#include <QFileInfo>

namespace keelstart {

QString pickerStartFolder(const QString &installationFolder)
{
    if (!installationFolder.isEmpty()) {
        const QFileInfo folder(hostPath(installationFolder));
        if (folder.isDir())
            return folder.absoluteFilePath();
    }
    if (const QString prefix = winePrefix(); !prefix.isEmpty()) {
        const QFileInfo driveC(prefix + QStringLiteral("/drive_c"));
        if (driveC.isDir())
            return driveC.absoluteFilePath();
    }
    return homeFolder();
}

} // namespace keelstart

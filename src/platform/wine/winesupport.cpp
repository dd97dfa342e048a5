#include "winesupport.h"

#include "advice.h"
#include "pathmapping.h"
#include "platform/process/fd.h"
#include "winelookup.h"

#include <QFile>
#include <QFileInfo>

#include <cstring>
#include <fcntl.h>
#include <vector>

namespace keelstart {

namespace {

quint16 le16(const char *at)
{
    return quint16(quint8(at[0]) | quint8(at[1]) << 8);
}

quint32 le32(const char *at)
{
    return quint32(le16(at)) | quint32(le16(at + 2)) << 16;
}

// The ELF header of `path` names a 32-bit x86 program (or a shared object,
// which Wine's loader is on some builds).
bool isI386Elf(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray head = file.read(20);
    return head.size() == 20 && head.startsWith("\x7f" "ELF") && head[4] == 1 /* ELFCLASS32 */
           && head[5] == 1 /* little-endian */ && le16(head.constData() + 18) == 3 /* EM_386 */;
}

} // namespace

bool beginsWithMZ(const QByteArray &path)
{
    const Fd fd(::open(path.constData(), O_RDONLY | O_CLOEXEC));
    if (!fd.ok())
        return false;
    char head[2];
    const ssize_t got = readRetrying(fd.get(), head, sizeof head);
    return got == 2 && head[0] == 'M' && head[1] == 'Z';
}

WindowsMachine windowsProgramMachine(const QByteArray &path)
{
    QFile file(QFile::decodeName(path));
    if (!file.open(QIODevice::ReadOnly))
        return WindowsMachine::Invalid;
    const QByteArray dos = file.read(64);
    if (dos.size() < 64 || !dos.startsWith("MZ"))
        return WindowsMachine::Invalid;
    const quint32 offset = le32(dos.constData() + 0x3c);
    if (offset > quint32(file.size()) || !file.seek(offset))
        return WindowsMachine::Invalid;
    // The signature, the file header (20 bytes) and the optional header's
    // magic.
    const QByteArray pe = file.read(26);
    if (pe.size() < 26 || !pe.startsWith(QByteArray("PE\0\0", 4)))
        return WindowsMachine::Invalid;
    const char *header = pe.constData() + 4;
    const quint16 machine = le16(header);
    const quint16 sections = le16(header + 2);
    const quint16 optionalSize = le16(header + 16);
    const quint16 characteristics = le16(header + 18);
    const quint16 magic = le16(header + 20);
    const bool executable = (characteristics & 0x0002) != 0; // IMAGE_FILE_EXECUTABLE_IMAGE
    const bool library = (characteristics & 0x2000) != 0;    // IMAGE_FILE_DLL
    // The section table must lie within the file: a truncated download or a
    // damaged copy ends before it.
    const qint64 tableEnd = qint64(offset) + 24 + optionalSize + 40 * qint64(sections);
    if (!executable || library || sections == 0 || optionalSize < 2 || tableEnd > file.size())
        return WindowsMachine::Invalid;
    if (machine == 0x014c && magic == 0x010b)
        return WindowsMachine::I386;
    if (machine == 0x8664 && magic == 0x020b)
        return WindowsMachine::Amd64;
    return WindowsMachine::Invalid;
}

PrefixArch prefixArch(const QString &prefix)
{
    QFile file(prefix + QStringLiteral("/system.reg"));
    // Only a regular file: opening a FIFO put there would block.
    if (!QFileInfo(file).isFile() || !file.open(QIODevice::ReadOnly))
        return PrefixArch::Unknown;
    // Wine writes it among the few lines of the header, before the first key.
    for (int line = 0; line < 100 && !file.atEnd(); ++line) {
        const QByteArray text = file.readLine(256).trimmed();
        if (text.startsWith('['))
            break;
        if (text == "#arch=win32")
            return PrefixArch::Win32;
        if (text == "#arch=win64")
            return PrefixArch::Win64;
    }
    return PrefixArch::Unknown;
}

bool prefixHas32BitPart(const QString &prefix)
{
    return QFileInfo(prefix + QStringLiteral("/drive_c/windows/syswow64/ntdll.dll")).isFile();
}

bool has32BitWineLoader(const QByteArray &wine)
{
    const QString command = QFile::decodeName(wine);
    const QString resolved = QFileInfo(command).canonicalFilePath();
    std::vector<QString> candidates;
    for (const QString &path : {command, resolved}) {
        if (path.isEmpty())
            continue;
        candidates.push_back(path);
        candidates.push_back(QFileInfo(path).path() + QStringLiteral("/wine"));
    }
    candidates.push_back(QStringLiteral("/usr/lib/wine/wine"));
    for (const QString &candidate : candidates) {
        if (isI386Elf(candidate))
            return true;
    }
    return false;
}

bool has32BitOpenGL(const QString &cache)
{
    QFile file(cache);
    if (!file.open(QIODevice::ReadOnly))
        return true;
    const QByteArray data = file.read(64 * 1024 * 1024);
    // glibc's cache: "glibc-ld.so.cache1.1", the number of entries and the
    // size of the string table, then 24-byte entries (flags, offsets of the
    // name and the path, counted from the start of this header, ...). Older
    // glibc put a cache of the format "ld.so-1.7.0" before it.
    static const QByteArray magic("glibc-ld.so.cache1.1");
    const qsizetype start = data.indexOf(magic);
    const qsizetype headerSize = 48;
    if (start < 0 || data.size() - start < headerSize)
        return true;
    const char *base = data.constData() + start;
    const qsizetype available = data.size() - start;
    const quint32 entries = le32(base + 20);
    if (entries > (available - headerSize) / 24)
        return true;
    for (quint32 i = 0; i < entries; ++i) {
        const char *entry = base + headerSize + 24 * qsizetype(i);
        const quint32 flags = le32(entry);
        const quint32 key = le32(entry + 4);
        if (key >= available)
            continue;
        // FLAG_ELF_LIBC6 without an architecture mark: the i386 libraries.
        // x86-64 ones carry FLAG_X8664_LIB64 (0x0300), x32 FLAG_X8664_LIBX32.
        if ((flags & 0x00ff) != 0x0003 || (flags & 0xff00) != 0)
            continue;
        const char *name = base + key;
        const size_t room = size_t(available - key);
        if (::strnlen(name, room) < room && std::strcmp(name, "libGL.so.1") == 0)
            return true;
    }
    return false;
}

std::optional<QString> startWarning(const QString &programPath)
{
    const QByteArray program = QFile::encodeName(hostPath(programPath));
    if (windowsProgramMachine(program) != WindowsMachine::I386)
        return std::nullopt;
    const WineLookup wine = findWine();
    if (wine.failure || !has32BitWineLoader(wine.path) || has32BitOpenGL())
        return std::nullopt;
    return adviceNoOpenGL32();
}

} // namespace keelstart

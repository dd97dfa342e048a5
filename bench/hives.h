#pragma once

// Hive files for the registry benchmarks, shaped as Wine writes them.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

#include <algorithm>

namespace keelstart::bench {

inline void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
}

// A 64-bit prefix's system.reg of about `bytes` bytes: COM class sections
// with text, dword and wrapped hex values, as a prefix with some software in
// it holds, and the game's key where Wine's depth-first order puts it (under
// Software\Wow6432Node, late in the file).
inline QByteArray machineHive(qsizetype bytes)
{
    QByteArray out = "WINE REGISTRY Version 2\n"
                     ";; All keys relative to REGISTRY\\\\Machine\n"
                     "\n"
                     "#arch=win64\n";
    const QByteArray game = "\n[Software\\\\Wow6432Node\\\\Max-Design\\\\ANNO1503] 1797359337\n"
                            "#time=1dd8cc225e08bb8\n"
                            "\"GAMEPATH\"=\"C:\\\\Games\\\\ANNO 1503\"\n"
                            "\"Version\"=dword:00000001\n";
    bool gameWritten = false;
    for (int i = 0; out.size() < bytes; ++i) {
        if (!gameWritten && out.size() > bytes * 85 / 100) {
            out += game;
            gameWritten = true;
        }
        const QByteArray id = QByteArray::number(0x10000000u + quint32(i) * 2654435761u, 16);
        out += "\n[Software\\\\Classes\\\\CLSID\\\\{" + id + "-0000-11d0-a1f4-00a0c90" + id.left(5)
               + "}\\\\InprocServer32] 1797359337\n"
                 "#time=1dd8cc225e08bb8\n"
                 "@=\"C:\\\\windows\\\\system32\\\\ole" + QByteArray::number(i % 97) + ".dll\"\n"
               + "\"ThreadingModel\"=\"Both\"\n"
                 "\"Flags\"=dword:0000" + QByteArray::number(1000 + i % 9000) + "\n"
               + "\"Data\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,16,\\\n"
                 "  17,18,19,1a,1b,1c,1d\n";
    }
    if (!gameWritten)
        out += game;
    return out;
}

// The launcher's user.reg with `installations` entries "Installation 0" ...,
// the last one chosen.
inline QByteArray userHive(int installations)
{
    QByteArray out = "WINE REGISTRY Version 2\n"
                     ";; All keys relative to REGISTRY\\\\User\\\\S-1-5-21-0-0-0-1000\n"
                     "\n"
                     "#arch=win64\n"
                     "\n"
                     "[Software\\\\Wendmoor\\\\Keelstart] 1797359337\n"
                     "#time=1dd8cc225e08bb8\n"
                     "\"GameType\"=dword:00000001\n"
                     "\"ClientServer\"=dword:00000000\n"
                     "\"ClientServerAddr\"=\"192.168.178.20\"\n"
                     "\"IpTimeout\"=dword:00001b58\n"
                     "\"IpServerUrl\"=\"http://127.0.0.1:9/whatismyip.php\"\n"
                     "\"LastInstallation\"=\"Installation "
                     + QByteArray::number(installations - 1)
                     + "\"\n"
                       "\n"
                       "[Software\\\\Wendmoor\\\\Keelstart\\\\Installations] 1797359337\n"
                       "#time=1dd8cc225e08bb8\n";
    for (int i = 0; i < installations; ++i)
        out += "\"Installation " + QByteArray::number(i) + "\"=\"C:\\\\Games\\\\ANNO 1503 (" + QByteArray::number(i)
               + ")\"\n";
    return out;
}

// The launcher's user.reg with one key `levels` levels below the settings
// key (elements "a", three bytes each in the file: 20,000 levels are 60 KB).
inline QByteArray deepUserHive(int levels)
{
    QByteArray out = userHive(1) + "\n[Software\\\\Wendmoor\\\\Keelstart";
    out.reserve(out.size() + 3 * levels + 64);
    for (int i = 0; i < levels; ++i)
        out += "\\\\a";
    return out + "] 1797359337\n\"Deep\"=dword:00000001\n";
}

// Its path below the settings key.
inline QString deepPath(int levels)
{
    QString path;
    path.reserve(2 * levels);
    for (int i = 0; i < levels; ++i)
        path += QStringLiteral("\\a");
    return path;
}

// A flat user.reg of at least `bytes` bytes: installations only.
inline QByteArray flatUserHive(qsizetype bytes)
{
    const QByteArray one = userHive(1);
    const QByteArray line = userHive(2).mid(one.size()); // the second installation's line
    const int count = int(1 + (std::max<qsizetype>(bytes - one.size(), 0) + line.size() - 1) / line.size());
    return userHive(count);
}

// The launcher's user.reg grown to `bytes` bytes (at most) with `count` short
// values in its Installations key: each of its own name ("v000001"=...), or
// (sameName) all of one name, as a file that a program wrote in a loop.
// Their data is padded so that the lines fill the size.
inline QByteArray bigUserHive(qsizetype bytes, int count, bool sameName)
{
    QByteArray out = userHive(1);
    const qsizetype perLine = (bytes - out.size()) / count;
    const qsizetype longer = (bytes - out.size()) % count; // lines one byte longer, so that the file fills the size
    out.reserve(bytes);
    for (int i = 0; i < count; ++i) {
        QByteArray line = sameName ? QByteArray("\"v\"=\"") : "\"v" + QByteArray::number(i).rightJustified(6, '0') + "\"=\"";
        line += QByteArray(std::max<qsizetype>(perLine + (i < longer) - line.size() - 2, 0), 'x') + "\"\n";
        out += line;
    }
    return out;
}

} // namespace keelstart::bench

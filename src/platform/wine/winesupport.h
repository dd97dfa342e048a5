#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace keelstart {

// Whether the file at `path` begins with "MZ": a Windows (or DOS) program,
// which Wine runs, not the system.
bool beginsWithMZ(const QByteArray &path);

// What a Windows program is built for, by its PE header: the machine field
// and the optional header's magic must agree (i386 with PE32, AMD64 with
// PE32+), and the file must say it is an executable image. Anything else
// (a DOS or 16-bit program, a truncated or damaged file, another machine) is
// Invalid: no Wine start helper can start it as the game.
enum class WindowsMachine { Invalid, I386, Amd64 };
WindowsMachine windowsProgramMachine(const QByteArray &path);

// The architecture a Wine prefix was made for, from the "#arch=" line in the
// head of its system.reg (up to its first key, at most 100 lines). Unknown
// while the prefix has no readable system.reg (Wine makes one on first use,
// as WINEARCH says), or where something other than a regular file has its
// name.
enum class PrefixArch { Unknown, Win32, Win64 };
PrefixArch prefixArch(const QString &prefix);

// Whether a 64-bit prefix holds its 32-bit half: Wine fills
// drive_c/windows/syswow64 only when it could run 32-bit code as it made the
// prefix, and a prefix made without leaves it empty for good.
bool prefixHas32BitPart(const QString &prefix);

// Whether the Wine found at `wine` (the command that starts programs: Wine's
// loader itself or a wrapper script as Debian's /usr/bin/wine) comes with a
// 32-bit loader: an i386 ELF program named "wine" in the loader's folder, in
// the wrapper's, or in /usr/lib/wine/ where Debian keeps it. Wine builds in
// the newer WoW64 mode run 32-bit programs without one, so its absence
// alone proves nothing; it explains a 32-bit start that failed.
bool has32BitWineLoader(const QByteArray &wine);

// Whether the dynamic linker's cache (ld.so.cache, in glibc's format "1.1")
// lists a 32-bit x86 libGL.so.1, the OpenGL library that Wine's 32-bit loader
// needs for the game's graphics. True where the cache cannot be read, since
// nothing can be said then.
bool has32BitOpenGL(const QString &cache = QStringLiteral("/etc/ld.so.cache"));

// What the player should know before `programPath` (as the installation names
// it, see hostPath) starts, although the start goes on: for a 32-bit Windows
// game that Wine's 32-bit loader will run, a missing 32-bit OpenGL library,
// without which the game ends at once.
std::optional<QString> startWarning(const QString &programPath);

} // namespace keelstart

// What the launcher reads before a Windows game starts: the architecture of
// the program from its PE header, that of a Wine prefix from its system.reg,
// whether a 64-bit prefix has its 32-bit half, whether Wine has a 32-bit
// loader, and whether the dynamic linker knows a 32-bit libGL (against
// caches that the system's own ldconfig writes).

#include "platform/wine/winesupport.h"

#include "support/gamestandin.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using namespace keelstart;
using namespace keelstart::test;

Q_DECLARE_METATYPE(keelstart::WindowsMachine)
Q_DECLARE_METATYPE(keelstart::PrefixArch)

namespace {

// `head` with the 16-bit value at `at` replaced.
QByteArray patched(QByteArray head, int at, quint16 value)
{
    head[at] = char(value & 0xff);
    head[at + 1] = char(value >> 8);
    return head;
}

// Offsets in peProgram()'s head: the file header follows the signature at 0x44.
constexpr int kMachine = 0x44;
constexpr int kSections = 0x46;
constexpr int kCharacteristics = 0x56;
constexpr int kMagic = 0x58;

QString ldconfig()
{
    for (const QString &path : {QStringLiteral("/sbin/ldconfig"), QStringLiteral("/usr/sbin/ldconfig")}) {
        if (QFile::exists(path))
            return path;
    }
    return QString();
}

// The libGL.so.1 of the system for `multiarch` (a folder under /usr/lib).
QString systemLibGL(const QString &multiarch)
{
    const QString path = QStringLiteral("/usr/lib/") + multiarch + QStringLiteral("/libGL.so.1");
    return QFile::exists(path) ? path : QString();
}

} // namespace

class TestWineSupport : public QObject
{
    Q_OBJECT

private slots:
    void programMachine_data();
    void programMachine();
    void prefixArch_data();
    void prefixArch();
    void prefix32BitPart();
    void wineLoader();
    void openGL32_data();
    void openGL32();
    void openGL32OfThisSystem();
};

void TestWineSupport::programMachine_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<WindowsMachine>("machine");

    const QByteArray pe32 = peProgram(0x14c);
    const QByteArray pe64 = peProgram(0x8664);
    QTest::newRow("i386, PE32") << pe32 << WindowsMachine::I386;
    QTest::newRow("AMD64, PE32+") << pe64 << WindowsMachine::Amd64;
    QTest::newRow("i386 with a PE32+ header") << patched(pe32, kMagic, 0x20b) << WindowsMachine::Invalid;
    QTest::newRow("AMD64 with a PE32 header") << patched(pe64, kMagic, 0x10b) << WindowsMachine::Invalid;
    QTest::newRow("ARM64") << patched(pe64, kMachine, 0xaa64) << WindowsMachine::Invalid;
    QTest::newRow("a DLL") << patched(pe32, kCharacteristics, 0x2102) << WindowsMachine::Invalid;
    QTest::newRow("not an executable image") << patched(pe32, kCharacteristics, 0x0100) << WindowsMachine::Invalid;
    QTest::newRow("no sections") << patched(pe32, kSections, 0) << WindowsMachine::Invalid;
    QTest::newRow("cut off inside the section table") << pe32.left(pe32.size() - 1) << WindowsMachine::Invalid;
    QTest::newRow("cut off after the DOS header") << pe32.left(64) << WindowsMachine::Invalid;
    QTest::newRow("a 16-bit program (NE)")
        << (pe32.left(64) + QByteArray("NE") + QByteArray(300, '\0')) << WindowsMachine::Invalid;
    QTest::newRow("header offset past the end")
        << patched(pe32, 0x3c, 0x7fff) << WindowsMachine::Invalid;
    QTest::newRow("MZ and nothing else") << QByteArray("MZ") << WindowsMachine::Invalid;
    QTest::newRow("empty file") << QByteArray() << WindowsMachine::Invalid;
}

void TestWineSupport::programMachine()
{
    QFETCH(QByteArray, content);
    QFETCH(WindowsMachine, machine);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("1503Startup.exe"));
    QVERIFY(writeFile(path, content, PlainFile));
    QCOMPARE(windowsProgramMachine(QFile::encodeName(path)), machine);
}

void TestWineSupport::prefixArch_data()
{
    QTest::addColumn<QByteArray>("systemReg"); // empty: none
    QTest::addColumn<bool>("fifo");            // a FIFO instead of the file
    QTest::addColumn<PrefixArch>("arch");

    const QByteArray head = "WINE REGISTRY Version 2\n;; All keys relative to REGISTRY\\\\Machine\n\n";
    QTest::newRow("64-bit") << head + "#arch=win64\n\n[Software] 1\n" << false << PrefixArch::Win64;
    QTest::newRow("32-bit") << head + "#arch=win32\n\n[Software] 1\n" << false << PrefixArch::Win32;
    QTest::newRow("no arch line") << head + "[Software] 1\n" << false << PrefixArch::Unknown;
    QTest::newRow("an arch line inside a key is no header")
        << head + "[Software] 1\n#arch=win32\n" << false << PrefixArch::Unknown;
    QTest::newRow("arch line after a long head")
        << head + QByteArray(";;\n").repeated(40) + "#arch=win32\n\n[Software] 1\n" << false << PrefixArch::Win32;
    QTest::newRow("no system.reg yet") << QByteArray() << false << PrefixArch::Unknown;
    // Nobody writes into it: opening it for reading would wait for ever.
    QTest::newRow("a FIFO is no system.reg") << QByteArray() << true << PrefixArch::Unknown;
}

void TestWineSupport::prefixArch()
{
    QFETCH(QByteArray, systemReg);
    QFETCH(bool, fifo);
    QFETCH(PrefixArch, arch);
    QTemporaryDir dir;
    const QString systemRegPath = dir.filePath(QStringLiteral("system.reg"));
    if (!systemReg.isEmpty())
        QVERIFY(writeFile(systemRegPath, systemReg, PlainFile));
    if (fifo)
        QCOMPARE(::mkfifo(QFile::encodeName(systemRegPath).constData(), 0600), 0);
    QCOMPARE(keelstart::prefixArch(dir.path()), arch);
}

void TestWineSupport::prefix32BitPart()
{
    QTemporaryDir dir;
    const QString syswow64 = dir.filePath(QStringLiteral("drive_c/windows/syswow64"));
    QVERIFY(QDir().mkpath(syswow64));
    QVERIFY(!prefixHas32BitPart(dir.path())); // empty, as a prefix made without wine32 keeps it
    QVERIFY(writeFile(syswow64 + QStringLiteral("/ntdll.dll"), peProgram(0x14c), PlainFile));
    QVERIFY(prefixHas32BitPart(dir.path()));
}

// A 32-bit loader beside the command or beside where it leads; a 64-bit
// one, or a script, is none. Debian's place for it, /usr/lib/wine/wine,
// counts for any command, so the cases are made where it is missing.
void TestWineSupport::wineLoader()
{
    if (QFile::exists(QStringLiteral("/usr/lib/wine/wine")))
        QVERIFY(has32BitWineLoader("/nonexistent/wine"));
    else
        QVERIFY(!has32BitWineLoader("/nonexistent/wine"));

    QTemporaryDir dir;
    // The probe program of the test scripts: a static i386 program.
    QByteArray elf32 = QByteArray("\x7f" "ELF\x01\x01\x01", 7) + QByteArray(9, '\0');
    elf32 += QByteArray("\x02\x00\x03\x00", 4) + QByteArray(40, '\0');
    QByteArray elf64 = QByteArray("\x7f" "ELF\x02\x01\x01", 7) + QByteArray(9, '\0');
    elf64 += QByteArray("\x02\x00\x3e\x00", 4) + QByteArray(40, '\0');
    QVERIFY(writeFile(dir.filePath(QStringLiteral("opt/bin/wine")), elf32, ExecutableFile));
    QVERIFY(writeFile(dir.filePath(QStringLiteral("opt/bin/wine64")), elf64, ExecutableFile));
    QVERIFY(writeFile(dir.filePath(QStringLiteral("bin/wine")), "#!/bin/sh\nexec wine64 \"$@\"\n", ExecutableFile));
    QVERIFY(QFile::link(dir.filePath(QStringLiteral("opt/bin/wine64")), dir.filePath(QStringLiteral("bin/wine64"))));
    QVERIFY(has32BitWineLoader(QFile::encodeName(dir.filePath(QStringLiteral("opt/bin/wine")))));
    QVERIFY(has32BitWineLoader(QFile::encodeName(dir.filePath(QStringLiteral("opt/bin/wine64")))));
    // Through a link: the folder it leads to.
    QVERIFY(has32BitWineLoader(QFile::encodeName(dir.filePath(QStringLiteral("bin/wine64")))));
    if (!QFile::exists(QStringLiteral("/usr/lib/wine/wine"))) {
        QVERIFY(!has32BitWineLoader(QFile::encodeName(dir.filePath(QStringLiteral("bin/wine")))));
        QVERIFY(QFile::remove(dir.filePath(QStringLiteral("opt/bin/wine"))));
        QVERIFY(!has32BitWineLoader(QFile::encodeName(dir.filePath(QStringLiteral("opt/bin/wine64")))));
    }
}

void TestWineSupport::openGL32_data()
{
    // Which of the system's libGL.so.1 the cache lists: "i386", "x86_64",
    // both or none.
    QTest::addColumn<QStringList>("libraries");
    QTest::addColumn<bool>("expected");
    QTest::newRow("none") << QStringList() << false;
    QTest::newRow("x86_64 only") << QStringList{"x86_64-linux-gnu"} << false;
    QTest::newRow("i386 only") << QStringList{"i386-linux-gnu"} << true;
    QTest::newRow("both") << QStringList{"x86_64-linux-gnu", "i386-linux-gnu"} << true;
}

// Caches written by the system's ldconfig from folders that hold a copy of
// the system's libGL.so.1 of each architecture asked for.
void TestWineSupport::openGL32()
{
    QFETCH(QStringList, libraries);
    QFETCH(bool, expected);
    const QString tool = ldconfig();
    if (tool.isEmpty())
        QSKIP("no ldconfig");
    QTemporaryDir dir;
    QByteArray conf;
    for (const QString &multiarch : std::as_const(libraries)) {
        const QString library = systemLibGL(multiarch);
        if (library.isEmpty())
            QSKIP(qPrintable(QStringLiteral("this system has no %1 libGL.so.1 (libgl1:%2)")
                                 .arg(multiarch, multiarch.startsWith(u'i') ? QStringLiteral("i386")
                                                                             : QStringLiteral("amd64"))));
        const QString folder = dir.filePath(multiarch);
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(QFile::copy(library, folder + QStringLiteral("/libGL.so.1")));
        conf += QFile::encodeName(folder) + '\n';
    }
    QVERIFY(writeFile(dir.filePath(QStringLiteral("ld.so.conf")), conf, PlainFile));
    const QString cache = dir.filePath(QStringLiteral("ld.so.cache"));
    // -X: no links made in the folders. The trusted system folders are always
    // scanned, and hold only the machine's own libraries.
    QProcess run;
    run.start(tool, {QStringLiteral("-X"), QStringLiteral("-C"), cache, QStringLiteral("-f"),
                     dir.filePath(QStringLiteral("ld.so.conf"))});
    QVERIFY(run.waitForFinished(30000));
    QCOMPARE(run.exitCode(), 0);
    QVERIFY(QFile::exists(cache));
    QCOMPARE(has32BitOpenGL(cache), expected);
}

// The launcher reads the system's cache as `ldconfig -p` prints it: a line
// "libGL.so.1 (libc6) => ..." without x86-64 is the i386 library.
void TestWineSupport::openGL32OfThisSystem()
{
    const QString tool = ldconfig();
    if (tool.isEmpty())
        QSKIP("no ldconfig");
    QProcess run;
    run.start(tool, {QStringLiteral("-p")});
    QVERIFY(run.waitForFinished(30000));
    bool listed = false;
    for (const QByteArray &line : run.readAllStandardOutput().split('\n')) {
        const QByteArray text = line.trimmed();
        if (text.startsWith("libGL.so.1 (libc6") && !text.contains("x86-64") && !text.contains("x32"))
            listed = true;
    }
    QCOMPARE(has32BitOpenGL(), listed);
    QVERIFY(has32BitOpenGL(QStringLiteral("/nonexistent/ld.so.cache"))); // nothing known: no warning
}

QTEST_GUILESS_MAIN(TestWineSupport)
#include "tst_winesupport.moc"

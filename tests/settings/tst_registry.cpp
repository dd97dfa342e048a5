// The registry object over real hive files in a temporary folder: its
// operations and errors, the path rules, names without regard to case, the
// enumeration order, Wine's system.reg of a 64-bit prefix, rewrites that keep
// what they do not change, concurrent writers, broken and unwritable files.
#include "base/error.h"
#include "settings/registry.h"
#include "support/settingshome.h"

#include <QtTest>

#include <QRandomGenerator>

#include <csignal>
#include <ctime>
#include <sched.h>
#include <sys/mount.h>
#include <functional>
#include <sys/resource.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

using keelstart::RegistryError;
using keelstart::RootKey;
using keelstart::TRegistry;

namespace {

// Without a leading backslash the path is taken from the current key if one is open, and from the
// root otherwise. Tests that already hold a key therefore put a backslash in front of it.
const QString kSettings = QStringLiteral("Software\\Wendmoor\\Keelstart");

const QByteArray kUserHeader = "WINE REGISTRY Version 2\n"
                               ";; All keys relative to REGISTRY\\\\User\\\\S-1-5-21-0-0-0-1000\n"
                               "\n"
                               "#arch=win64\n";

// An excerpt of a 64-bit prefix's system.reg as wineserver writes it, with a
// key in both views and CRLF line ends added by an editor.
const QByteArray kSystemReg =
    "WINE REGISTRY Version 2\n"
    ";; All keys relative to REGISTRY\\\\Machine\n"
    "\n"
    "#arch=win64\n"
    "\n"
    "[Software\\\\Classes\\\\.txt] 1797359337\n"
    "#time=1dd8cc225e08bb8\n"
    "@=\"txtfile\"\n"
    "\"Content Type\"=\"text/plain\"\n"
    "\n"
    "[Software\\\\Max-Design\\\\ANNO1503] 1797359337\n"
    "#time=1dd8cc225e08bb8\n"
    "\"GAMEPATH\"=\"C:\\\\Games\\\\native\"\n"
    "\n"
    "[Software\\\\OnlyPlain\\\\Key] 1797359337\n"
    "#time=1dd8cc225e08bb8\n"
    "\"v\"=\"plain\"\n"
    "\n"
    "[Software\\\\Wow6432Node\\\\Classes] 1797359337\n"
    "#time=1dd8cc225e08bb8\n"
    "#link\n"
    "\"SymbolicLinkValue\"=hex(6):5c,00,52,00,45,00,47,00,49,00,53,00,54,00,52,00,59,00,\\\n"
    "  5c,00,4d,00,61,00,63,00,68,00,69,00,6e,00,65,00,5c,00,53,00,6f,00,66,00,74,00,\\\n"
    "  77,00,61,00,72,00,65,00,5c,00,43,00,6c,00,61,00,73,00,73,00,65,00,73,00\n"
    "\n"
    "[Software\\\\Wow6432Node\\\\Max-Design\\\\ANNO1503] 1797359337\n"
    "#time=1dd8cc225e08bb8\n"
    "\"GAMEPATH\"=\"C:\\\\Games\\\\ANNO 1503\"\n"
    "\"Spieltyp \\xdc\"=\"Gr\\xf6\\x00dfe \\\"quoted\\\" \\\\back\"\n"
    "\"Oct\"=\"a\\011b\\0c\"\n"
    "\"Wrapped\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,16,\\\n"
    "  17,18,19,1a,1b,1c,1d\n"
    "\"Version\"=dword:00000001\n";

// Expects bare line feeds: text that already has CRLF would get a second carriage return. The
// parameter is a copy, so the constants passed in stay as they are.
QByteArray crlf(QByteArray bytes)
{
    return bytes.replace("\n", "\r\n");
}

// The list starts with an entry that no hive here contains. If getValueNames() appended to the
// list, or left it alone when there is no key, that entry would turn up in the comparison.
QStringList valueNames(const TRegistry &r)
{
    QStringList names{"stale"};
    r.getValueNames(names);
    return names;
}

} // namespace

// The tests write a hive as raw bytes, act on it through TRegistry, and then check both what the
// object returns and the bytes on disk, often with a second object that starts without a current
// key. Where a second process is needed they start the program REGISTRY_WRITER with a key, a name
// prefix and a count, and send it a line "go"; it writes integers such as a0=0, a1=1 and so on.
class TestRegistry : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    // Qt Test takes a slot with the name of a test plus _data as the source of its rows, so the
    // two names must be changed together. The tests run in the order in which they are declared
    // here.
    void firstWriteCreatesFile_data();
    void firstWriteCreatesFile();
    void hivePathsFollowEnvironment();
    void openKey_data();
    void openKey();
    void setRootKeyClosesOnChange();
    void readInteger_data();
    void readInteger();
    void readString_data();
    void readString();
    void writeReplacesAnyType_data();
    void writeReplacesAnyType();
    void deleteValue_data();
    void deleteValue();
    void withoutCurrentKey();
    void caseInsensitiveNames();
    void enumerationOrder();
    void readsSeeFileAsItIsNow();
    void localMachine_data();
    void localMachine();
    void localMachineIsOnlyRead();
    void rewriteKeepsUntouchedBytes();
    void concurrentWritersLoseNothing();
    void brokenFileIsLeftAlone_data();
    void brokenFileIsLeftAlone();
    void largestFileIsRead();
    void sameValueInFullFile();
    void writeFailure_data();
    void writeFailure();
    void settingsKeyCannotBeMade_data();
    void settingsKeyCannotBeMade();
    void linkAndModeSurviveRewrite();
    void readOnlyFileStaysReadOnly_data();
    void readOnlyFileStaysReadOnly();
    void newFilesFollowUmask_data();
    void newFilesFollowUmask();
    void staleTemporaryFilesRemoved();
    void killedWritersLeaveNoTemporaryFiles();
    void inPlaceChangesAreSeen();
    void machineHiveScan_data();
    void machineHiveScan();
    void deepKeys_data();
    // When it runs as root this test moves the process into a mount namespace of its own and does
    // not move it back, so the slots declared after it run there too.
    void coarseTimestampsLoseNothing();
    void linkedPathsShareTheLock_data();
    void linkedPathsShareTheLock();
    void deepKeys();

private:
    // The two paths come from the home of the running row. They can be asked for between init()
    // and cleanup(), but not in a _data function, which runs before init() when m_home is empty.
    QString userHive() const { return m_home->userHive(); }
    QString systemHive() const { return m_home->systemHive(); }
    static void writeFile(const QString &path, const QByteArray &bytes);
    static QByteArray readFile(const QString &path);
    // The user hive with `body` under the settings key.
    void writeSettings(const QByteArray &body)
    {
        writeFile(userHive(), kUserHeader + "\n[Software\\\\Wendmoor\\\\Keelstart] 1\n" + body);
    }

    // Names in the settings folder other than user.reg and its lock.
    QStringList strayFiles() const
    {
        // The filter takes in folders, hidden files, and also FIFOs and broken links, so that
        // nothing left behind goes unnoticed. The names come sorted, which the tests that compare
        // the list rely on.
        QStringList names = QDir(QFileInfo(userHive()).absolutePath())
                                .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        names.removeAll("user.reg");
        names.removeAll("user.reg.lock");
        return names;
    }

    // Made anew by init() and dropped by cleanup() for each row.
    std::unique_ptr<SettingsHome> m_home;
};

// Makes the folders on the way and writes the file in place: an existing file keeps its inode, and
// a symbolic link is followed. A failed check marks the test as failed but returns from this
// helper only, so the caller goes on.
void TestRegistry::writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY2(f.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(path));
    QCOMPARE(f.write(bytes), bytes.size());
}

// A file that is missing or cannot be opened reads as empty, so a comparison with the expected
// content fails and prints the difference.
QByteArray TestRegistry::readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Gives each test function and each data row its own home. Otherwise a hive, a lock file or
// changed permissions from one row would decide the outcome of the next.
void TestRegistry::init()
{
    m_home = std::make_unique<SettingsHome>();
    QVERIFY(m_home->isValid());
    // Any warning not announced by a test is a failure.
    QTest::failOnWarning(QRegularExpression(".*"));
}

void TestRegistry::cleanup()
{
    // Ends the old home before the next one is built. With the assignment in init() alone, the new
    // one would be built first and the old one destroyed after it.
    m_home.reset();
}

// A new user.reg takes its #arch from the prefix's system.reg. Where there is no prefix, the
// pointer size of the build decides, so a 64-bit build expects win64.
void TestRegistry::firstWriteCreatesFile_data()
{
    QTest::addColumn<QByteArray>("prefixArch"); // empty: no prefix
    QTest::addColumn<QByteArray>("arch");

    QTest::newRow("64-bit prefix") << QByteArray("win64") << QByteArray("win64");
    QTest::newRow("32-bit prefix") << QByteArray("win32") << QByteArray("win32");
    QTest::newRow("no prefix") << QByteArray() << QByteArray(sizeof(void *) == 8 ? "win64" : "win32");
}

// Follows the hive from nothing to two keys: an open without create leaves no trace, an open with
// create writes the file, and a second object then finds the key through the file alone.
void TestRegistry::firstWriteCreatesFile()
{
    QFETCH(QByteArray, prefixArch);
    QFETCH(QByteArray, arch);
    if (!prefixArch.isEmpty())
        writeFile(systemHive(), "WINE REGISTRY Version 2\n\n#arch=" + prefixArch + "\n");

    TRegistry r;
    // A failed lookup must not even make the settings folder, hence the check on the folder itself
    // and not on user.reg.
    QVERIFY(!r.openKey(kSettings, false));
    QVERIFY(!QFileInfo::exists(m_home->path() + "/config/keelstart"));

    // Opening with create is a write: the key exists at once, without values.
    QVERIFY(r.openKey(kSettings, true));
    QCOMPARE(r.currentPath(), kSettings);
    const QByteArray bytes = readFile(userHive());
    // The fixed part is escaped because brackets, backslashes and dots mean something in a
    // pattern. The raw part at the end allows for what differs from run to run: the decimal number
    // after the key and the hex number after #time. The pattern is anchored, so any further line
    // in the file fails it.
    const QRegularExpression shape(QRegularExpression::anchoredPattern(QRegularExpression::escape(
        "WINE REGISTRY Version 2\n"
        ";; All keys relative to REGISTRY\\\\User\\\\S-1-5-21-0-0-0-1000\n"
        "\n"
        "#arch=" + QString::fromLatin1(arch) + "\n"
        "\n"
        "[Software\\\\Wendmoor\\\\Keelstart] ") + R"(\d+\n#time=[0-9a-f]+\n)"));
    QVERIFY2(shape.match(QString::fromLatin1(bytes)).hasMatch(), bytes.constData());
    QCOMPARE(valueNames(r), QStringList());

    TRegistry other;
    // This object has not seen the write of the first one, so finding the key shows that it
    // reached the disk. The next open is relative to the key opened here.
    QVERIFY(other.openKey("\\" + kSettings, false));
    QVERIFY(other.openKey("Installations", true));
    QCOMPARE(other.currentPath(), kSettings + "\\Installations");
    QVERIFY(readFile(userHive()).contains("\n[Software\\\\Wendmoor\\\\Keelstart\\\\Installations] "));
    // The lock file stays beside the hive; no temporary file is left.
    QCOMPARE(QDir(m_home->path() + "/config/keelstart").entryList(QDir::Files | QDir::Hidden),
             QStringList({"user.reg", "user.reg.lock"}));
}

// Walks through the environment step by step, and the steps build on each other: the object keeps
// its current key from one to the next, which is why the later paths start with a backslash.
void TestRegistry::hivePathsFollowEnvironment()
{
    const QString home = m_home->path() + "/home";
    const QString other = m_home->path() + "/other";
    writeFile(home + "/.wine/system.reg", "WINE REGISTRY Version 2\n\n[Software\\\\Home]\n");
    writeFile(other + "/system.reg", "WINE REGISTRY Version 2\n\n[Software\\\\Other]\n");

    TRegistry r;
    qunsetenv("XDG_CONFIG_HOME");
    QVERIFY(r.openKey("Unset", true));
    QVERIFY(QFileInfo::exists(home + "/.config/keelstart/user.reg"));
    // The variable is set but relative, so the key must land in the same file under the home
    // folder as in the step before.
    qputenv("XDG_CONFIG_HOME", "relative/config"); // not absolute: ignored
    QVERIFY(r.openKey("\\Relative", true));
    QVERIFY(readFile(home + "/.config/keelstart/user.reg").contains("[Relative]"));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(other));
    QVERIFY(r.openKey("\\Set", true));
    QVERIFY(readFile(other + "/keelstart/user.reg").contains("[Set]"));
    // A key stays with the file it was opened in.
    qunsetenv("XDG_CONFIG_HOME");
    // The current key is Set, opened while the variable pointed to the other folder. The variable
    // is gone by now, and a write that worked out the path again would go to the file in the home
    // folder.
    r.writeInteger("Where", 1);
    QVERIFY(readFile(other + "/keelstart/user.reg").contains("\"Where\"=dword:00000001"));

    // Changing the root closes the current key, so the first open below needs no backslash in
    // front.
    r.setRootKey(RootKey::LocalMachine);
    qunsetenv("WINEPREFIX");
    // With WINEPREFIX unset the hive is the one in .wine of the home folder, which has the key
    // Home but not Other.
    QVERIFY(r.openKey("Software\\Home", false));
    QVERIFY(!r.openKey("\\Software\\Other", false));
    // Slashes at the end of the prefix must not get in the way of finding system.reg.
    qputenv("WINEPREFIX", QFile::encodeName(other + "//"));
    QVERIFY(r.openKey("\\Software\\Other", false));
    qputenv("WINEPREFIX", "relative/prefix"); // Wine refuses it, so there is no prefix
    QVERIFY(!r.openKey("\\Software\\Other", false));
    // The open just before failed, and a failed open leaves the key opened earlier in place.
    QCOMPARE(r.currentPath(), QString("Software\\Other"));
}

// The rows use a file with the two sections A\B\C and X. A and A\B have no section of their own
// but exist because a deeper key names them. An open that fails keeps the current key, as in the
// row that looks for X below A.
void TestRegistry::openKey_data()
{
    QTest::addColumn<QString>("before"); // opened first, without create; empty: none
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("create");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("after"); // current path afterwards; "-": no current key
    QTest::addColumn<bool>("written");

    QTest::newRow("absolute") << "" << "\\A\\B" << false << true << "A\\B" << false;
    QTest::newRow("relative to the root") << "" << "A\\B" << false << true << "A\\B" << false;
    QTest::newRow("relative to the current key") << "A" << "B\\C" << false << true << "A\\B\\C" << false;
    QTest::newRow("absolute ignores the current key") << "A" << "\\X" << false << true << "X" << false;
    QTest::newRow("relative, missing below current") << "A" << "X" << false << false << "A" << false;
    QTest::newRow("missing without create") << "" << "Nope" << false << false << "-" << false;
    QTest::newRow("name prefix is no key") << "" << "A\\Bx" << false << false << "-" << false;
    QTest::newRow("parent without section") << "" << "A" << false << true << "A" << false;
    // The current path keeps the spelling of the caller and not the one in the file.
    QTest::newRow("other letter case") << "" << "a\\b\\C" << false << true << "a\\b\\C" << false;
    // Empty elements are dropped: the doubled backslash and the one at the end leave A\B.
    QTest::newRow("doubled and trailing backslashes") << "" << "A\\\\B\\" << false << true << "A\\B" << false;
    // An empty path adds nothing to where it starts: without a current key that is the root, and
    // with A open, as in the next row, it is A again.
    QTest::newRow("empty path opens the root") << "" << "" << false << true << "" << false;
    QTest::newRow("empty path with create") << "A" << "" << true << true << "A" << false;
    QTest::newRow("create below current") << "A" << "New\\Sub" << true << true << "A\\New\\Sub" << true;
    QTest::newRow("create from the root") << "A" << "\\New" << true << true << "New" << true;
    // Create on a key that exists must leave the file alone, whatever the letter case; a needless
    // rewrite would show in the comparison of the bytes.
    QTest::newRow("create existing writes nothing") << "" << "a\\B\\c" << true << true << "a\\B\\c" << false;
}

void TestRegistry::openKey()
{
    QFETCH(QString, before);
    QFETCH(QString, path);
    QFETCH(bool, create);
    QFETCH(bool, ok);
    QFETCH(QString, after);
    QFETCH(bool, written);
    const QByteArray initial = kUserHeader + "\n[A\\\\B\\\\C] 1\n\"v\"=\"abc\"\n\n[X] 1\n";
    writeFile(userHive(), initial);

    TRegistry r;
    if (!before.isEmpty())
        QVERIFY(r.openKey(before, false));
    QCOMPARE(r.openKey(path, create), ok);
    // The root has an empty path too, so the rows mark "no current key" with a dash and
    // hasCurrentKey() is checked apart from currentPath().
    QCOMPARE(r.hasCurrentKey(), after != "-");
    QCOMPARE(r.currentPath(), after == "-" ? QString() : after);
    // Compares the whole file, so even a changed time line counts as written.
    QCOMPARE(readFile(userHive()) != initial, written);
    if (r.hasCurrentKey()) {
        // A new object looks the path up from the root, which shows that the key exists in the
        // file and not just in the state of the first object.
        TRegistry check;
        QVERIFY(check.openKey("\\" + after, false));
    }
}

void TestRegistry::setRootKeyClosesOnChange()
{
    writeSettings("");
    TRegistry r;
    QCOMPARE(r.rootKey(), RootKey::CurrentUser);
    QVERIFY(r.openKey(kSettings, false));
    // Setting the root that is set already must keep the key; the change to the other root a few
    // lines below must close it.
    r.setRootKey(RootKey::CurrentUser);
    QVERIFY(r.hasCurrentKey());
    r.setRootKey(RootKey::LocalMachine);
    QCOMPARE(r.rootKey(), RootKey::LocalMachine);
    QVERIFY(!r.hasCurrentKey());
    QCOMPARE(r.currentPath(), QString());
    QVERIFY(!r.openKey(kSettings, false)); // now looked up in system.reg
    // No key is open at this point, since the open above failed: closing must be possible without
    // one.
    r.closeKey();
    QVERIFY(!r.hasCurrentKey());
}

// The size decides before the type. A value that is missing or longer than 4 bytes fails with
// "Failed to get data"; one of up to 4 bytes but not a dword fails with "Invalid data type". So
// "a", 4 bytes as UTF-16 with its NUL, gives the type error, and "ab" with 6 bytes gives the
// other.
void TestRegistry::readInteger_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("value");
    QTest::addColumn<QString>("error");

    const QString get = QStringLiteral("Failed to get data for '%1'");
    const QString type = QStringLiteral("Invalid data type for '%1'");
    QTest::newRow("dword") << QByteArray(R"("I"=dword:0000002a)") << "I" << 42 << "";
    // The 32 bits are taken as a signed number: fffffffd is -3.
    QTest::newRow("negative") << QByteArray(R"("I"=dword:fffffffd)") << "I" << -3 << "";
    QTest::newRow("name in other case") << QByteArray(R"("GameType"=dword:1)") << "GAMETYPE" << 1 << "";
    QTest::newRow("default value") << QByteArray(R"(@=dword:5)") << "" << 5 << "";
    // A short dword is filled up with zero bytes at the high end: 01,02 is 0x0201, or 513.
    QTest::newRow("dword of 2 bytes") << QByteArray(R"("I"=hex(4):01,02)") << "I" << 0x0201 << "";
    QTest::newRow("dword of 5 bytes") << QByteArray(R"("I"=hex(4):01,02,03,04,05)") << "I" << 0 << get.arg("I");
    QTest::newRow("missing") << QByteArray() << "I" << 0 << get.arg("I");
    QTest::newRow("text of 4 bytes") << QByteArray(R"("I"="a")") << "I" << 0 << type.arg("I");
    QTest::newRow("empty text") << QByteArray(R"("I"="")") << "I" << 0 << type.arg("I");
    QTest::newRow("text of 6 bytes") << QByteArray(R"("I"="ab")") << "I" << 0 << get.arg("I");
    QTest::newRow("expand text of 4 bytes") << QByteArray(R"("I"=str(2):"a")") << "I" << 0 << type.arg("I");
    QTest::newRow("binary of 4 bytes") << QByteArray(R"("I"=hex:01,02,03,04)") << "I" << 0 << type.arg("I");
    QTest::newRow("binary without data") << QByteArray(R"("I"=hex:)") << "I" << 0 << type.arg("I");
    QTest::newRow("binary of 5 bytes") << QByteArray(R"("I"=hex:01,02,03,04,05)") << "I" << 0 << get.arg("I");
    QTest::newRow("qword") << QByteArray(R"("I"=hex(b):01,00,00,00,00,00,00,00)") << "I" << 0 << get.arg("I");
    QTest::newRow("big-endian dword") << QByteArray(R"("I"=hex(5):00,00,00,01)") << "I" << 0 << type.arg("I");
}

void TestRegistry::readInteger()
{
    QFETCH(QByteArray, line);
    QFETCH(QString, name);
    QFETCH(int, value);
    QFETCH(QString, error);
    writeSettings(line.isEmpty() ? QByteArray() : line + "\n");
    TRegistry r;
    QVERIFY(r.openKey(kSettings, false));
    int got = 0;
    // When the read throws, the assignment does not take place and `got` stays 0, which is why the
    // rows with an error list 0 as their value.
    QCOMPARE(errorOf([&] { got = r.readInteger(name); }), error);
    QCOMPARE(got, value);
}

// A missing value and a value without data both read as empty text, the latter whatever its type.
// With data present, text and expand text are read and the other types in the rows give the type
// error, multi text among them.
void TestRegistry::readString_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("error");

    const QString type = QStringLiteral("Invalid data type for '%1'");
    QTest::newRow("text") << QByteArray(R"("S"="C:\\Games\\ANNO 1503")") << "S" << R"(C:\Games\ANNO 1503)" << "";
    // An escape takes up to four hex digits. In \x00dfe the digits 00df make the ß and the e
    // stands for itself; without the two zeros the e would be taken into the number.
    QTest::newRow("escapes") << QByteArray(R"("S"="Gr\xf6\x00dfe \"q\" \x20ac")") << "s" << "Größe \"q\" €" << "";
    QTest::newRow("raw utf-8") << QByteArray("\"S\"=\"Grüße\"") << "S" << "Grüße" << "";
    QTest::newRow("str: form") << QByteArray(R"("S"=str:"x")") << "S" << "x" << "";
    QTest::newRow("expand text unexpanded") << QByteArray(R"("S"=str(2):"%WINDIR%\\x")") << "S" << "%WINDIR%\\x" << "";
    // The value holds the NUL and what follows it, but the text handed out ends before it.
    QTest::newRow("up to the first NUL") << QByteArray(R"("S"="vor\0nach")") << "S" << "vor" << "";
    // Pairs of bytes, low byte first: 41,00 is A, e4,00 is ä, and 00,00 ends the text. The next
    // row shows that the NUL at the end may be missing.
    QTest::newRow("utf-16 in hex(1)") << QByteArray(R"("S"=hex(1):41,00,e4,00,00,00)") << "S" << "Aä" << "";
    QTest::newRow("hex(2) without NUL") << QByteArray(R"("S"=hex(2):41,00,42,00)") << "S" << "AB" << "";
    QTest::newRow("default value") << QByteArray(R"(@="def")") << "" << "def" << "";
    QTest::newRow("missing") << QByteArray() << "S" << "" << "";
    QTest::newRow("empty text") << QByteArray(R"("S"="")") << "S" << "" << "";
    QTest::newRow("binary without data") << QByteArray(R"("S"=hex:)") << "S" << "" << "";
    QTest::newRow("dword without data") << QByteArray(R"("S"=hex(4):)") << "S" << "" << "";
    QTest::newRow("dword") << QByteArray(R"("S"=dword:00000001)") << "S" << "" << type.arg("S");
    QTest::newRow("binary") << QByteArray(R"("S"=hex:41)") << "S" << "" << type.arg("S");
    QTest::newRow("multi text") << QByteArray(R"("S"=str(7):"a\0b\0")") << "S" << "" << type.arg("S");
}

void TestRegistry::readString()
{
    QFETCH(QByteArray, line);
    QFETCH(QString, name);
    QFETCH(QString, text);
    QFETCH(QString, error);
    writeSettings(line.isEmpty() ? QByteArray() : line + "\n");
    TRegistry r;
    QVERIFY(r.openKey(kSettings, false));
    // A start value that no row expects tells an empty result from no result: after an error it
    // must still be there.
    QString got = "untouched";
    QCOMPARE(errorOf([&] { got = r.readString(name); }), error);
    QCOMPARE(got, error.isEmpty() ? text : QString("untouched"));
}

// The type of the QVariant picks the call, so one table serves both writes. A value that exists is
// replaced where it stands, whatever its type was, and a new one goes to the end, which `kept` and
// `added` spell out.
void TestRegistry::writeReplacesAnyType_data()
{
    QTest::addColumn<QByteArray>("existing"); // line of the value before, or empty
    QTest::addColumn<QString>("name");
    QTest::addColumn<QVariant>("value"); // int: write integer, QString: write text
    QTest::addColumn<QByteArray>("line"); // the line written
    QTest::addColumn<QStringList>("names"); // enumeration afterwards

    const QStringList kept{"Before", "V", "After"};
    const QStringList added{"Before", "After", "V"};
    QTest::newRow("new integer") << QByteArray() << "V" << QVariant(42) << QByteArray(R"("V"=dword:0000002a)") << added;
    QTest::newRow("new text") << QByteArray() << "V" << QVariant("neu Ü")
                              << QByteArray(R"("V"="neu \x00dc")") << added;
    QTest::newRow("negative integer") << QByteArray(R"("V"=dword:1)") << "V" << QVariant(-1)
                                      << QByteArray(R"("V"=dword:ffffffff)") << kept;
    QTest::newRow("integer over text") << QByteArray(R"("V"="7")") << "V" << QVariant(7)
                                       << QByteArray(R"("V"=dword:00000007)") << kept;
    QTest::newRow("integer over qword") << QByteArray(R"("V"=hex(b):01,00,00,00,00,00,00,00)") << "V" << QVariant(1)
                                        << QByteArray(R"("V"=dword:00000001)") << kept;
    QTest::newRow("text over dword") << QByteArray(R"("V"=dword:1)") << "V" << QVariant("x")
                                     << QByteArray(R"("V"="x")") << kept;
    // The old value spans two lines. Both must go, or the rest of the hex data would stay behind
    // as a line of its own.
    QTest::newRow("text over wrapped binary") << QByteArray("\"V\"=hex:01,\\\n  02") << "V" << QVariant("y")
                                              << QByteArray(R"("V"="y")") << kept;
    QTest::newRow("text over expand text") << QByteArray(R"("V"=str(2):"%A%")") << "V" << QVariant("%B%")
                                           << QByteArray(R"("V"="%B%")") << kept;
    // The length 6 is given because the text contains a NUL and would otherwise end there. The
    // file gets all six characters, but reading gives the text up to the NUL.
    QTest::newRow("quote, backslash, NUL") << QByteArray() << "V" << QVariant(QString::fromUtf16(u"a\"\\b\0c", 6))
                                           << QByteArray(R"("V"="a\"\\b\0c")") << added;
    // The name in the file is v and the write says V: the value is found without regard to case
    // and keeps the name it has.
    QTest::newRow("other case keeps first spelling") << QByteArray(R"("v"="x")") << "V" << QVariant(3)
                                                     << QByteArray(R"("v"=dword:00000003)")
                                                     << QStringList{"Before", "v", "After"};
    QTest::newRow("default value") << QByteArray() << "" << QVariant("d") << QByteArray(R"(@="d")")
                                   << QStringList{"Before", "After", ""};
}

void TestRegistry::writeReplacesAnyType()
{
    QFETCH(QByteArray, existing);
    QFETCH(QString, name);
    QFETCH(QVariant, value);
    QFETCH(QByteArray, line);
    QFETCH(QStringList, names);
    // The neighbours have types that TRegistry does not write. They must come out of the rewrite
    // byte for byte.
    writeSettings("\"Before\"=hex(0):01\n" + (existing.isEmpty() ? QByteArray() : existing + "\n")
                  + "\"After\"=str(7):\"a\\0b\\0\"\n");

    TRegistry r;
    QVERIFY(r.openKey(kSettings, false));
    if (value.typeId() == QMetaType::Int)
        r.writeInteger(name, value.toInt());
    else
        r.writeString(name, value.toString());

    const QByteArray bytes = readFile(userHive());
    // The line feeds on both sides make sure that this is the whole line and not a part of a
    // longer one.
    QVERIFY2(bytes.contains("\n" + line + "\n"), bytes.constData());
    QVERIFY(bytes.contains("\n\"Before\"=hex(0):01\n"));
    QVERIFY(bytes.contains("\n\"After\"=str(7):\"a\\0b\\0\"\n"));
    TRegistry fresh;
    QVERIFY(fresh.openKey(kSettings, false));
    QCOMPARE(valueNames(fresh), names);
    if (value.typeId() == QMetaType::Int)
        QCOMPARE(fresh.readInteger(name), value.toInt());
    else
        QCOMPARE(fresh.readString(name), value.toString().section(QChar(0), 0, 0));
}

void TestRegistry::deleteValue_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("deleted");
    QTest::addColumn<QStringList>("names");

    QTest::newRow("existing") << "Zwei" << true << QStringList{"Eins", "Drei"};
    QTest::newRow("other case") << "ZWEI" << true << QStringList{"Eins", "Drei"};
    // Deleting does not depend on the type: the qword can go although neither read function
    // accepts it.
    QTest::newRow("value of an unused type") << "Drei" << true << QStringList{"Eins", "Zwei"};
    QTest::newRow("missing") << "Vier" << false << QStringList{"Eins", "Zwei", "Drei"};
}

void TestRegistry::deleteValue()
{
    QFETCH(QString, name);
    QFETCH(bool, deleted);
    QFETCH(QStringList, names);
    writeSettings("\"Eins\"=\"1\"\n\"Zwei\"=\"2\"\n\"Drei\"=hex(b):03,00,00,00,00,00,00,00\n");
    const QByteArray before = readFile(userHive());
    TRegistry r;
    QVERIFY(r.openKey(kSettings, false));
    QCOMPARE(r.deleteValue(name), deleted);
    QCOMPARE(valueNames(r), names);
    // A delete that finds nothing must not rewrite the file, not even its time line.
    if (!deleted)
        QCOMPARE(readFile(userHive()), before);
    QVERIFY(r.openKey("\\" + kSettings, false)); // the key stays
}

// The first round runs on an object that has not opened a key yet, the second after closeKey().
// Both states must act alike: reading text and names gives nothing, deleting says false, and
// reading an integer or writing anything throws.
void TestRegistry::withoutCurrentKey()
{
    writeSettings("\"GameType\"=dword:1\n");
    const QByteArray before = readFile(userHive());
    TRegistry r;
    for (int round = 0; round < 2; ++round) {
        QCOMPARE(r.readString("GameType"), QString());
        QCOMPARE(errorOf([&] { r.readInteger("GameType"); }), QString("Failed to get data for 'GameType'"));
        QCOMPARE(errorOf([&] { r.writeInteger("GameType", 1); }), QString("Failed to set data for 'GameType'"));
        QCOMPARE(errorOf([&] { r.writeString("LastInstallation", "x"); }),
                 QString("Failed to set data for 'LastInstallation'"));
        QCOMPARE(valueNames(r), QStringList());
        QVERIFY(!r.deleteValue("GameType"));
        QVERIFY(r.openKey(kSettings, false));
        QCOMPARE(r.readInteger("GameType"), 1);
        r.closeKey();
    }
    // Neither the refused writes nor the opens and reads in between may touch the file.
    QCOMPARE(readFile(userHive()), before);
}

// The letter case is ignored beyond ASCII as well: "SPIELTYP ü" finds "Spieltyp Ü". The spelling
// that came first stays in the file, for the key and for the values.
void TestRegistry::caseInsensitiveNames()
{
    writeFile(userHive(), kUserHeader + "\n[Software\\\\Max-Design\\\\ANNO1503] 1\n"
                                        "\"GAMEPATH\"=\"C:\\\\Alt\"\n\"Spieltyp \\xdc\"=\"1\"\n");
    TRegistry r;
    QVERIFY(r.openKey("software\\MAX-design\\anno1503", true));
    QCOMPARE(r.readString("GamePath"), QString("C:\\Alt"));
    r.writeString("gamepath", "C:\\Neu");
    r.writeString("SPIELTYP ü", "2");
    QCOMPARE(valueNames(r), QStringList({"GAMEPATH", "Spieltyp Ü"}));
    QCOMPARE(r.readString("spieltyp Ü"), QString("2"));
    const QByteArray bytes = readFile(userHive());
    QCOMPARE(bytes.count("\n["), 1); // opening with create made no second key
    // The name was written as \xdc in the file and comes back as \x00dc: the rewritten line uses
    // four digits, which keeps a letter or digit after the escape from being read as part of it.
    QVERIFY(bytes.contains("\n\"GAMEPATH\"=\"C:\\\\Neu\"\n\"Spieltyp \\x00dc\"=\"2\"\n"));
}

void TestRegistry::enumerationOrder()
{
    writeSettings("\"b\"=\"1\"\n\"A\"=\"2\"\n\"c\"=dword:3\n");
    TRegistry r;
    QVERIFY(r.openKey(kSettings, false));
    QCOMPARE(valueNames(r), QStringList({"b", "A", "c"})); // file order, not sorted
    r.writeString("D", "4");
    r.writeString("a", "5"); // an existing name keeps its place
    QCOMPARE(valueNames(r), QStringList({"b", "A", "c", "D"}));
    // Deleting b and writing B makes a new value: it goes to the end and takes the new spelling,
    // unlike the write to "a" above, which found A and left its name and place.
    QVERIFY(r.deleteValue("B"));
    r.writeInteger("B", 6);
    QCOMPARE(valueNames(r), QStringList({"A", "c", "D", "B"}));
    TRegistry other;
    QVERIFY(other.openKey(kSettings, false));
    QCOMPARE(valueNames(other), QStringList({"A", "c", "D", "B"}));
    QCOMPARE(other.readString("a"), QString("5"));
}

// One object keeps its key open while the file changes under it. Each call has to look at the file
// as it is at that moment: changed, without the key, and gone.
void TestRegistry::readsSeeFileAsItIsNow()
{
    writeSettings("\"IpTimeout\"=dword:00001b58\n");
    TRegistry r;
    QVERIFY(r.openKey(kSettings, false));
    // The hex value 1b58 is 7000, and 1b59 below is 7001.
    QCOMPARE(r.readInteger("IpTimeout"), 7000);

    // Another program changes the file (same size, same second).
    writeSettings("\"IpTimeout\"=dword:00001b59\n");
    QCOMPARE(r.readInteger("IpTimeout"), 7001);
    r.writeString("IpServerUrl", "http://127.0.0.1/");
    // The write to another value must start from the bytes now on disk. Built on what was read
    // earlier, it would have put 7000 back.
    QCOMPARE(r.readInteger("IpTimeout"), 7001);

    // The key is deleted meanwhile: reads find nothing, writes fail and do
    // not bring it back.
    writeFile(userHive(), kUserHeader + "\n[Software\\\\Other] 1\n");
    // The object still holds the path of its key, but there is no such key any more. For reading
    // this is the same as a missing value and not an error.
    QCOMPARE(r.readString("IpServerUrl"), QString());
    QCOMPARE(valueNames(r), QStringList());
    QCOMPARE(errorOf([&] { r.writeInteger("GameType", 0); }), QString("Failed to set data for 'GameType'"));
    QVERIFY(!readFile(userHive()).contains("Keelstart"));
    QVERIFY(!r.openKey("\\" + kSettings, false));

    // Without a file there is no key either: the read gives empty text and no warning, which
    // init() would turn into a failure.
    QFile::remove(userHive());
    QCOMPARE(r.readString("IpServerUrl"), QString());
    QVERIFY(!r.openKey("\\" + kSettings, false));
}

// In a win64 prefix a path below Software is looked up under Wow6432Node first and as written
// after that. The game key stands in both places with different folders, so the text returned
// tells which one was read.
void TestRegistry::localMachine_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("text");

    const QByteArray win64 = crlf(kSystemReg);
    // Without win64 in the header there is no second view, and the same path must give the plain
    // key. The variant without #arch is expected to act like a 32-bit prefix.
    QByteArray win32 = kSystemReg;
    win32.replace("#arch=win64", "#arch=win32");
    QByteArray noArch = kSystemReg;
    noArch.replace("#arch=win64\n", "");

    QTest::newRow("32-bit view first") << win64 << "" << "Software\\Max-Design\\ANNO1503" << "GAMEPATH"
                                       << "C:\\Games\\ANNO 1503";
    QTest::newRow("any letter case") << win64 << "" << "\\SOFTWARE\\max-design\\Anno1503" << "gamepath"
                                     << "C:\\Games\\ANNO 1503";
    // The view is chosen on the whole path: opening Software first and going on from there must
    // lead to the same key as the full path.
    QTest::newRow("relative below Software") << win64 << "Software" << "Max-Design\\ANNO1503" << "GAMEPATH"
                                             << "C:\\Games\\ANNO 1503";
    QTest::newRow("escapes") << win64 << "" << "Software\\Max-Design\\ANNO1503" << QString("Spieltyp Ü")
                             << QString("Größe \"quoted\" \\back");
    // \011 is octal for a tab; \0 is a NUL, which ends the text before the c.
    QTest::newRow("octal escapes, NUL ends") << win64 << "" << "Software\\Max-Design\\ANNO1503" << "Oct" << "a\tb";
    QTest::newRow("plain path as fallback") << win64 << "" << "Software\\OnlyPlain\\Key" << "v" << "plain";
    // A path that names Wow6432Node itself is not sent below it a second time.
    QTest::newRow("Wow6432Node named") << win64 << "" << "Software\\Wow6432Node\\Max-Design\\ANNO1503"
                                       << "GAMEPATH" << "C:\\Games\\ANNO 1503";
    // In the file .txt stands below Software\Classes alone, while Wow6432Node\Classes is marked as
    // a link. The value has to be found all the same.
    QTest::newRow("default value") << win64 << "" << "Software\\Classes\\.txt" << "" << "txtfile";
    QTest::newRow("32-bit prefix") << win32 << "" << "Software\\Max-Design\\ANNO1503" << "GAMEPATH"
                                   << "C:\\Games\\native";
    QTest::newRow("prefix without #arch") << noArch << "" << "Software\\Max-Design\\ANNO1503" << "GAMEPATH"
                                          << "C:\\Games\\native";
}

void TestRegistry::localMachine()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, before);
    QFETCH(QString, path);
    QFETCH(QString, name);
    QFETCH(QString, text);
    writeFile(systemHive(), file);
    TRegistry r;
    r.setRootKey(RootKey::LocalMachine);
    if (!before.isEmpty())
        QVERIFY(r.openKey(before, false));
    QVERIFY(r.openKey(path, false));
    QCOMPARE(r.readString(name), text);
}

// The machine hive is open for reading and refuses the rest: writes throw, deletes and the making
// of keys say false, and neither a lock nor a temporary file may appear beside it.
void TestRegistry::localMachineIsOnlyRead()
{
    const QByteArray file = crlf(kSystemReg);
    writeFile(systemHive(), file);
    // Wine's files are often not writable for the player; reading needs no more.
    QVERIFY(QFile::setPermissions(systemHive(), QFile::ReadOwner));
    QVERIFY(QFile::setPermissions(QFileInfo(systemHive()).absolutePath(), QFile::ReadOwner | QFile::ExeOwner));

    TRegistry r;
    r.setRootKey(RootKey::LocalMachine);
    // Create does no harm to a key that exists: there is nothing to write, so the open succeeds.
    QVERIFY(r.openKey("Software\\Max-Design\\ANNO1503", true));
    QCOMPARE(valueNames(r), QStringList({"GAMEPATH", "Spieltyp Ü", "Oct", "Wrapped", "Version"}));
    QCOMPARE(r.readInteger("Version"), 1);
    // Wrapped holds 30 bytes, more than the 4 an integer may have, so the size gives the error and
    // not the type.
    QCOMPARE(errorOf([&] { r.readInteger("Wrapped"); }), QString("Failed to get data for 'Wrapped'"));
    QCOMPARE(errorOf([&] { r.writeString("GAMEPATH", "x"); }), QString("Failed to set data for 'GAMEPATH'"));
    QCOMPARE(errorOf([&] { r.writeInteger("New", 1); }), QString("Failed to set data for 'New'"));
    QVERIFY(!r.deleteValue("GAMEPATH"));
    QVERIFY(!r.openKey("\\Software\\Wendmoor\\Keelstart", true));
    QVERIFY(!r.openKey("Sub", true));
    // Both opens before this one failed, so the key opened first is still current.
    QCOMPARE(r.currentPath(), QString("Software\\Max-Design\\ANNO1503"));

    QCOMPARE(readFile(systemHive()), file);
    QCOMPARE(QDir(QFileInfo(systemHive()).absolutePath()).entryList(QDir::Files | QDir::Hidden),
             QStringList{"system.reg"});
    // A refused write must not end up in the user's hive instead.
    QVERIFY(!QFileInfo::exists(userHive()));
    // Gives the folder its write permission back; without it the files in the temporary home could
    // not be removed.
    QFile::setPermissions(QFileInfo(systemHive()).absolutePath(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// Builds the file from three parts and changes values in the middle one only. The first and the
// last part must come back byte for byte, with types that TRegistry does not read, raw UTF-8, a
// comment and the CRLF line ends.
void TestRegistry::rewriteKeepsUntouchedBytes()
{
    // The literal with the raw bytes is split before its last e, because C++ would read that
    // letter as one more hex digit of the escape.
    const QByteArray head = crlf("WINE REGISTRY Version 2\n"
                                 ";; All keys relative to \\\\User\\\\S-1-5-21-0-0-0-1000\n"
                                 "\n"
                                 "#arch=win32\n"
                                 "\n"
                                 "[Software\\\\Classes\\\\Wow6432Node\\\\CLSID] 1797359337\n"
                                 "#time=1dd8cc225e08bb8\n"
                                 "#class=\"Klasse\"\n"
                                 "\"Q\"=hex(b):01,00,00,00,00,00,00,00\n"
                                 "\"Big\"=hex(5):00,00,00,01\n"
                                 "\"None\"=hex(0):\n"
                                 "\"Multi\"=str(7):\"eins\\0zwei\\0\"\n"
                                 "\"Raw\"=\"Gr\xc3\xb6\xc3\x9f" "e\"\n"
                                 "; a comment somebody wrote\n");
    const QByteArray settings = crlf("\n[Software\\\\Wendmoor\\\\Keelstart] 1797359337\n"
                                     "#time=1dd8cc225e08bb8\n"
                                     "\"GameType\"=dword:00000000\n"
                                     "\"Link\"=hex(6):5c,00,52,00\n");
    const QByteArray tail = crlf("\n[Software\\\\Wendmoor\\\\Keelstart\\\\Installations] 1797359337\n"
                                 "#time=1dd8cc225e08bb8\n"
                                 "\"Standard\"=\"C:\\\\Games\\\\ANNO 1503\"\n"
                                 "\n[Software\\\\Wine\\\\Empty] 1797359337\n");
    writeFile(userHive(), head + settings + tail);

    TRegistry r;
    QVERIFY(r.openKey(kSettings, true));
    r.writeInteger("GameType", 1);
    r.writeString("LastInstallation", "Standard");
    // A delete without a match comes last and must not disturb what the two writes left.
    QVERIFY(r.deleteValue("Nothing") == false);

    const QByteArray bytes = readFile(userHive());
    QVERIFY2(bytes.startsWith(head), bytes.constData());
    QVERIFY2(bytes.endsWith(tail), bytes.constData());
    // Cuts out what lies between the two untouched parts, which is the settings section with the
    // blank line before it.
    const QByteArray changed = bytes.mid(head.size(), bytes.size() - head.size() - tail.size());
    // In the changed section the number and the time line are new, the value of type 6 stays where
    // it was, and the new value follows at the end. The new lines end in CRLF like the rest of the
    // file.
    const QRegularExpression shape(QRegularExpression::anchoredPattern(
        R"(\r\n\[Software\\\\Wendmoor\\\\Keelstart\] \d+\r\n#time=[0-9a-f]+\r\n)"
        R"("GameType"=dword:00000001\r\n"Link"=hex\(6\):5c,00,52,00\r\n"LastInstallation"="Standard"\r\n)"));
    QVERIFY2(shape.match(QString::fromLatin1(changed)).hasMatch(), changed.constData());
}

// Two processes write 60 values each into the same key. There is no file at the start, so they
// also compete to make it and the key.
void TestRegistry::concurrentWritersLoseNothing()
{
    const int count = 60;
    QList<QProcess *> writers;
    for (const char *prefix : {"a", "b"}) {
        // The test object owns the process, so a check that returns early does not leak it.
        auto *p = new QProcess(this);
        p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        p->start(QStringLiteral(REGISTRY_WRITER), {kSettings, prefix, QString::number(count)});
        QVERIFY(p->waitForStarted());
        writers << p;
    }
    // Both get their start signal before either is waited for, so that their writes overlap.
    for (QProcess *p : writers)
        p->write("go\n");
    for (QProcess *p : writers)
        QVERIFY(p->waitForBytesWritten());

    // Reading while they write never sees a torn or half-written file.
    auto running = [&] {
        // The state changes only when QProcess gets to look at the process; no event loop runs
        // here, so the short waits in the loop below do that.
        return std::any_of(writers.cbegin(), writers.cend(),
                           [](QProcess *p) { return p->state() != QProcess::NotRunning; });
    };
    while (running()) {
        TRegistry reader;
        // The first rounds may come before the key is made, so a failed open is no error here.
        // Once it opens, each name found must have its own number: a17 must read as 17.
        if (reader.openKey(kSettings, false)) {
            QStringList names;
            reader.getValueNames(names);
            for (const QString &n : names)
                QCOMPARE(reader.readInteger(n), n.mid(1).toInt());
        }
        for (QProcess *p : writers)
            p->waitForFinished(5);
    }
    for (QProcess *p : writers) {
        QCOMPARE(p->exitStatus(), QProcess::NormalExit);
        QCOMPARE(p->exitCode(), 0);
    }

    TRegistry r;
    QVERIFY(r.openKey(kSettings, false));
    QStringList names;
    r.getValueNames(names);
    // 120 names: a writer that saved over the other's change would leave fewer.
    QCOMPARE(names.size(), 2 * count);
    for (const char *prefix : {"a", "b"}) {
        for (int i = 0; i < count; ++i)
            QCOMPARE(r.readInteger(prefix + QString::number(i)), i);
    }
    // Had both writers made the key for themselves, its section would stand in the file twice.
    QCOMPARE(readFile(userHive()).count("[Software\\\\Wendmoor\\\\Keelstart]"), 1);
}

// The rows are made before init() has built a home, so the path of the hive is not known yet. The
// notes carry "@" in its place, and the test puts the path in.
void TestRegistry::brokenFileIsLeftAlone_data()
{
    QTest::addColumn<QString>("kind"); // "bytes", "fifo", "device", "large"
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("line"); // 0: the file as a whole is unreadable
    QTest::addColumn<QString>("note"); // the error's second line; "@" stands for the file

    const QString atLine = QStringLiteral(
        "Zeile %1 der Datei @ konnte nicht gelesen werden; die Datei wurde nicht ver\u00e4ndert.");
    const QString notRegular = QStringLiteral("Die Datei @ konnte nicht gelesen werden, denn sie ist keine "
                                              "gew\u00f6hnliche Datei; sie wurde nicht ver\u00e4ndert.");
    const QString tooLarge = QStringLiteral("Die Datei @ konnte nicht gelesen werden, denn sie ist gr\u00f6\u00dfer "
                                            "als 16 MiB; sie wurde nicht ver\u00e4ndert.");
    const QByteArray key = "\n[Software\\\\Wendmoor\\\\Keelstart] 1\n\"GameType\"=dword:1\n";
    // The line number goes into the row twice: as a number for the expected warning and inside the
    // note for the expected error.
    auto row = [&](const char *name, const QByteArray &bytes, int line) {
        QTest::newRow(name) << "bytes" << bytes << line << atLine.arg(line);
    };
    row("another version", "WINE REGISTRY Version 3\n" + key, 1);
    row("regedit export", QByteArray("Windows Registry Editor Version 5.00\r\n") + key, 1);
    row("unterminated key line", kUserHeader + "\n[Software\\\\Wendmoor\\\\Keelstart 1\n", 6);
    row("unterminated string", kUserHeader + key + "\"Addr\"=\"10.0.0.1\n", 8);
    row("value before any key", kUserHeader + "\"GameType\"=dword:1\n" + key, 5);
    row("stray text", kUserHeader + key + "GameType=1\n", 8);
    row("unknown arch", QByteArray("WINE REGISTRY Version 2\n#arch=win16\n") + key, 2);
    // A FIFO would block the start, a device fill the memory.
    QTest::newRow("FIFO") << "fifo" << QByteArray() << 0 << notRegular;
    QTest::newRow("link to /dev/zero") << "device" << QByteArray() << 0 << notRegular;
    // The row gives a good beginning; the test stretches the file to one byte over the limit.
    QTest::newRow("over 16 MiB") << "large" << kUserHeader + key << 0 << tooLarge;
    QTest::newRow("link to nothing") << "dangling" << QByteArray() << 0
                                     << QStringLiteral("Die Datei @ konnte nicht gelesen werden, denn sie ist eine "
                                                       "symbolische Verkn\u00fcpfung auf @.gone, das es nicht gibt; "
                                                       "sie wurde nicht ver\u00e4ndert.");
}

// Breaks the file after one object has opened its key, then tries to open, read, write and delete
// with that object and a new one. Each attempt must fail in its own way, log a warning with the
// place, and leave the file as it is.
void TestRegistry::brokenFileIsLeftAlone()
{
    QFETCH(QString, kind);
    QFETCH(QByteArray, bytes);
    QFETCH(int, line);
    QFETCH(QString, note);
    const QByteArray good = kUserHeader + "\n[Software\\\\Wendmoor\\\\Keelstart] 1\n\"GameType\"=dword:1\n";
    // The file starts out good so that `opened` can get its key; from then on its calls meet the
    // broken file.
    writeFile(userHive(), good);
    TRegistry opened;
    QVERIFY(opened.openKey(kSettings, true));
    const QByteArray file = QFile::encodeName(userHive());
    if (kind == "bytes") {
        writeFile(userHive(), bytes);
    } else if (kind == "fifo") {
        QVERIFY(QFile::remove(userHive()));
        // Opening a FIFO for reading waits for a writer by default, so a test that hangs here
        // points to an open without a check of the file type.
        QCOMPARE(::mkfifo(file.constData(), 0644), 0);
    } else if (kind == "device") {
        QVERIFY(QFile::remove(userHive()));
        QVERIFY(QFile::link("/dev/zero", userHive()));
    } else if (kind == "dangling") {
        // Nothing is read, locked or made where it points.
        QVERIFY(QFile::remove(userHive()));
        QVERIFY(QFile::link(userHive() + ".gone", userHive()));
    } else if (kind == "large") {
        writeFile(userHive(), bytes);
        QFile f(userHive());
        QVERIFY(f.resize(16 * 1024 * 1024 + 1)); // sparse: no disk space needed
    }
    struct stat before;
    // lstat() looks at the link itself. With stat() the rows with a link would compare the target,
    // and the dangling one would fail.
    QCOMPARE(::lstat(file.constData(), &before), 0);

    // A broken line is named as path:6: and a file that cannot be read as a whole as path: with a
    // blank after it.
    const QString where = line ? ":" + QString::number(line) + ":" : QStringLiteral(": ");
    const QRegularExpression warning(QRegularExpression::escape(userHive() + where));
    // The three opens and the five calls after them make eight warnings. The number must fit: an
    // announced warning that does not come fails the test, and so does one more than announced.
    for (int i = 0; i < 8; ++i)
        QTest::ignoreMessage(QtWarningMsg, warning);
    const QString second = "\n" + QString(note).replace("@", userHive());
    TRegistry r;
    QVERIFY(!r.openKey(kSettings, false));
    QVERIFY(!r.openKey(kSettings, true));
    QVERIFY(!r.openKey("\\Software\\Other", true));
    QVERIFY(!r.hasCurrentKey());
    // The write at the end of the start-up: the key is not open because of
    // the file, and the error says which file and line.
    QCOMPARE(errorOf([&] { r.writeString("LastInstallation", ""); }),
             "Failed to set data for 'LastInstallation'" + second);
    // A key opened before the file broke: reads find nothing, writes fail.
    QCOMPARE(errorOf([&] { opened.writeInteger("GameType", 0); }), "Failed to set data for 'GameType'" + second);
    // The second line with the file belongs to the failed writes. Reading an integer gives the
    // plain message, as for a value that is not there.
    QCOMPARE(errorOf([&] { opened.readInteger("GameType"); }), QString("Failed to get data for 'GameType'"));
    QCOMPARE(opened.readString("GameType"), QString());
    QVERIFY(!opened.deleteValue("GameType"));

    // Left as it was: the same file, the same bytes.
    struct stat after;
    QCOMPARE(::lstat(file.constData(), &after), 0);
    // The same inode shows that the file was not replaced by a copy with equal content.
    QCOMPARE(after.st_ino, before.st_ino);
    QCOMPARE(after.st_mode, before.st_mode);
    QCOMPARE(after.st_size, before.st_size);
    if (kind == "bytes" || kind == "large")
        QCOMPARE(readFile(userHive()).left(bytes.size()), bytes);
    // Only a regular file gets a lock beside it.
    QCOMPARE(QDir(QFileInfo(userHive()).absolutePath())
                 .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
             kind == "bytes" || kind == "large" ? QStringList({"user.reg", "user.reg.lock"}) : QStringList{"user.reg"});
}

void TestRegistry::largestFileIsRead()
{
    // Exactly 16 MiB, filled with a comment: read as any other file.
    QByteArray bytes = kUserHeader + "\n[Software\\\\Wendmoor\\\\Keelstart] 1\n\"GameType\"=dword:1\n;";
    // One byte is kept back for the line end, so the file comes to exactly 16 MiB. The filling
    // continues the line begun with a semicolon and is one long comment.
    bytes += QByteArray(16 * 1024 * 1024 - bytes.size() - 1, 'x') + '\n';
    writeFile(userHive(), bytes);
    TRegistry r;
    QVERIFY(r.openKey(kSettings, false));
    QCOMPARE(r.readInteger("GameType"), 1);
}

// A file of exactly 16 MiB takes a write of what it holds already (as a
// start writes LastInstallation): nothing changes, so nothing grows, and the
// file is left as it is.
void TestRegistry::sameValueInFullFile()
{
    // The key has no time line. A rewrite would add one and pass the limit, so even an update of
    // the time alone would make this test fail.
    QByteArray bytes = kUserHeader + "\n[Software\\\\Wendmoor\\\\Keelstart] 1\n\"GameType\"=dword:1\n"
                                     "\"LastInstallation\"=\"Gold\"\n;";
    bytes += QByteArray(16 * 1024 * 1024 - bytes.size() - 1, 'x') + '\n';
    writeFile(userHive(), bytes);
    TRegistry r;
    QVERIFY(r.openKey(kSettings, false));
    QCOMPARE(errorOf([&] {
                 r.writeString("LastInstallation", "Gold");
                 // The same text under a name in other letter case changes nothing either.
                 r.writeString("lastinstallation", "Gold");
                 r.writeInteger("GameType", 1);
             }),
             QString());
    QCOMPARE(readFile(userHive()), bytes);
    QCOMPARE(r.readString("LastInstallation"), QStringLiteral("Gold"));
}

// The texts in the rows are matched by the branches of the test; a row with a new text needs a
// branch there and, if the error has a second line, an entry in the list of messages.
void TestRegistry::writeFailure_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("lock file cannot be made") << "lock is a folder";
    QTest::newRow("lock file is a symbolic link") << "lock is a link";
    QTest::newRow("temporary file cannot be written") << "file size limit";
    QTest::newRow("hive is a folder") << "hive is a folder";
    QTest::newRow("folder without write permission") << "read-only folder";
    QTest::newRow("file would pass 16 MiB") << "16 MiB";
}

// Opens the key while all is well, then puts one obstacle in the way and writes. The write must
// throw with the right reason, the old value must still be readable, and no temporary file may be
// left.
void TestRegistry::writeFailure()
{
    QFETCH(QString, how);
    const QString folder = QFileInfo(userHive()).absolutePath();
    if (how == "16 MiB") {
        // Exactly the largest file that is read; the write adds a time line.
        QByteArray bytes = kUserHeader + "\n[Software\\\\Wendmoor\\\\Keelstart] 1\n\"GameType\"=dword:1\n;";
        bytes += QByteArray(16 * 1024 * 1024 - bytes.size() - 1, 'x') + '\n';
        writeFile(userHive(), bytes);
    } else {
        writeSettings("\"GameType\"=dword:1\n");
    }
    const QByteArray before = readFile(userHive());
    TRegistry r;
    // Opened before the obstacle is set up, so that what fails is the write and not the search for
    // the key.
    QVERIFY(r.openKey(kSettings, false));

    rlimit oldLimit{};
    void (*oldHandler)(int) = SIG_DFL;
    const QString elsewhere = m_home->path() + "/elsewhere";
    if (how == "lock is a folder") {
        // A folder in the place of the lock file cannot be opened for writing: the system says "Is
        // a directory", which the message repeats.
        QVERIFY(QDir().mkdir(userHive() + ".lock"));
    } else if (how == "lock is a link") {
        // Not followed: nothing is made or locked where it points.
        QVERIFY(QDir().mkdir(elsewhere));
        // The target does not exist. If the link were followed, opening the lock would make that
        // file, which the check on `elsewhere` below would find.
        QVERIFY(QFile::link(elsewhere + "/lock", userHive() + ".lock"));
    } else if (how == "file size limit") {
        // Works for root too: the kernel refuses to grow any file past the limit.
        QCOMPARE(getrlimit(RLIMIT_FSIZE, &oldLimit), 0);
        // By default the signal ends the process when a write passes the limit. Ignored, it lets
        // the write return an error that the code can handle.
        oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    } else if (how == "hive is a folder") {
        QVERIFY(QFile::remove(userHive()));
        QVERIFY(QDir().mkdir(userHive()));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QRegularExpression::escape(userHive())));
    } else if (how == "read-only folder") {
        // For the superuser the missing write permission is no obstacle, so the write would
        // succeed.
        if (geteuid() == 0)
            QSKIP("the superuser may write into any folder; the other rows fail for root too");
        QVERIFY(QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner));
    }

    if (how == "file size limit") {
        rlimit small = oldLimit;
        // 16 bytes are less than the first line of a hive, so no complete file can be written.
        // Only the soft limit is lowered, so that it can be raised again without special rights.
        small.rlim_cur = 16;
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &small), 0);
    }
    // The error is kept and compared later, because the limit holds for the whole process, the
    // test's own log included, and has to be lifted before any check can return.
    const QString error = errorOf([&] { r.writeInteger("GameType", 0); });
    if (how == "file size limit") {
        setrlimit(RLIMIT_FSIZE, &oldLimit);
        std::signal(SIGXFSZ, oldHandler);
    }
    // Undoes the read-only row, so that the folder can be cleared at the end; for the other rows
    // it changes nothing that matters.
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    // The rows without a branch below, such as the one with the file size limit, expect this line
    // alone.
    QString expected = QStringLiteral("Failed to set data for 'GameType'");
    if (how == "lock is a folder")
        expected += "\nDie Sperrdatei " + userHive() + ".lock konnte nicht ge\u00f6ffnet werden (Is a directory); "
                    "die Datei " + userHive() + " wurde nicht ver\u00e4ndert.";
    if (how == "lock is a link")
        expected += "\nDie Sperrdatei " + userHive() + ".lock ist eine symbolische Verkn\u00fcpfung und wird nicht "
                    "benutzt; die Datei " + userHive() + " wurde nicht ver\u00e4ndert.";
    if (how == "read-only folder")
        expected += "\nDie Sperrdatei " + userHive() + ".lock konnte nicht ge\u00f6ffnet werden (Permission denied); "
                    "die Datei " + userHive() + " wurde nicht ver\u00e4ndert.";
    if (how == "16 MiB")
        expected += "\nDie Datei " + userHive() + " ist voll: mit dieser \u00c4nderung w\u00e4re sie "
                    "gr\u00f6\u00dfer als 16 MiB. Sie wurde nicht ver\u00e4ndert.";
    if (how == "hive is a folder")
        expected += "\nDie Datei " + userHive()
                    + QStringLiteral(" konnte nicht gelesen werden, denn sie ist keine gew\u00f6hnliche Datei; "
                                     "sie wurde nicht ver\u00e4ndert.");
    QCOMPARE(error, expected);
    QVERIFY(!QFileInfo::exists(elsewhere + "/lock"));
    // In the row with the folder there is no file left to compare; in the others the content and
    // the value must be the old ones.
    if (how != "hive is a folder") {
        QCOMPARE(readFile(userHive()), before);
        QCOMPARE(r.readInteger("GameType"), 1);
    }
    QStringList left = QDir(folder).entryList(QDir::Files | QDir::Hidden);
    // Whether a lock file was made depends on the row, so it does not count. Anything else beside
    // user.reg would be a forgotten temporary file.
    left.removeAll("user.reg.lock");
    QCOMPARE(left, how == "hive is a folder" ? QStringList() : QStringList{"user.reg"});
}

// Both rows put a file where a folder is needed, once for the last folder of the path and once for
// the one above it.
void TestRegistry::settingsKeyCannotBeMade_data()
{
    QTest::addColumn<QString>("file"); // made a regular file, so no folder can be there
    QTest::newRow("keelstart folder is a file") << "config/keelstart";
    QTest::newRow("config folder is a file") << "config";
}

// There is no hive that could be broken, so the open just says false, no warning is logged, and
// the error of the write has no second line about a file.
void TestRegistry::settingsKeyCannotBeMade()
{
    QFETCH(QString, file);
    writeFile(m_home->path() + "/" + file, "not a folder");
    TRegistry r;
    QVERIFY(!r.openKey(kSettings, true));
    QVERIFY(!r.hasCurrentKey());
    QCOMPARE(errorOf([&] { r.writeString("LastInstallation", ""); }),
             QString("Failed to set data for 'LastInstallation'"));
    // The file in the way belongs to somebody else and must not be removed to make room.
    QCOMPARE(readFile(m_home->path() + "/" + file), QByteArray("not a folder"));
}

void TestRegistry::linkAndModeSurviveRewrite()
{
    // A user.reg kept elsewhere through a symbolic link: the link stays, the
    // file it points to is replaced, its permissions kept.
    const QString real = m_home->path() + "/dotfiles/user.reg";
    // Also makes the folder that the link points into; the settings folder has to be made
    // separately below.
    writeFile(real, kUserHeader + "\n[Software\\\\Wendmoor\\\\Keelstart] 1\n");
    QVERIFY(QFile::setPermissions(real, QFile::ReadOwner | QFile::WriteOwner));
    QDir().mkpath(QFileInfo(userHive()).absolutePath());
    QVERIFY(QFile::link(real, userHive()));

    TRegistry r;
    QVERIFY(r.openKey(kSettings, false));
    r.writeInteger("GameType", 1);
    // Renaming a new file onto the path of the link would have replaced the link with a plain file
    // and left the real one unchanged.
    QVERIFY(QFileInfo(userHive()).isSymLink());
    QVERIFY(readFile(real).contains("\n\"GameType\"=dword:00000001\n"));
    // Qt reports the permissions of the owner and those of the current user as separate bits. The
    // file belongs to the user who runs the test, so both sets are expected; bits for group or
    // others would fail the check.
    QCOMPARE(QFileInfo(real).permissions() & 0x7777,
             QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
    // The lock lies beside the file itself, where every path to it finds it.
    QCOMPARE(QDir(m_home->path() + "/dotfiles").entryList(QDir::Files | QDir::Hidden),
             QStringList({"user.reg", "user.reg.lock"}));
    QVERIFY(!QFileInfo::exists(userHive() + ".lock"));
}

void TestRegistry::readOnlyFileStaysReadOnly_data()
{
    QTest::addColumn<bool>("writable");
    QTest::newRow("write permission removed") << false;
    QTest::newRow("write permission kept") << true; // the helper itself can write
}

// The folder stays writable, so a rename could replace the file; the file's
// own permission must decide. The superuser may write any file, so as root
// the writer runs as the user nobody.
void TestRegistry::readOnlyFileStaysReadOnly()
{
    QFETCH(bool, writable);
    writeSettings("\"GameType\"=dword:1\n");
    // Gives mode 0444 or 0644; the check at the end expects the same mode after the write.
    const QFile::Permissions mode = QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther
                                    | (writable ? QFile::WriteOwner : QFile::Permissions());
    QVERIFY(QFile::setPermissions(userHive(), mode));
    const QByteArray before = readFile(userHive());

    QString program = QStringLiteral(REGISTRY_WRITER);
    QStringList arguments{kSettings, "p", "1"};
    if (geteuid() == 0) {
        const QString copy = m_home->path() + "/registry_writer";
        // The copy lies inside the tree that is handed to the other user below, so that user can
        // reach and run it.
        QVERIFY(QFile::copy(program, copy));
        QDirIterator it(m_home->path(), QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        // The iterator lists what is inside the home but not the home itself, so that one is done
        // first. lchown() changes a link and not what it points to.
        QCOMPARE(::lchown(QFile::encodeName(m_home->path()).constData(), 65534, 65534), 0);
        while (it.hasNext())
            QCOMPARE(::lchown(QFile::encodeName(it.next()).constData(), 65534, 65534), 0);
        // setpriv takes on the user and group 65534, drops the extra groups and then runs the copy
        // with the arguments from before; the two dashes end its own options.
        arguments = QStringList{"--reuid=65534", "--regid=65534", "--clear-groups", "--", copy} + arguments;
        program = QStandardPaths::findExecutable("setpriv");
        QVERIFY2(!program.isEmpty(), "setpriv (util-linux) is needed to test as another user");
    }
    QProcess writer;
    writer.start(program, arguments);
    QVERIFY(writer.waitForStarted());
    writer.write("go\n");
    // Closes the input after "go" has been sent, so the writer meets the end of its input and does
    // not wait for more.
    writer.closeWriteChannel();
    QVERIFY(writer.waitForFinished(10000));
    const QByteArray errors = writer.readAllStandardError();

    if (writable) {
        QVERIFY2(writer.exitCode() == 0, errors.constData());
        QVERIFY(readFile(userHive()).contains("\n\"p0\"=dword:00000000\n"));
    } else {
        // The writer stops at the first refusal: exit code 1 and the one message for p0.
        QCOMPARE(writer.exitCode(), 1);
        QCOMPARE(errors, QByteArray("Failed to set data for 'p0'\n"));
        QCOMPARE(readFile(userHive()), before);
    }
    struct stat st;
    QCOMPARE(::stat(QFile::encodeName(userHive()).constData(), &st), 0);
    // The write puts a new file in the place of the old one, so the mode has to be carried over
    // and is checked in both rows.
    QCOMPARE(int(st.st_mode & 0777), writable ? 0644 : 0444);
    QCOMPARE(strayFiles(), QStringList());
}

// The modes are 0666 without the bits of the mask: 027 takes write from the group and everything
// from others, which leaves 0640.
void TestRegistry::newFilesFollowUmask_data()
{
    QTest::addColumn<int>("mask");
    QTest::addColumn<int>("mode");
    QTest::newRow("077") << 0077 << 0600;
    QTest::newRow("027") << 0027 << 0640;
    QTest::newRow("022") << 0022 << 0644;
    QTest::newRow("002") << 0002 << 0664;
}

void TestRegistry::newFilesFollowUmask()
{
    QFETCH(int, mask);
    QFETCH(int, mode);
    // The mask holds for the whole process. The result of the open is stored and checked after the
    // old mask is back, since a failed check returns at once.
    const mode_t old = ::umask(mode_t(mask));
    TRegistry r;
    const bool opened = r.openKey(kSettings, true);
    ::umask(old);
    QVERIFY(opened);
    // The lock file is made by the same write and has to follow the mask as well.
    for (const QString &file : {userHive(), userHive() + ".lock"}) {
        struct stat st;
        QCOMPARE(::stat(QFile::encodeName(file).constData(), &st), 0);
        QCOMPARE(int(st.st_mode & 0777), mode);
    }
    // A file that exists keeps its own permissions, whatever the umask.
    QVERIFY(QFile::setPermissions(userHive(), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
    ::umask(0077);
    // A new file made under this mask would have mode 0600. The check below expects 0604, the
    // permissions that the existing file was given just before.
    r.writeInteger("GameType", 1);
    ::umask(old);
    struct stat st;
    QCOMPARE(::stat(QFile::encodeName(userHive()).constData(), &st), 0);
    QCOMPARE(int(st.st_mode & 0777), 0604);
}

void TestRegistry::staleTemporaryFilesRemoved()
{
    writeSettings("\"GameType\"=dword:1\n");
    const QString folder = QFileInfo(userHive()).absolutePath();
    // One left by a killed writer (half written), and names that are not ours.
    writeFile(folder + "/user.reg.tmp.Ab3xY9", kUserHeader + "\n[Software\\\\Wend");
    // A name is taken for a temporary file when exactly six characters follow "user.reg.tmp.".
    // This one has five, the next seven, and the other two differ earlier in the name; the folder
    // has six but is no file.
    writeFile(folder + "/user.reg.tmp.Ab3xY", "x");
    writeFile(folder + "/user.reg.tmp.Ab3xY9z", "x");
    writeFile(folder + "/user.reg.backup", "x");
    writeFile(folder + "/other.reg.tmp.Ab3xY9", "x");
    QVERIFY(QDir().mkdir(folder + "/user.reg.tmp.Dir123"));

    TRegistry r;
    QVERIFY(r.openKey(kSettings, false));
    // Reading changes nothing; the write removes the stale file under its lock.
    QCOMPARE(r.readInteger("GameType"), 1);
    QVERIFY(QFileInfo::exists(folder + "/user.reg.tmp.Ab3xY9"));
    r.writeInteger("GameType", 0);
    // Just Ab3xY9 is gone from the list, and the write left no temporary file of its own either.
    QCOMPARE(strayFiles(), QStringList({"other.reg.tmp.Ab3xY9", "user.reg.backup", "user.reg.tmp.Ab3xY",
                                        "user.reg.tmp.Ab3xY9z", "user.reg.tmp.Dir123"}));
}

// Kills a writer at a random point 30 times over. A write that is cut off may leave a temporary
// file, but the hive itself must stay whole, and the next write clears up.
void TestRegistry::killedWritersLeaveNoTemporaryFiles()
{
    writeSettings("");
    for (int round = 0; round < 30; ++round) {
        QProcess writer;
        // The count is far more than the writer gets done before it is killed, so it does not end
        // by itself.
        writer.start(QStringLiteral(REGISTRY_WRITER), {kSettings, "k", "100000"});
        QVERIFY(writer.waitForStarted());
        writer.write("go\n");
        QVERIFY(writer.waitForBytesWritten());
        // Once it writes, kill it at some moment of a write.
        const qint64 size = QFileInfo(userHive()).size();
        QElapsedTimer clock;
        clock.start();
        // The file grows with the first new name. In later rounds the writer first meets the names
        // of the earlier ones, whose values are the same already, so this can take a moment; the
        // wait ends after 10 seconds at the latest.
        while (QFileInfo(userHive()).size() == size && clock.elapsed() < 10000)
            QThread::msleep(1);
        // Waits 0 to 19 milliseconds more, so that the kills fall on different stages of a write.
        QThread::msleep(QRandomGenerator::global()->bounded(20));
        ::kill(pid_t(writer.processId()), SIGKILL);
        QVERIFY(writer.waitForFinished());
    }
    // Whatever the kills left is removed by the next write; the file is whole.
    TRegistry r;
    QVERIFY(r.openKey(kSettings, false));
    r.writeInteger("after", 1);
    QCOMPARE(strayFiles(), QStringList());
    QStringList names;
    r.getValueNames(names);
    // Besides "after" there must be names from the writers, or the rounds would have shown
    // nothing.
    QVERIFY(names.size() > 1);
    for (const QString &name : std::as_const(names))
        QCOMPARE(r.readInteger(name), name == "after" ? 1 : name.mid(1).toInt());
}

// Other programs may change the file in place, keeping its inode and size.
void TestRegistry::inPlaceChangesAreSeen()
{
    writeSettings("\"IpTimeout\"=dword:00000000\n");
    TRegistry r;
    QVERIFY(r.openKey(kSettings, false));
    // Many changes close together, most within one tick of the file clock.
    for (int round = 1; round < 300; ++round) {
        writeSettings("\"IpTimeout\"=dword:0000000" + QByteArray::number(round % 10) + "\n");
        QCOMPARE(r.readInteger("IpTimeout"), round % 10);
    }
    // A change whose modification time is set back: the change time tells.
    QThread::msleep(30);
    // Read after a pause, so that the last change lies clearly in the past and the content may be
    // remembered under the times of the file.
    QCOMPARE(r.readInteger("IpTimeout"), 9);
    const QByteArray file = QFile::encodeName(userHive());
    struct stat st;
    QCOMPARE(::stat(file.constData(), &st), 0);
    // Lets the clock of the file system move on, so that the next change gets a later change time
    // than the one just read.
    QThread::msleep(30);
    writeSettings("\"IpTimeout\"=dword:00000005\n");
    // Puts the old modification time back. The change time cannot be set this way: the call itself
    // moves it to now.
    const timespec times[2] = {st.st_atim, st.st_mtim};
    QCOMPARE(::utimensat(AT_FDCWD, file.constData(), times, 0), 0);
    QCOMPARE(r.readInteger("IpTimeout"), 5);
}

void TestRegistry::machineHiveScan_data()
{
    QTest::addColumn<QByteArray>("body"); // after the header of a 32-bit prefix
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("text"); // GAMEPATH; "-": the key does not open
    QTest::addColumn<int>("badLine");  // a warning names this line; 0: none

    const QByteArray other = "\n[Software\\\\Classes\\\\.txt] 1\n@=\"txtfile\"\n";
    const QByteArray game = "\n[Software\\\\Max-Design\\\\ANNO1503] 1\n\"GAMEPATH\"=\"C:\\\\Games\\\\A\"\n";
    const QString key = QStringLiteral("Software\\Max-Design\\ANNO1503");
    QTest::newRow("plain") << other + game + other << key << "C:\\Games\\A" << 0;
    QTest::newRow("other letter case in the file")
        << other + "\n[SOFTWARE\\\\max-design\\\\anno1503] 1\n\"gamepath\"=\"B\"\n" << key << "B" << 0;
    // Four digits make the escape: \x0031 is the character 1, and 503 follows as plain text.
    QTest::newRow("name written in escapes")
        << QByteArray("\n[Software\\\\Max-Design\\\\ANNO\\x0031503] 1\n\"GAMEPATH\"=\"E\"\n") << key << "E" << 0;
    QTest::newRow("trailing separator in the file")
        << QByteArray("\n[Software\\\\Max-Design\\\\ANNO1503\\\\] 1\n\"GAMEPATH\"=\"T\"\n") << key << "T" << 0;
    QTest::newRow("empty elements in the file")
        << QByteArray("\n[\\\\Software\\\\\\\\Max-Design\\\\ANNO1503] 1\n\"GAMEPATH\"=\"S\"\n") << key << "S" << 0;
    QTest::newRow("two sections merge, the later value wins")
        << game + other + "\n[software\\\\max-design\\\\ANNO1503] 2\n\"GAMEPATH\"=\"later\"\n" << key << "later" << 0;
    // The key opens because a deeper one names it, but it has no values, so GAMEPATH reads as
    // empty.
    QTest::newRow("key only above another") << game << "Software\\Max-Design" << "" << 0;
    QTest::newRow("a name that only begins like it")
        << QByteArray("\n[Software\\\\Max-Design\\\\ANNO15030] 1\n\"GAMEPATH\"=\"x\"\n") << key << "-" << 0;
    // The broken line lies in a section that is not asked for. It must neither spoil the read nor
    // cause a warning, unlike the same line inside the key in the next row.
    QTest::newRow("a broken line in another key") << other + "junk\n" + game << key << "C:\\Games\\A" << 0;
    QTest::newRow("a broken line in the key") << other + game + "junk\n" << key << "-" << 11;
    QTest::newRow("no line end at the end") << other + game.chopped(1) << key << "C:\\Games\\A" << 0;
    QTest::newRow("CRLF line ends") << crlf(other + game) << key << "C:\\Games\\A" << 0;
    // Takes off the blank line at the front of `game`, so that the two control characters stand
    // directly before the bracket.
    QTest::newRow("key line after a vertical tab")
        << other + "\v\f" + game.mid(1) << key << "C:\\Games\\A" << 0;
}

// The machine hive is scanned for the key's sections; the rest is skipped.
void TestRegistry::machineHiveScan()
{
    QFETCH(QByteArray, body);
    QFETCH(QString, path);
    QFETCH(QString, text);
    QFETCH(int, badLine);
    // The header says win32, so the path is looked up as it is written and no second view comes
    // into play.
    writeFile(systemHive(), "WINE REGISTRY Version 2\n;; All keys relative to \\\\Machine\n\n#arch=win32\n" + body);
    if (badLine) {
        const QRegularExpression warning(QRegularExpression::escape(systemHive() + ":" + QString::number(badLine) + ":"));
        QTest::ignoreMessage(QtWarningMsg, warning);
    }
    TRegistry r;
    r.setRootKey(RootKey::LocalMachine);
    QCOMPARE(r.openKey(path, false), text != "-");
    // A key that does not open has no value to compare.
    if (text != "-")
        QCOMPARE(r.readString("GAMEPATH"), text);
}

void TestRegistry::deepKeys_data()
{
    QTest::addColumn<bool>("machine"); // under the game key in system.reg, else in user.reg
    QTest::addColumn<int>("levels");
    QTest::newRow("user.reg, 5,000 levels") << false << 5000;
    QTest::newRow("user.reg, 20,000 levels") << false << 20000;
    QTest::newRow("system.reg, 20,000 levels below the game key") << true << 20000;
}

// A key thousands of levels deep (20,000 are a 60 KB file) opens, reads,
// takes a write and keeps every other byte, as a flat file does.
void TestRegistry::deepKeys()
{
    QFETCH(bool, machine);
    QFETCH(int, levels);
    const QByteArray base = machine ? "Software\\\\Wow6432Node\\\\Max-Design\\\\ANNO1503"
                                    : "Software\\\\Wendmoor\\\\Keelstart";
    QByteArray below;
    QStringList path, halfway;
    for (int i = 0; i < levels; ++i) {
        // The file has a and b in turn and the paths to open have A and B, so the comparison
        // without regard to case is tried at each level.
        below += i % 2 ? "\\\\b" : "\\\\a";
        path << (i % 2 ? "B" : "A"); // another letter case than in the file
        if (i < levels / 2)
            halfway << path.last();
    }
    const QByteArray head = machine ? QByteArray("WINE REGISTRY Version 2\n;; All keys relative to \\\\Machine\n\n#arch=win64\n")
                                    : kUserHeader;
    const QByteArray top = "\n[" + base + "] 1\n\"GAMEPATH\"=\"C:\\\\Games\\\\A\"\n";
    const QByteArray deep = "\n[" + base + below + "] 1\n\"Deep\"=dword:00000007\n";
    const QByteArray tail = "\n[Software\\\\Other] 1\n\"x\"=\"y\"\n";
    writeFile(machine ? systemHive() : userHive(), head + top + deep + tail);

    const QString key = machine ? QStringLiteral("Software\\Max-Design\\ANNO1503") : kSettings;
    TRegistry r;
    r.setRootKey(machine ? RootKey::LocalMachine : RootKey::CurrentUser);
    QVERIFY(r.openKey(key, false));
    QCOMPARE(r.readString("GAMEPATH"), QString("C:\\Games\\A"));
    // Relative to the settings or game key opened above, and half as deep as the one section below
    // it.
    QVERIFY(r.openKey(halfway.join(u'\\'), false)); // lies above the deep key: exists, no values
    QCOMPARE(valueNames(r), QStringList());
    QVERIFY(r.openKey("\\" + key + "\\" + path.join(u'\\'), false));
    QCOMPARE(r.readInteger("deep"), 7);
    QCOMPARE(valueNames(r), QStringList{"Deep"});
    // One name more than the file has: the search must go all the way down and still fail.
    QVERIFY(!r.openKey("\\" + key + "\\" + path.join(u'\\') + "\\C", false));
    if (machine) {
        QCOMPARE(errorOf([&] { r.writeInteger("Deep", 8); }), QString("Failed to set data for 'Deep'"));
        // The machine hive takes no writes, so the rest applies to user.reg only.
        return;
    }

    r.writeInteger("Deep", 8);
    r.writeString("More", "z");
    QVERIFY(r.openKey("C", true)); // one level deeper still
    r.writeInteger("Deepest", 9);
    TRegistry other;
    // This object has no current key, so the path without a leading backslash counts from the
    // root.
    QVERIFY(other.openKey(kSettings + "\\" + path.join(u'\\'), false));
    QCOMPARE(other.readInteger("Deep"), 8);
    QCOMPARE(other.readString("More"), QString("z"));
    QVERIFY(other.openKey("c", false));
    QCOMPARE(other.readInteger("Deepest"), 9);
    const QByteArray bytes = readFile(userHive());
    // Compares up to the bracket of the deep key line and the blank after it; the number that
    // follows changes with the write.
    QVERIFY(bytes.startsWith(head + top + "\n[" + base + below + "] "));
    // The two values are followed directly by the old end of the file, so the section of the new
    // key C must not have been put in between.
    QVERIFY(bytes.contains("\"Deep\"=dword:00000008\n\"More\"=\"z\"\n" + tail));
    QCOMPARE(bytes.count("\n[" + base), 3); // the top key, the deep key and the new one below it
}

// On ext4 with 128-byte inodes the file times are whole seconds, and a file
// replaced twice within one second can come back with the inode number, size
// and times it had: another launcher's two writes must still be seen, and the
// next write here must not put the old value back. The file system is a real
// one, loop-mounted in a mount namespace of this process that ends with it.
void TestRegistry::coarseTimestampsLoseNothing()
{
    if (::geteuid() != 0)
        QSKIP("needs root: mounts an ext4 image with 1 s time stamps in a mount namespace of its own");
    const QString mkfs = QStandardPaths::findExecutable("mkfs.ext4", {"/usr/sbin", "/sbin", "/usr/bin"});
    QVERIFY2(!mkfs.isEmpty(), "mkfs.ext4 (e2fsprogs) is needed");
    const QString image = m_home->path() + "/ext4.img";
    {
        QFile f(image);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // 32 MiB that take up no space until they are written.
        QVERIFY(f.resize(32 << 20));
    }
    QProcess make;
    make.setProcessChannelMode(QProcess::MergedChannels);
    // Inodes of 128 bytes have no room for fractions of a second; -F lets mkfs work on a plain
    // file.
    make.start(mkfs, {"-q", "-F", "-I", "128", image});
    QVERIFY(make.waitForFinished(30000));
    QVERIFY2(make.exitCode() == 0, make.readAll().constData());
    // From here on mounts are made in a namespace of this process. The call after it turns off the
    // passing on of mounts to the outside, so it must come before the image is mounted.
    QCOMPARE(::unshare(CLONE_NEWNS), 0);
    QCOMPARE(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    const QString mnt = m_home->path() + "/mnt";
    QVERIFY(QDir().mkdir(mnt));
    QProcess mount;
    mount.start("mount", {"-o", "loop", image, mnt});
    QVERIFY(mount.waitForFinished(30000));
    if (mount.exitCode() != 0)
        QSKIP(qPrintable("no loop device to mount the image: " + QString::fromLocal8Bit(mount.readAllStandardError())));
    const QByteArray mountPoint = QFile::encodeName(mnt);
    // Runs on each way out of the test, failed checks included. The detach takes the mount away
    // even while something in it is still in use, so the temporary home can be removed.
    const auto unmount = qScopeGuard([&] { ::umount2(mountPoint.constData(), MNT_DETACH); });
    // Set before the first open, so that the hive is made inside the mounted image; the writer
    // process inherits it.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(mnt + "/config"));
    const QByteArray file = QFile::encodeName(mnt + "/config/keelstart/user.reg");

    TRegistry a;
    QVERIFY(a.openKey(kSettings, true));
    int reached = 0; // rounds in which the file came back with its old identity
    for (int round = 0; round < 8; ++round) {
        QProcess b;
        b.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // The process is started before the wait for the next second, so that its start-up takes
        // nothing from that second. It writes nothing until it gets "go".
        b.start(QStringLiteral(REGISTRY_WRITER), {kSettings, "--set", "X", "2", "3"});
        QVERIFY(b.waitForStarted());
        // Begin right after a second starts, so that all of it falls within it.
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        // Sleeps to the start of the next second and 20 ms into it: at 0.4 s past the second that
        // is 600000 + 20000 microseconds.
        QThread::usleep(useconds_t((1000000000 - now.tv_nsec) / 1000 + 20000));

        // Writes and then reads twice, so that the object has had every chance to remember the
        // content with X=1 before the other process changes it.
        a.writeInteger("X", 1);
        QCOMPARE(a.readInteger("X"), 1);
        QCOMPARE(a.readInteger("X"), 1);
        struct stat was;
        QCOMPARE(::stat(file.constData(), &was), 0);
        QCOMPARE(was.st_mtim.tv_nsec, 0L); // the file system keeps whole seconds
        b.write("go\n");
        QVERIFY(b.waitForFinished(10000));
        QCOMPARE(b.exitCode(), 0);
        struct stat is;
        QCOMPARE(::stat(file.constData(), &is), 0);
        // Counts a round when inode, size and both times are what they were before the two writes.
        // This depends on the file system, so it is counted and not demanded of each round.
        if (is.st_ino == was.st_ino && is.st_size == was.st_size && is.st_mtim.tv_sec == was.st_mtim.tv_sec
            && is.st_ctim.tv_sec == was.st_ctim.tv_sec)
            ++reached;

        // The object must see the second value of the other process even when the file looks
        // unchanged.
        QCOMPARE(a.readInteger("X"), 3);
        // Y gets a new number in each round, so this is a real change and rewrites the file. If it
        // were built on remembered content, X would go back to 1.
        a.writeInteger("Y", round);
        QVERIFY(readFile(QFile::decodeName(file)).contains("\"X\"=dword:00000003\n"));
    }
    // Otherwise the rounds above proved nothing about this case.
    QVERIFY2(reached > 0, "the file never came back with its old inode, size and times within a second");
}

// The same file is reached in two ways: through a link in place of the file, and through a link in
// place of its folder.
void TestRegistry::linkedPathsShareTheLock_data()
{
    QTest::addColumn<bool>("linkFiles"); // each user.reg a link, else each keelstart folder
    QTest::newRow("user.reg linked from two config folders") << true;
    QTest::newRow("keelstart folder linked from two config folders") << false;
}

// Two launchers with two config folders that reach one file through
// symbolic links take one lock, so neither loses the other's writes.
void TestRegistry::linkedPathsShareTheLock()
{
    QFETCH(bool, linkFiles);
    const QString shared = m_home->path() + "/shared";
    writeFile(shared + "/user.reg", kUserHeader + "\n[Software\\\\Wendmoor\\\\Keelstart] 1\n");
    const int count = 200;
    QList<QProcess *> writers;
    for (const char *prefix : {"a", "b"}) {
        const QString config = m_home->path() + "/config-" + prefix;
        QVERIFY(QDir().mkpath(config + (linkFiles ? "/keelstart" : "")));
        // The target is relative to the folder of the link: two levels up from config-a/keelstart
        // is the home, where `shared` lies.
        if (linkFiles)
            QVERIFY(QFile::link("../../shared/user.reg", config + "/keelstart/user.reg"));
        else
            QVERIFY(QFile::link(shared, config + "/keelstart"));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Set for the child alone, so each writer gets its own config folder and the test process
        // keeps its own.
        env.insert("XDG_CONFIG_HOME", config);
        auto *p = new QProcess(this);
        p->setProcessEnvironment(env);
        p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        p->start(QStringLiteral(REGISTRY_WRITER), {kSettings, prefix, QString::number(count)});
        QVERIFY(p->waitForStarted());
        writers << p;
    }
    // Both begin together: each "go" is on its way before either is waited for.
    for (QProcess *p : writers)
        p->write("go\n");
    for (QProcess *p : writers)
        QVERIFY(p->waitForBytesWritten());
    for (QProcess *p : writers) {
        QVERIFY(p->waitForFinished(60000));
        QCOMPARE(p->exitCode(), 0);
    }
    const QByteArray bytes = readFile(shared + "/user.reg");
    for (const char *prefix : {"a", "b"}) {
        // The quote after the number closes the name, so that a1 is not taken as found because a10
        // is there.
        for (int i = 0; i < count; ++i)
            QVERIFY2(bytes.contains(QByteArray("\n\"") + prefix + QByteArray::number(i) + "\"=dword:"), prefix);
    }
    // In the row with linked files the rewrite must have left the link in place; in the other row
    // the folder is the link, and the check does not apply.
    QVERIFY(QFileInfo(m_home->path() + "/config-a/keelstart/user.reg").isSymLink() || !linkFiles);
}

// Gives the tests a QCoreApplication without a display. No event loop runs inside a test function,
// so the processes are followed with the waitFor calls.
QTEST_GUILESS_MAIN(TestRegistry)
#include "tst_registry.moc"

/*
 * Checks the path functions against real folders and symbolic links in a temporary directory,
 * since their results depend on what lies on disk. Before each row init builds a new Wine prefix
 * there and points WINEPREFIX at it, and cleanup removes it again. The tables write paths with
 * short placeholders, because the directory's name is known only at run time; each test puts the
 * real paths in before it calls the function. The current directory and the environment belong to
 * the whole process, so the tests set both to known values before they rely on them.
 */
#include "platform/wine/pathmapping.h"

#include "support/envsetting.h"
#include "support/gamestandin.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <optional>

using namespace keelstart;
using namespace keelstart::test;

// For the WINEPREFIX column, where no value means unset and an empty value means set to nothing.
Q_DECLARE_METATYPE(std::optional<QByteArray>)

// The path mapping in both directions: Windows paths to where they lie here,
// Unix paths to the prefix and name a program has under Wine, and the change
// of the current directory that a start makes.
class TestPathMapping : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls init and cleanup around every row, not just once per test, so links made for
    // one row cannot collide with those of the next.
    void init();
    void cleanup();

    void hostPath_data();
    void hostPath();
    void hostPathPrefix_data();
    void hostPathPrefix();
    void wineTarget_data();
    void wineTarget();
    void changeDirectorySetsPwd_data();
    void changeDirectorySetsPwd();

private:
    // Held by pointer so that cleanup can delete the folder and init can make another for the next
    // row.
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_prefix; // a Wine prefix: dosdevices/c: -> ../drive_c
    QString m_oldCwd;
};

void TestPathMapping::init()
{
    // Read before a test changes the current directory, so that cleanup has a place outside the
    // temporary folder to return to.
    m_oldCwd = QDir::currentPath();
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_prefix = m_dir->filePath(QStringLiteral("prefix"));
    QVERIFY(makeWinePrefix(m_prefix));
    // Names that differ only in case, for the path lookup.
    QVERIFY(QDir().mkpath(m_prefix + QStringLiteral("/drive_c/Games/data")));
    // With data and Data side by side, a lookup that ignored case from the start could return the
    // wrong one; this needs a file system that tells case apart.
    QVERIFY(QDir().mkpath(m_prefix + QStringLiteral("/drive_c/Games/Data")));
    QVERIFY(QDir().mkpath(m_prefix + QStringLiteral("/drive_c/Games/ärger")));
    qputenv("WINEPREFIX", QFile::encodeName(m_prefix));
}

void TestPathMapping::cleanup()
{
    // Leave the temporary folder before it is deleted; otherwise the process would stand in a
    // directory that no longer exists.
    QDir::setCurrent(m_oldCwd);
    m_dir.reset();
}

void TestPathMapping::hostPath_data()
{
    // "@" stands for the prefix's dosdevices folder.
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("expected");

    // The result goes through the drive's link in dosdevices and is not resolved to drive_c.
    QTest::newRow("exact") << QStringLiteral("C:\\Games\\ANNO 1503") << QStringLiteral("@/c:/Games/ANNO 1503");
    QTest::newRow("other letter case")
        << QStringLiteral("c:\\GAMES\\anno 1503") << QStringLiteral("@/c:/Games/ANNO 1503");
    QTest::newRow("slashes doubled and trailing")
        << QStringLiteral("C:/games//anno 1503\\\\") << QStringLiteral("@/c:/Games/ANNO 1503");
    QTest::newRow("drive root, two backslashes")
        << QStringLiteral("C:\\\\1503Startup.exe") << QStringLiteral("@/c:/1503Startup.exe");
    QTest::newRow("drive only") << QStringLiteral("C:") << QStringLiteral("@/c:");
    // GAMES is found on disk as Games. Missing is not there, so it and what follows it keep the
    // spelling they came with.
    QTest::newRow("missing element kept as written")
        << QStringLiteral("C:\\GAMES\\Missing\\1503startup.exe")
        << QStringLiteral("@/c:/Games/Missing/1503startup.exe");
    QTest::newRow("exact name before a case match, lower")
        << QStringLiteral("C:\\Games\\data") << QStringLiteral("@/c:/Games/data");
    QTest::newRow("exact name before a case match, upper")
        << QStringLiteral("C:\\Games\\Data") << QStringLiteral("@/c:/Games/Data");
    QTest::newRow("non-ascii case") << QStringLiteral("C:\\games\\ÄRGER") << QStringLiteral("@/c:/Games/ärger");
    // The dots are worked out in the text of the path: Missing does not exist, so the system
    // itself could not step into it and back out.
    QTest::newRow("dot and dot-dot")
        << QStringLiteral("C:\\Games\\Missing\\..\\.\\anno 1503") << QStringLiteral("@/c:/Games/ANNO 1503");
    // Without this stop, the two steps up from c: would lead out of the drive and out of
    // dosdevices.
    QTest::newRow("dot-dot stops at the root")
        << QStringLiteral("C:\\..\\..\\games") << QStringLiteral("@/c:/Games");
    // No drive q: is set up by this test; the mapping goes by the letter and does not ask for the
    // link to exist.
    QTest::newRow("other drive, letter lowered")
        << QStringLiteral("Q:\\Spiele") << QStringLiteral("@/q:/Spiele");
    // Windows would take this from the current folder of drive D. Here it is taken from the
    // drive's root.
    QTest::newRow("drive-relative") << QStringLiteral("D:relative") << QStringLiteral("@/d:/relative");
    QTest::newRow("unix path unchanged")
        << QStringLiteral("/opt/Anno 1503/1503Startup.exe") << QStringLiteral("/opt/Anno 1503/1503Startup.exe");
    // Without a drive letter it is not treated as a Windows path, so even the backslash stays.
    QTest::newRow("relative path unchanged") << QStringLiteral("games\\anno") << QStringLiteral("games\\anno");
    QTest::newRow("empty unchanged") << QString() << QString();
    QTest::newRow("digit colon unchanged") << QStringLiteral("1:\\x") << QStringLiteral("1:\\x");
}

void TestPathMapping::hostPath()
{
    QFETCH(QString, path);
    QFETCH(QString, expected);
    expected.replace(u'@', m_prefix + QStringLiteral("/dosdevices"));
    // The namespace is needed: inside the class, plain hostPath would find the test slot of that
    // name.
    QCOMPARE(keelstart::hostPath(path), expected);
}

void TestPathMapping::hostPathPrefix_data()
{
    QTest::addColumn<std::optional<QByteArray>>("winePrefix");
    QTest::addColumn<QByteArray>("home");
    QTest::addColumn<QString>("expected");

    QTest::newRow("WINEPREFIX unset") << std::optional<QByteArray>() << QByteArray("/home/spieler")
                                      << QStringLiteral("/home/spieler/.wine/dosdevices/c:/Games");
    // An empty value counts as unset. Taken literally, it would give /dosdevices/c:/Games at the
    // root of the file system.
    QTest::newRow("WINEPREFIX empty") << std::optional<QByteArray>("") << QByteArray("/home/spieler")
                                      << QStringLiteral("/home/spieler/.wine/dosdevices/c:/Games");
    QTest::newRow("trailing slashes dropped")
        << std::optional<QByteArray>("/srv/anno-prefix//") << QByteArray("/home/spieler")
        << QStringLiteral("/srv/anno-prefix/dosdevices/c:/Games");
}

void TestPathMapping::hostPathPrefix()
{
    QFETCH(std::optional<QByteArray>, winePrefix);
    QFETCH(QByteArray, home);
    QFETCH(QString, expected);
    // Replaces the value init has set, which would otherwise hide the fallback to HOME.
    const EnvSetting prefixSetting("WINEPREFIX", winePrefix);
    const EnvSetting homeSetting("HOME", home);
    QCOMPARE(keelstart::hostPath(QStringLiteral("C:\\Games")), expected);
}

void TestPathMapping::wineTarget_data()
{
    // "@" stands for the test's folder in Unix paths, "%" for the same in
    // Windows paths (backslashes), "P" for the $WINEPREFIX prefix.
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("prefix");
    QTest::addColumn<QString>("windowsPath");

    const QString exe = QStringLiteral("/1503Startup.exe");
    QTest::newRow("windows path: $WINEPREFIX, as written")
        << "c:\\games\\ANNO 1503\\1503Startup.exe" << "P" << "c:\\games\\ANNO 1503\\1503Startup.exe";
    QTest::newRow("inside another prefix's drive_c")
        << "@/other/drive_c/Games/ANNO 1503" + exe << "@/other" << "C:\\Games\\ANNO 1503\\1503Startup.exe";
    QTest::newRow("through another prefix's dosdevices")
        << "@/other/dosdevices/c:/Games/ANNO 1503" + exe << "@/other" << "C:\\Games\\ANNO 1503\\1503Startup.exe";
    QTest::newRow("through a drive outside drive_c")
        << "@/other/dosdevices/d:/Anno" + exe << "@/other" << "D:\\Anno\\1503Startup.exe";
    // The folder lies under three drives of this prefix: z: is /, c: is drive_c and e: is
    // drive_c/Spiele. The deepest wins, so the result is E:\\Anno and not C:\\Spiele\\Anno.
    QTest::newRow("the deepest drive names it")
        << "@/other/drive_c/Spiele/Anno" + exe << "@/other" << "E:\\Anno\\1503Startup.exe";
    // The path as written touches no prefix; only following the link leads to one.
    QTest::newRow("symbolic link into drive_c")
        << "@/link" + exe << "@/other" << "C:\\Games\\ANNO 1503\\1503Startup.exe";
    // Anno Link points to cdrom/Anno, which drive d: also reaches. Resolving the link first would
    // give D:\\Anno, so the path as written has to be tried before its target.
    QTest::newRow("linked folder in drive_c: the prefix's drive, the link's name")
        << "@/other/drive_c/Games/Anno Link" + exe << "@/other" << "C:\\Games\\Anno Link\\1503Startup.exe";
    // Resolved first, this path would end in the other prefix, the one in $WINEPREFIX, and the
    // program would start in the wrong one.
    QTest::newRow("linked folder in drive_c into $WINEPREFIX's drive_c: the prefix as written")
        << "@/other/drive_c/Games/Fremd" + exe << "@/other" << "C:\\Games\\Fremd\\1503Startup.exe";
    // The link leads to store/drive_c, and store has no dosdevices. The prefix can be recognized
    // only from the path as written.
    QTest::newRow("prefix whose drive_c is a link")
        << "@/linked/drive_c/G" + exe << "@/linked" << "C:\\G\\1503Startup.exe";
    QTest::newRow("prefix inside a prefix: the inner one")
        << "@/other/drive_c/inner/drive_c/G" + exe << "@/other/drive_c/inner" << "C:\\G\\1503Startup.exe";
    QTest::newRow("drive_c without dosdevices is no prefix")
        << "@/plain/drive_c/G" + exe << "P" << "Z:%\\plain\\drive_c\\G\\1503Startup.exe";
    // Drive d: of the other prefix points here, but the path does not pass through that prefix, so
    // its drives are not considered.
    QTest::newRow("a drive's folder, reached directly: Z:")
        << "@/cdrom/Anno" + exe << "P" << "Z:%\\cdrom\\Anno\\1503Startup.exe";
    QTest::newRow("unix folder outside any prefix: Z:")
        << "@/Anno 1503 (Gold)" + exe << "P" << "Z:%\\Anno 1503 (Gold)\\1503Startup.exe";
    // The folder anno is never made, so the ".." has to be removed in the text, and the rest is
    // joined to the current folder.
    QTest::newRow("relative unix folder from the current one")
        << "anno/../Anno Ü" + exe << "P" << "Z:%\\Anno Ü\\1503Startup.exe";
}

void TestPathMapping::wineTarget()
{
    QFETCH(QString, path);
    QFETCH(QString, prefix);
    QFETCH(QString, windowsPath);

    const QString root = m_dir->path();
    const QString other = root + QStringLiteral("/other");
    QVERIFY(makeWinePrefix(other));
    QVERIFY(QDir().mkpath(root + QStringLiteral("/cdrom/Anno")));
    QVERIFY(QDir().mkpath(other + QStringLiteral("/drive_c/Spiele/Anno")));
    QVERIFY(QFile::link(root + QStringLiteral("/cdrom"), other + QStringLiteral("/dosdevices/d:")));
    // A relative link target counts from the folder that holds the link, here dosdevices, and not
    // from the current directory.
    QVERIFY(QFile::link(QStringLiteral("../drive_c/Spiele"), other + QStringLiteral("/dosdevices/e:")));
    QVERIFY(QFile::link(QStringLiteral("/"), other + QStringLiteral("/dosdevices/z:")));
    QVERIFY(QFile::link(other + QStringLiteral("/drive_c/Games/ANNO 1503"), root + QStringLiteral("/link")));
    QVERIFY(makeWinePrefix(other + QStringLiteral("/drive_c/inner")));
    QVERIFY(QDir().mkpath(other + QStringLiteral("/drive_c/inner/drive_c/G")));
    QVERIFY(QDir().mkpath(root + QStringLiteral("/plain/drive_c/G")));
    QVERIFY(QFile::link(root + QStringLiteral("/cdrom/Anno"), other + QStringLiteral("/drive_c/Games/Anno Link")));
    QVERIFY(QFile::link(m_prefix + QStringLiteral("/drive_c/Games/ANNO 1503"),
                        other + QStringLiteral("/drive_c/Games/Fremd")));
    QVERIFY(QDir().mkpath(root + QStringLiteral("/store/drive_c/G")));
    QVERIFY(QDir().mkpath(root + QStringLiteral("/linked/dosdevices")));
    QVERIFY(QFile::link(root + QStringLiteral("/store/drive_c"), root + QStringLiteral("/linked/drive_c")));
    QVERIFY(QFile::link(QStringLiteral("../drive_c"), root + QStringLiteral("/linked/dosdevices/c:")));
    // The row with the relative path is resolved from here.
    QVERIFY(QDir::setCurrent(root));

    QString windowsRoot = root;
    windowsRoot.replace(u'/', u'\\');
    path.replace(u'@', root);
    // P is compared as the whole cell, so a P inside a path is left alone.
    prefix = prefix == u"P" ? m_prefix : prefix.replace(u'@', root);
    // For a test folder /tmp/t, "Z:%\\plain" becomes "Z:\\tmp\\t\\plain".
    windowsPath.replace(u'%', windowsRoot);

    const WineTarget target = keelstart::wineTargetFor(path);
    QCOMPARE(target.prefix, prefix);
    QCOMPARE(target.windowsPath, windowsPath);
}

void TestPathMapping::changeDirectorySetsPwd_data()
{
    // "@" stands for the test's folder, "P" for the prefix; the folder
    // "@/outside" is reached through the link C:\Games\Link.
    QTest::addColumn<QString>("from"); // the current folder and PWD before
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("pwd");

    QTest::newRow("windows folder through a link: the prefix's drive, not the target")
        << "@" << "C:\\Games\\Link" << "P/dosdevices/c:/Games/Link";
    QTest::newRow("letter case as on disk") << "@" << "c:\\games\\link" << "P/dosdevices/c:/Games/Link";
    QTest::newRow("unix link as written") << "@" << "P/drive_c/Games/Link" << "P/drive_c/Games/Link";
    // The system reports the current folder as @/outside, without the link. The expected path can
    // only come from joining sub to the old PWD.
    QTest::newRow("relative, from a folder reached through a link")
        << "P/drive_c/Games/Link" << "sub" << "P/drive_c/Games/Link/sub";
    // The system resolves ".." after a link from the link's target; PWD then
    // names where that led, never a folder other than the current one.
    QTest::newRow("dot-dot out of a link: the folder reached") << "P/drive_c/Games/Link" << ".." << "@";
    // Link/sub is outside/sub, and two steps up from there is the test's folder. Shortening the
    // text instead would give P/drive_c/Games, a folder the process is not in.
    QTest::newRow("dot-dot inside a path through a link: the folder reached")
        << "@" << "P/drive_c/Games/Link/sub/../.." << "@";
}

void TestPathMapping::changeDirectorySetsPwd()
{
    QFETCH(QString, from);
    QFETCH(QString, folder);
    QFETCH(QString, pwd);
    // Takes its text by value, so the cell passed in stays as it is until the result is assigned.
    // Only "P/" with its slash is replaced, which leaves Windows paths such as C:\\Games\\Link
    // untouched.
    const auto expand = [this](QString text) {
        return text.replace(u'@', m_dir->path()).replace(QStringLiteral("P/"), m_prefix + u'/');
    };
    from = expand(from);
    folder = expand(folder);
    pwd = expand(pwd);

    QVERIFY(QDir().mkpath(m_dir->filePath(QStringLiteral("outside/sub"))));
    QVERIFY(QFile::link(m_dir->filePath(QStringLiteral("outside")),
                        m_prefix + QStringLiteral("/drive_c/Games/Link")));
    QVERIFY(QDir::setCurrent(from));
    // QDir::setCurrent moves the process but does not touch PWD, so PWD is set by hand to the path
    // as written, links included, as a shell would leave it.
    const EnvSetting before("PWD", QFile::encodeName(from));

    QVERIFY(keelstart::changeDirectory(folder));
    QCOMPARE(QFile::decodeName(qgetenv("PWD")), pwd);
    // Whatever spelling PWD has, it must name the folder the process is really in. The current
    // path comes from the system with links resolved, so PWD is resolved too before the two are
    // compared.
    QCOMPARE(canonical(pwd), QDir::currentPath());
}

QTEST_GUILESS_MAIN(TestPathMapping)
#include "tst_pathmapping.moc"

// A settings file that cannot be read at start-up: the error box keeps the
// registry's error text as its first line and names the file, and the line
// that could not be read, in a second; the file is left as it was and the
// window is never shown. The box stays on the screen however long the file's
// name is.
#include "uitest.h"

#include "ui/guard.h"

#include <QFileInfo>
#include <sys/stat.h>

using namespace keelstart;
using namespace keelstart::test;

class TestBrokenSettings : public QObject
{
    Q_OBJECT

private slots:
    void startupNamesFile_data();
    void startupNamesFile();
};

void TestBrokenSettings::startupNamesFile_data()
{
    QTest::addColumn<QString>("body");  // written after the header; its 7th line is body's 2nd
    QTest::addColumn<qint64>("size");   // the file made this large (sparse), or 0
    QTest::addColumn<QString>("second"); // the box's second line; "@" stands for the file
    QTest::addColumn<QString>("link");   // "hive": user.reg links to nothing; "lock": its lock is a link
    QTest::addColumn<QString>("folder"); // XDG_CONFIG_HOME below the sandbox, or empty for the sandbox's own

    QTest::newRow("a line that does not parse")
        << QStringLiteral("[Software\\\\Wendmoor\\\\Keelstart] 1700000000\n"
                          "GameType=1\n"
                          "\"LastInstallation\"=\"Gold\"\n")
        << qint64(0)
        << QStringLiteral("Zeile 7 der Datei @ konnte nicht gelesen werden; die Datei wurde nicht ver\u00e4ndert.")
        << QString() << QString();
    QTest::newRow("a file over 16 MiB")
        << QStringLiteral("[Software\\\\Wendmoor\\\\Keelstart] 1700000000\n\"GameType\"=dword:00000001\n")
        << qint64(16 * 1024 * 1024 + 1)
        << QStringLiteral("Die Datei @ konnte nicht gelesen werden, denn sie ist gr\u00f6\u00dfer als 16 MiB; "
                          "sie wurde nicht ver\u00e4ndert.")
        << QString() << QString();
    const QString good = QStringLiteral("[Software\\\\Wendmoor\\\\Keelstart] 1700000000\n");
    QTest::newRow("a link to nothing")
        << good << qint64(0)
        << QStringLiteral("Die Datei @ konnte nicht gelesen werden, denn sie ist eine symbolische Verkn\u00fcpfung "
                          "auf @.gone, das es nicht gibt; sie wurde nicht ver\u00e4ndert.")
        << "hive" << QString();
    QTest::newRow("a link as the lock file")
        << good << qint64(0)
        << QStringLiteral("Die Sperrdatei @.lock ist eine symbolische Verkn\u00fcpfung und wird nicht benutzt; "
                          "die Datei @ wurde nicht ver\u00e4ndert.")
        << "lock" << QString();
    // A name of some 3000 characters, in runs of 200 without a place to break
    // a line: the box that names it wraps the text at most 40 characters a
    // run, which makes it taller than the screen until its text gets the
    // screen's width.
    QStringList deep{QStringLiteral("config")};
    for (int i = 0; i < 15; ++i)
        deep << QString(200, QChar(u'a' + i));
    QTest::newRow("a file in a deep folder")
        << QStringLiteral("[Software\\\\Wendmoor\\\\Keelstart] 1700000000\n"
                          "GameType=1\n")
        << qint64(0)
        << QStringLiteral("Zeile 7 der Datei @ konnte nicht gelesen werden; die Datei wurde nicht ver\u00e4ndert.")
        << QString() << deep.join(u'/');
}

void TestBrokenSettings::startupNamesFile()
{
    QFETCH(QString, body);
    QFETCH(qint64, size);
    QFETCH(QString, second);
    QFETCH(QString, link);
    QFETCH(QString, folder);
    Sandbox sandbox;
    if (!folder.isEmpty())
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(sandbox.path() + u'/' + folder));
    const QString hive = folder.isEmpty() ? sandbox.userReg() : sandbox.path() + u'/' + folder + "/keelstart/user.reg";
    const auto hiveText = [&hive] {
        QFile f(hive);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    };
    Sandbox::writeHive(hive, body);
    if (size) {
        QFile f(hive);
        QVERIFY(f.resize(size));
    }
    if (link == "hive") {
        QVERIFY(QFile::remove(hive));
        QVERIFY(QFile::link(hive + ".gone", hive));
    } else if (link == "lock") {
        QVERIFY(QFile::link(hive + ".elsewhere", hive + ".lock"));
    }
    const QByteArray before = hiveText();
    QVERIFY(!before.isEmpty() || link == "hive");
    struct stat was;
    QCOMPARE(::lstat(QFile::encodeName(hive).constData(), &was), 0);
    // Standard error names a file that cannot be read too, for whoever
    // started the launcher from a terminal.
    if (link != "lock")
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^keelstart: registry file "
                                                              + QRegularExpression::escape(hive)));

    // As the entry point makes the window: an error ends the start-up in the error box.
    auto seen = std::make_shared<SeenBox>();
    acceptNextBox(seen);
    bool made = false;
    Guarded([&made] {
        InitApplication(*qApp);
        std::unique_ptr<TMainForm> form(MainForm = new TMainForm);
        made = true;
    });
    MainForm = nullptr;
    QVERIFY(!made);

    QCOMPARE(seen->icon, QMessageBox::Critical);
    QCOMPARE(seen->title, QString("Keelstart"));
    // A long name may wrap only where the box put a zero-width space.
    constexpr QChar wrap(0x200B);
    QCOMPARE(seen->text.contains(wrap), !folder.isEmpty());
    QCOMPARE(QString(seen->text).remove(wrap),
             "Failed to set data for 'LastInstallation'\n" + QString(second).replace("@", hive));
    // The whole box on the screen.
    qInfo("box %d x %d at %d, %d on a screen of %d x %d", seen->frame.width(), seen->frame.height(), seen->frame.x(),
          seen->frame.y(), seen->screen.width(), seen->screen.height());
    QVERIFY(!seen->screen.isEmpty());
    QVERIFY2(seen->screen.contains(seen->frame),
             qPrintable(QStringLiteral("%1 x %2").arg(seen->frame.width()).arg(seen->frame.height())));
    // The file was left as it was.
    QCOMPARE(hiveText(), before);
    struct stat is;
    QCOMPARE(::lstat(QFile::encodeName(hive).constData(), &is), 0);
    QCOMPARE(is.st_ino, was.st_ino);
    QCOMPARE(is.st_size, was.st_size);
    QCOMPARE(is.st_mtim.tv_nsec, was.st_mtim.tv_nsec);
    QVERIFY(!QFileInfo::exists(hive + ".gone"));
    QVERIFY(!QFileInfo::exists(hive + ".elsewhere"));
    verifyTestEnded();
}

QTEST_MAIN(TestBrokenSettings)
#include "tst_brokensettings.moc"

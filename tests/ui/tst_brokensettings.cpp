// A settings file that cannot be read at start-up: the error box keeps the
// registry's error text as its first line and names the file, and the line
// that could not be read, in a second; the file is left as it was and the
// window is never shown.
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

    QTest::newRow("a line that does not parse")
        << QStringLiteral("[Software\\\\Wendmoor\\\\Keelstart] 1700000000\n"
                          "GameType=1\n"
                          "\"LastInstallation\"=\"Gold\"\n")
        << qint64(0)
        << QStringLiteral("Zeile 7 der Datei @ konnte nicht gelesen werden; die Datei wurde nicht ver\u00e4ndert.")
        << QString();
    QTest::newRow("a file over 16 MiB")
        << QStringLiteral("[Software\\\\Wendmoor\\\\Keelstart] 1700000000\n\"GameType\"=dword:00000001\n")
        << qint64(16 * 1024 * 1024 + 1)
        << QStringLiteral("Die Datei @ konnte nicht gelesen werden, denn sie ist gr\u00f6\u00dfer als 16 MiB; "
                          "sie wurde nicht ver\u00e4ndert.")
        << QString();
    const QString good = QStringLiteral("[Software\\\\Wendmoor\\\\Keelstart] 1700000000\n");
    QTest::newRow("a link to nothing")
        << good << qint64(0)
        << QStringLiteral("Die Datei @ konnte nicht gelesen werden, denn sie ist eine symbolische Verkn\u00fcpfung "
                          "auf @.gone, das es nicht gibt; sie wurde nicht ver\u00e4ndert.")
        << "hive";
    QTest::newRow("a link as the lock file")
        << good << qint64(0)
        << QStringLiteral("Die Sperrdatei @.lock ist eine symbolische Verkn\u00fcpfung und wird nicht benutzt; "
                          "die Datei @ wurde nicht ver\u00e4ndert.")
        << "lock";
}

void TestBrokenSettings::startupNamesFile()
{
    QFETCH(QString, body);
    QFETCH(qint64, size);
    QFETCH(QString, second);
    QFETCH(QString, link);
    Sandbox sandbox;
    sandbox.writeUserReg(body);
    if (size) {
        QFile f(sandbox.userReg());
        QVERIFY(f.resize(size));
    }
    if (link == "hive") {
        QVERIFY(QFile::remove(sandbox.userReg()));
        QVERIFY(QFile::link(sandbox.userReg() + ".gone", sandbox.userReg()));
    } else if (link == "lock") {
        QVERIFY(QFile::link(sandbox.userReg() + ".elsewhere", sandbox.userReg() + ".lock"));
    }
    const QByteArray before = sandbox.userRegText();
    struct stat was;
    QCOMPARE(::lstat(QFile::encodeName(sandbox.userReg()).constData(), &was), 0);
    // Standard error names a file that cannot be read too, for whoever
    // started the launcher from a terminal.
    if (link != "lock")
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^keelstart: registry file "
                                                              + QRegularExpression::escape(sandbox.userReg())));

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
    QCOMPARE(seen->text, "Failed to set data for 'LastInstallation'\n" + QString(second).replace("@", sandbox.userReg()));
    // The file was left as it was.
    QCOMPARE(sandbox.userRegText(), before);
    struct stat is;
    QCOMPARE(::lstat(QFile::encodeName(sandbox.userReg()).constData(), &is), 0);
    QCOMPARE(is.st_ino, was.st_ino);
    QCOMPARE(is.st_size, was.st_size);
    QCOMPARE(is.st_mtim.tv_nsec, was.st_mtim.tv_nsec);
    QVERIFY(!QFileInfo::exists(sandbox.userReg() + ".gone"));
    QVERIFY(!QFileInfo::exists(sandbox.userReg() + ".elsewhere"));
    verifyTestEnded();
}

QTEST_MAIN(TestBrokenSettings)
#include "tst_brokensettings.moc"

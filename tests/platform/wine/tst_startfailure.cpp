#include "platform/wine/startfailure.h"

#include <QTest>

#include <cerrno>

// The reason lines of a failed start, from Windows error codes and errno.
class TestStartFailure : public QObject
{
    Q_OBJECT

private slots:
    void reasonForWindowsError_data();
    void reasonForWindowsError();
};

void TestStartFailure::reasonForWindowsError_data()
{
    QTest::addColumn<quint32>("code");
    QTest::addColumn<QString>("reason");

    const QString exec = QStringLiteral("Exec format error");
    QTest::newRow("ERROR_INVALID_FUNCTION") << quint32(1) << QStringLiteral("Invalid argument");
    QTest::newRow("ERROR_NOT_ENOUGH_MEMORY") << quint32(8) << QStringLiteral("Not enough memory");
    QTest::newRow("ERROR_NO_PROC_SLOTS") << quint32(89) << QStringLiteral("Resource temporarily unavailable");
    QTest::newRow("high bits ignored: 0x80070008") << quint32(0x80070008u) << QStringLiteral("Not enough memory");
    QTest::newRow("high bits ignored: 0x10001") << quint32(0x10001u) << QStringLiteral("Invalid argument");
    QTest::newRow("file not found (broken program under Wine)") << quint32(2) << exec;
    QTest::newRow("access denied") << quint32(5) << exec;
    QTest::newRow("bad exe format") << quint32(193) << exec;
    QTest::newRow("no 32-bit support under Wine") << quint32(1359) << exec;
    QTest::newRow("zero is no success here") << quint32(0) << exec;
    QTest::newRow("low bits zero: 0x10000") << quint32(0x10000u) << exec;
}

void TestStartFailure::reasonForWindowsError()
{
    QFETCH(quint32, code);
    QFETCH(QString, reason);
    QCOMPARE(keelstart::reasonForWindowsError(code), reason);
}

QTEST_GUILESS_MAIN(TestStartFailure)
#include "tst_startfailure.moc"

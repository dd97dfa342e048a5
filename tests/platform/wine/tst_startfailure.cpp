/*
 * Table-driven tests that fix which short reason a Windows error code or an errno value turns
 * into. Qt Test calls the method ending in _data first and then runs its partner once for each
 * row, so column names and types must agree in both. The two tables share one default, "Exec
 * format error", for values without a reason of their own. They differ at zero: errno 0 means the
 * game started and gives no failure, while Windows code 0 still gives the default reason.
 */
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
    void reasonForErrno_data();
    void reasonForErrno();
};

void TestStartFailure::reasonForWindowsError_data()
{
    QTest::addColumn<quint32>("code");
    QTest::addColumn<QString>("reason");

    const QString exec = QStringLiteral("Exec format error");
    QTest::newRow("ERROR_INVALID_FUNCTION") << quint32(1) << QStringLiteral("Invalid argument");
    QTest::newRow("ERROR_NOT_ENOUGH_MEMORY") << quint32(8) << QStringLiteral("Not enough memory");
    QTest::newRow("ERROR_NO_PROC_SLOTS") << quint32(89) << QStringLiteral("Resource temporarily unavailable");
    // These rows expect the code to be judged by its low 16 bits alone: 0x80070008 leaves 8 and
    // 0x10001 leaves 1, so they share the reasons of the plain codes 8 and 1.
    QTest::newRow("high bits ignored: 0x80070008") << quint32(0x80070008u) << QStringLiteral("Not enough memory");
    QTest::newRow("high bits ignored: 0x10001") << quint32(0x10001u) << QStringLiteral("Invalid argument");
    QTest::newRow("file not found (broken program under Wine)") << quint32(2) << exec;
    QTest::newRow("access denied") << quint32(5) << exec;
    QTest::newRow("bad exe format") << quint32(193) << exec;
    QTest::newRow("no 32-bit support under Wine") << quint32(1359) << exec;
    QTest::newRow("zero is no success here") << quint32(0) << exec;
    // Cut to 16 bits this is 0, so it must end at the same default as the row before.
    QTest::newRow("low bits zero: 0x10000") << quint32(0x10000u) << exec;
}

void TestStartFailure::reasonForWindowsError()
{
    QFETCH(quint32, code);
    QFETCH(QString, reason);
    QCOMPARE(keelstart::reasonForWindowsError(code), reason);
}

void TestStartFailure::reasonForErrno_data()
{
    QTest::addColumn<int>("error");
    QTest::addColumn<QString>("reason"); // null: started, no failure

    const QString exec = QStringLiteral("Exec format error");
    // The QString must be null, not just empty, because the test tells "no failure" by isNull().
    QTest::newRow("0: started") << 0 << QString();
    QTest::newRow("EINVAL") << EINVAL << QStringLiteral("Invalid argument");
    QTest::newRow("ENOMEM") << ENOMEM << QStringLiteral("Not enough memory");
    QTest::newRow("EAGAIN") << EAGAIN << QStringLiteral("Resource temporarily unavailable");
    // The file exists but cannot be run.
    QTest::newRow("EACCES") << EACCES << exec;
    QTest::newRow("ENOEXEC") << ENOEXEC << exec;
    QTest::newRow("ENOENT: a missing interpreter") << ENOENT << exec;
    QTest::newRow("ETXTBSY") << ETXTBSY << exec;
    QTest::newRow("an errno without a name") << 4095 << exec;
}

// The reason, and the failure that carries it without advice.
void TestStartFailure::reasonForErrno()
{
    QFETCH(int, error);
    QFETCH(QString, reason);
    const std::optional<QString> seen = keelstart::reasonForErrno(error);
    const std::optional<keelstart::StartFailure> failure = keelstart::failureForErrno(error);
    if (reason.isNull()) {
        QCOMPARE(seen, std::optional<QString>());
        QVERIFY(!failure);
        return;
    }
    QCOMPARE(seen, std::optional<QString>(reason));
    // QVERIFY leaves the method when it fails, so the two lines below dereference only an optional
    // that holds a failure.
    QVERIFY(failure);
    QCOMPARE(failure->reason, reason);
    QCOMPARE(failure->advice, QString());
}

QTEST_GUILESS_MAIN(TestStartFailure)
#include "tst_startfailure.moc"

#include "net/statusquery.h"
#include "platform/net/udp.h"

#include <QtTest>
#include <QUdpSocket>

using keelstart::ParseStatusReply;
using keelstart::STATUS_QUERY;

namespace {

// A datagram of `length` bytes: all of them nonzero unless set below.
QByteArray datagram(int length, char fill = 'v')
{
    return QByteArray(length, fill);
}

QByteArray withBytes(QByteArray bytes, int offset, const QByteArray &put)
{
    bytes.replace(offset, put.size(), put);
    return bytes;
}

// Every odd offset of `bytes` from 58 on, i.e. the low bytes of the name units.
QByteArray lowBytesFrom58(const QByteArray &bytes)
{
    QByteArray out;
    for (int i = 58; i + 1 < bytes.size(); i += 2)
        out.append(bytes[i]);
    return out;
}

} // namespace

class TestStatusQuery : public QObject
{
    Q_OBJECT
private slots:
    void queryBytes();
    void parse_data();
    void parse();
    void received_data();
    void received();
    void windows1252_data();
    void windows1252();
};

void TestStatusQuery::queryBytes()
{
    const QByteArray expected =
        QByteArray::fromHex("00001A00D79FFFFF0001F8DA252C66765B449970B87E9E0F3E9E");
    QCOMPARE(expected.size(), 26);
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(STATUS_QUERY.data()), int(STATUS_QUERY.size())),
             expected);
    QCOMPARE(keelstart::SERVER_PORT, 61503);
}

void TestStatusQuery::parse_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("isReply");
    QTest::addColumn<QByteArray>("version");
    QTest::addColumn<QByteArray>("sessionName");

    const QByteArray none;
    QTest::newRow("empty") << QByteArray() << false << none << none;
    QTest::newRow("10 bytes") << datagram(10) << false << none << none;
    QTest::newRow("own query, 26 bytes")
        << QByteArray(reinterpret_cast<const char *>(STATUS_QUERY.data()), 26) << false << none
        << none;
    QTest::newRow("26 bytes without zeros") << datagram(26) << false << none << none;

    QTest::newRow("27 bytes, no zero") << datagram(27) << true << datagram(17) << none;
    QTest::newRow("59 bytes: byte 58 not read") << datagram(59) << true << datagram(49) << none;
    // The version runs on into the name's bytes when no zero byte stops it
    // before offset 58.
    QTest::newRow("60 bytes, name A")
        << withBytes(withBytes(datagram(60), 11, QByteArray(1, '\0')), 58, QByteArray("A\0", 2))
        << true << QByteArray("v") << QByteArray("A");
    QTest::newRow("61 bytes: last byte ignored")
        << withBytes(withBytes(datagram(61), 10, QByteArray(1, '\0')), 58, QByteArray("A\0B", 3))
        << true << QByteArray() << QByteArray("A");
    QTest::newRow("U+0100 ends the name")
        << withBytes(datagram(64), 58, QByteArray("A\0\0\1B\0", 6)) << true
        << datagram(48) + "A" << QByteArray("A");
    QTest::newRow("zero low byte ends the name, later units ignored")
        << withBytes(datagram(70, 'n'), 58, QByteArray("H\0i\0\0\0x\0", 8)) << true
        << datagram(48, 'n') + "H" << QByteArray("Hi");
    QTest::newRow("euro sign gives its low byte")
        << withBytes(datagram(62), 58, QByteArray("\xAC\x20\xE4\x00", 4)) << true
        << datagram(48) + "\xAC\x20\xE4" << QByteArray("\xAC\xE4");
    QByteArray hundred(100, '\0');
    for (int i = 0; i < 100; ++i)
        hundred[i] = char(0x20 + i);
    QTest::newRow("100 bytes, no zero") << hundred << true << hundred.mid(10)
                                        << lowBytesFrom58(hundred);
    QTest::newRow("zero at offset 10") << withBytes(datagram(80), 10, QByteArray(1, '\0')) << true
                                       << QByteArray() << datagram(11);
    QTest::newRow("version up to zero, high bytes kept")
        << withBytes(datagram(40), 10, QByteArray("1.0 \xF6\0rest", 10)) << true
        << QByteArray("1.0 \xF6") << none;
    QTest::newRow("2048 bytes, name to the end")
        << withBytes(datagram(2048), 20, QByteArray(1, '\0')) << true << datagram(10)
        << datagram(995);
}

void TestStatusQuery::parse()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, isReply);
    QFETCH(QByteArray, version);
    QFETCH(QByteArray, sessionName);

    // Bytes past the datagram's end are nonzero and distinct, so reading any of
    // them would show in the version or the name.
    QByteArray buffer = bytes + QByteArray(64, 'X');
    const auto reply =
        ParseStatusReply(reinterpret_cast<const unsigned char *>(buffer.constData()), int(bytes.size()));
    QCOMPARE(reply.has_value(), isReply);
    if (reply) {
        QCOMPARE(reply->version, version);
        QCOMPARE(reply->sessionName, sessionName);
    }

    // The datagram as received: its own length bounds what is read.
    const auto fromArray = ParseStatusReply(bytes);
    QCOMPARE(fromArray.has_value(), isReply);
    if (fromArray) {
        QCOMPARE(fromArray->version, version);
        QCOMPARE(fromArray->sessionName, sessionName);
    }
}

// Real datagrams over loopback to a UDP component: the reply is read inside
// its data-received event, as the server test and the LAN search read it.
void TestStatusQuery::received_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("isReply");
    QTest::addColumn<QByteArray>("version");
    QTest::addColumn<QByteArray>("sessionName");

    const QByteArray none;
    QTest::newRow("empty datagram") << QByteArray() << false << none << none;
    QTest::newRow("own query, 26 bytes")
        << QByteArray(reinterpret_cast<const char *>(STATUS_QUERY.data()), 26) << false << none << none;
    QTest::newRow("60 bytes, name A")
        << withBytes(withBytes(datagram(60), 11, QByteArray(1, '\0')), 58, QByteArray("A\0", 2)) << true
        << QByteArray("v") << QByteArray("A");
    QTest::newRow("2048 bytes, the largest")
        << withBytes(datagram(2048), 20, QByteArray(1, '\0')) << true << datagram(10) << datagram(995);
    // A failed receive (numberBytes -1): no reply, however it begins.
    QTest::newRow("2049 bytes, too long") << datagram(2049) << false << none << none;
}

void TestStatusQuery::received()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, isReply);
    QFETCH(QByteArray, version);
    QFETCH(QByteArray, sessionName);

    quint16 port = 0;
    {
        QUdpSocket probe; // a port that nobody holds right now
        QVERIFY(probe.bind(QHostAddress::LocalHost, 0));
        port = probe.localPort();
    }
    keelstart::TNMUDP udp(nullptr);
    udp.setLocalPort(port);
    int events = 0;
    int numberBytes = -2;
    std::optional<keelstart::StatusReply> reply;
    connect(&udp, &keelstart::TNMUDP::DataReceived, this, [&](keelstart::TNMUDP *sender, int n) {
        ++events;
        numberBytes = n;
        reply = keelstart::ReceivedStatusReply(*sender, n);
    });

    QUdpSocket peer;
    QVERIFY(peer.bind(QHostAddress::LocalHost, 0));
    QCOMPARE(peer.writeDatagram(bytes, QHostAddress::LocalHost, port), qint64(bytes.size()));
    QTRY_COMPARE(events, 1);
    QCOMPARE(numberBytes, bytes.size() > keelstart::TNMUDP::MaxDatagram ? -1 : int(bytes.size()));
    QCOMPARE(reply.has_value(), isReply);
    if (reply) {
        QCOMPARE(reply->version, version);
        QCOMPARE(reply->sessionName, sessionName);
    }
}

void TestStatusQuery::windows1252_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("text");

    QTest::newRow("ASCII") << QByteArray("Anno 1503") << QStringLiteral("Anno 1503");
    QTest::newRow("euro") << QByteArray("\x80") << QStringLiteral("€");
    QTest::newRow("umlauts") << QByteArray("\xE4\xF6\xFC\xDF\xC4") << QStringLiteral("äöüßÄ");
    QTest::newRow("quotes and dashes") << QByteArray("\x84x\x93\x96\x97")
                                       << QStringLiteral("„x“–—");
    QTest::newRow("last of the table") << QByteArray("\x9F\x8A\x9E") << QStringLiteral("ŸŠž");
    QTest::newRow("undefined bytes") << QByteArray("\x81\x8D\x8F\x90\x9D")
                                     << QStringLiteral("\u0081\u008D\u008F\u0090\u009D");
    QTest::newRow("above the table") << QByteArray("\xA0\xA4\xFF") << QStringLiteral("\u00A0¤ÿ");
    QTest::newRow("empty") << QByteArray() << QString();
}

void TestStatusQuery::windows1252()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, text);
    QCOMPARE(keelstart::fromWindows1252(bytes), text);
}

QTEST_GUILESS_MAIN(TestStatusQuery)
#include "tst_statusquery.moc"

// The router's port status and mapping, against Debian's miniupnpd in network
// namespaces of the test's own (support/routerlab.h), and the pure steps
// (report, verdict line, address classes) with tables.

#include "net/portmapper.h"
#include "net/portstatus.h"
#include "net/routerreport.h"
#include "platform/net/localaddress.h"

#include "support/procinfo.h"
#include "support/routerlab.h"

#include <QDir>
#include <QElapsedTimer>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUdpSocket>

#include <functional>
#include <memory>
#include <sys/wait.h>

using namespace keelstart;
using keelstart::test::childProcesses;
using keelstart::test::RouterConfig;
using keelstart::test::RouterLab;
using keelstart::test::statusBytes;

// Checks the German status line, the parsing of the helper's report and the address rules with
// tables, then runs real mapping jobs against routers living in network namespaces. A lab test
// fills a RouterConfig and calls setUpLab, which leaves the thread in the namespace "host";
// runJob, or a PortMapper made by the test itself, then starts the helper and waits for the
// finished signal. A fake device gets its sockets through m_lab.inside, because a socket stays in
// the namespace it was created in, and is afterwards served by the test's own event loop. So a
// test must keep that loop turning while a job runs. The metatype lets RouterStatus travel in
// QVariants, both in test tables and in recorded signal arguments.
Q_DECLARE_METATYPE(keelstart::RouterStatus)

namespace {

using Protocol = RouterStatus::Protocol;
using Mapping = RouterStatus::Mapping;

// The address the router claims as its external one. It lies in no private or shared range, so it
// counts as public, but no packet can be sent to it in the lab: the WAN side really uses
// 203.0.113.x, which is why mapAndUnmap sends there instead.
const QString PublicExtIp = QStringLiteral("84.12.3.4");

// Answers every search for a gateway heard on 239.255.255.250:1900 at
// `lanInterface` as an Internet gateway device would: from `sender` (the
// listener itself, or a socket of another address), with the uuid ending
// `uuidEnd`, the server name `server`, and the description at `location()`.
bool answerSearches(QUdpSocket &listener, QUdpSocket &sender, const QString &lanInterface, const QByteArray &uuidEnd,
                    const QByteArray &server, std::function<QByteArray()> location)
{
    // Port 1900 is bound shared because hostileDevices runs this listener in the same namespace as
    // miniupnpd, which listens for searches there too. The group is joined on the named LAN
    // interface, so the choice does not depend on the namespace's routes. A failed bind or join
    // makes the caller's start() return false.
    if (!listener.bind(QHostAddress::AnyIPv4, 1900, QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint)
        || !listener.joinMulticastGroup(QHostAddress(QStringLiteral("239.255.255.250")),
                                        QNetworkInterface::interfaceFromName(lanInterface)))
        return false;
    // The listener is the connection's context, so the handler ends with it; listener and sender
    // are captured by reference and must stay in place that long. The location is asked for anew
    // with every reply, so it can name a port the system has picked.
    QObject::connect(&listener, &QUdpSocket::readyRead, &listener,
                     [&listener, &sender, uuidEnd, server, location = std::move(location)] {
        // One readyRead may stand for several datagrams, so the queue is emptied each time; a
        // datagram left unread would hold back later signals.
        while (listener.hasPendingDatagrams()) {
            const QNetworkDatagram search = listener.receiveDatagram();
            // The multicast group also carries announcements of other devices, which must not be
            // answered.
            if (!search.data().startsWith("M-SEARCH"))
                continue;
            const QByteArray st = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
            // The reply goes by unicast to the address and port the search came from, as SSDP
            // wants it, not to the multicast group.
            sender.writeDatagram("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: " + st
                                     + "\r\nUSN: uuid:6e0c1f3a-0000-4000-8000-" + uuidEnd + "::" + st
                                     + "\r\nEXT:\r\nSERVER: " + server + "\r\nLOCATION: " + location()
                                     + "\r\n\r\n",
                                 search.senderAddress(), quint16(search.senderPort()));
        }
    });
    return true;
}

// A UPnP router of the test's own for what miniupnpd never answers: it
// accepts only permanent mappings (error 725 for any lease). It answers the
// search on 239.255.255.250:1900 and speaks the few SOAP actions over HTTP;
// it records the lease of every AddPortMapping.
class PermanentOnlyIgd
{
public:
    // Makes its sockets with the calling thread in the router's namespace.
    bool start(const QString &lanInterface)
    {
        // Port 0 lets the system pick a free port; the search reply reads it back with
        // serverPort(), so listening has to come before the first search is answered.
        if (!m_http.listen(QHostAddress(QStringLiteral("10.77.0.1")), 0))
            return false;
        QObject::connect(&m_http, &QTcpServer::newConnection, &m_http, [this] {
            while (QTcpSocket *socket = m_http.nextPendingConnection()) {
                socket->setParent(&m_http);
                // This fires for every piece that arrives, so request() must cope with half a
                // request.
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { request(socket); });
            }
        });
        // One socket both hears the search and answers it. HostileDevice needs two, because its
        // reply has to come from a certain address.
        return answerSearches(m_ssdp, m_ssdp, lanInterface, "000000000001", "Linux UPnP/1.1 standin/1", [this] {
            return "http://10.77.0.1:" + QByteArray::number(m_http.serverPort()) + "/rootDesc.xml";
        });
    }

    // The lease texts in the order they were asked for, refused ones included. permanentOnly reads
    // from it that the helper first tried a timed lease and then 0.
    QStringList leasesAsked;
    // The internal client of the one mapping this router can hold; empty means that there is none.
    // GetSpecificPortMappingEntry answers from it.
    QString mappedTo;
    // The description given with the accepted mapping, handed back word for word so that the asker
    // can recognise its own mapping. Deleting leaves it standing, which does no harm: it is read
    // only while mappedTo is set.
    QByteArray description;

private:
    // Gathers bytes until the head and the announced body are there, answers once and closes the
    // connection. A GET of the description gets RootDescription; for the rest the SOAP action in
    // the head decides, whatever path was asked for.
    void request(QTcpSocket *socket)
    {
        // This refers to the entry inside the hash, so head and body are copied out of it before
        // the entry is removed further down; after that the reference must not be touched.
        QByteArray &buffer = m_buffers[socket];
        buffer += socket->readAll();
        const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
        // The blank line that ends the head has not come yet. What is there stays in the buffer
        // until the next readyRead.
        if (headEnd < 0)
            return;
        const QByteArray head = buffer.left(headEnd);
        // Stays 0 when no length is given, as in a GET, and then the request is complete at the
        // end of its head.
        qsizetype length = 0;
        for (const QByteArray &line : head.split('\n')) {
            // Header names are compared in lower case, since HTTP does not fix their case. 15 is
            // the length of "content-length:", and trimming drops the blank before the number and
            // the '\r' that splitting at '\n' leaves behind it.
            if (line.toLower().startsWith("content-length:"))
                length = line.mid(15).trimmed().toLongLong();
        }
        // The 4 is the blank line "\r\n\r\n" between head and body. With a head of 200 bytes and a
        // length of 300, nothing is answered before 504 bytes are in.
        if (buffer.size() < headEnd + 4 + length)
            return;
        const QByteArray body = buffer.mid(headEnd + 4, length);
        // Dropped before answering, so that the hash keeps no bytes for a connection whose request
        // is done.
        m_buffers.remove(socket);
        QByteArray status = "200 OK", answer;
        if (head.startsWith("GET /rootDesc.xml")) {
            answer = RootDescription;
        } else {
            // Takes what stands between the first '#' and the next quote: a SOAPAction of
            // "urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping" yields
            // AddPortMapping. Without a '#', indexOf gives -1 and the text starts at 0 with the
            // request line, which matches no action and ends in fault 401.
            const QByteArray action = head.mid(head.indexOf('#') + 1).split('"').value(0).trimmed();
            // Returns the text from the opening tag to the next '<', or an empty array when the
            // tag is missing. It knows no attributes and undoes no escapes, which is enough for
            // the plain arguments read here.
            const auto field = [&body](const char *name) {
                const QByteArray open = QByteArray("<") + name + ">";
                const qsizetype at = body.indexOf(open);
                return at < 0 ? QByteArray() : body.mid(at + open.size()).split('<').value(0);
            };
            QByteArray fields;
            int fault = 0;
            if (action == "GetStatusInfo") {
                fields = "<NewConnectionStatus>Connected</NewConnectionStatus><NewLastConnectionError>ERROR_NONE"
                         "</NewLastConnectionError><NewUptime>10</NewUptime>";
            } else if (action == "GetExternalIPAddress") {
                fields = "<NewExternalIPAddress>84.12.3.4</NewExternalIPAddress>";
            } else if (action == "GetSpecificPortMappingEntry") {
                // Fault 714 tells the asker that the port has no entry, which is an ordinary
                // answer to this question and not a failure of the router.
                if (mappedTo.isEmpty())
                    fault = 714;
                else
                    fields = "<NewInternalPort>61503</NewInternalPort><NewInternalClient>" + mappedTo.toLatin1()
                             + "</NewInternalClient><NewEnabled>1</NewEnabled><NewPortMappingDescription>"
                             + description + "</NewPortMappingDescription><NewLeaseDuration>0</NewLeaseDuration>";
            } else if (action == "AddPortMapping") {
                // Recorded before the lease is judged, so that a refused attempt shows up in the
                // list too.
                leasesAsked << QString::fromLatin1(field("NewLeaseDuration"));
                // The text is compared, so a missing lease field counts as a timed lease and is
                // refused as well. Only an accepted request changes the stored mapping.
                if (field("NewLeaseDuration") != "0") {
                    fault = 725;
                } else {
                    mappedTo = QString::fromLatin1(field("NewInternalClient"));
                    description = field("NewPortMappingDescription");
                }
            } else if (action == "DeletePortMapping") {
                // Deleting succeeds whether or not there was a mapping.
                mappedTo.clear();
            } else {
                fault = 401;
            }
            if (fault) {
                // SOAP over HTTP reports a fault with status 500 and puts the UPnP error code into
                // the body, so both have to be set for the client to see the code.
                status = "500 Internal Server Error";
                // The fault text is filled in completely before it takes the place of %1 in the
                // envelope; the two sets of placeholders never meet in one string.
                answer = Envelope.arg(QStringLiteral(
                                          "<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring>"
                                          "<detail><UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>%1"
                                          "</errorCode><errorDescription>%2</errorDescription></UPnPError></detail>"
                                          "</s:Fault>")
                                          .arg(fault)
                                          .arg(fault == 725 ? "OnlyPermanentLeasesSupported" : "NoSuchEntryInArray"))
                             .toLatin1();
            } else {
                // The two-argument form of arg replaces both placeholders in one pass. %1 stands
                // twice, in the opening and in the closing tag, and a percent sign inside the
                // fields would not be taken for a placeholder.
                answer = Envelope
                             .arg(QStringLiteral("<u:%1Response xmlns:u=\"urn:schemas-upnp-org:service:"
                                                 "WANIPConnection:1\">%2</u:%1Response>")
                                      .arg(QString::fromLatin1(action), QString::fromLatin1(fields)))
                             .toLatin1();
            }
        }
        // The length is taken from the finished bytes; the texts were turned to Latin-1 before, so
        // it counts what is really sent.
        socket->write("HTTP/1.1 " + status + "\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nContent-Length: "
                      + QByteArray::number(answer.size()) + "\r\nConnection: close\r\n\r\n" + answer);
        // Closes only after the queued answer has gone out, and so keeps the promise of
        // "Connection: close".
        socket->disconnectFromHost();
    }

    // The nesting is the one a client walks down: gateway device, WANDevice, WANConnectionDevice,
    // then the WANIPConnection service. Control paths are relative and no URLBase is given, so
    // they are resolved against the address the description came from, and the random port needs
    // to appear only in the search reply.
    static inline const QByteArray RootDescription =
        "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><specVersion><major>1</major>"
        "<minor>0</minor></specVersion><device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1"
        "</deviceType><friendlyName>stand-in</friendlyName><deviceList><device><deviceType>"
        "urn:schemas-upnp-org:device:WANDevice:1</deviceType><serviceList><service><serviceType>"
        "urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType><serviceId>"
        "urn:upnp-org:serviceId:WANCommonIFC1</serviceId><controlURL>/ctl/CmnIfCfg</controlURL><eventSubURL>"
        "/evt/CmnIfCfg</eventSubURL><SCPDURL>/WANCfg.xml</SCPDURL></service></serviceList><deviceList><device>"
        "<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType><serviceList><service>"
        "<serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType><serviceId>"
        "urn:upnp-org:serviceId:WANIPConn1</serviceId><controlURL>/ctl/IPConn</controlURL><eventSubURL>"
        "/evt/IPConn</eventSubURL><SCPDURL>/WANIPCn.xml</SCPDURL></service></serviceList></device></deviceList>"
        "</device></deviceList></device></root>";
    // %1 takes either a fault or an action's response, so both kinds of answer share one frame.
    static inline const QString Envelope = QStringLiteral(
        "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>%1</s:Body></s:Envelope>");

    QTcpServer m_http;
    QUdpSocket m_ssdp;
    // The bytes of requests that are still incomplete, by connection, since two clients may be
    // sending at the same time.
    QHash<QTcpSocket *, QByteArray> m_buffers;
};

// Another device on the LAN (10.77.0.5, an address of the router's LAN
// side, since the lab's LAN is one link) that answers the search for routers
// and then misbehaves as `mode` says when asked for its description:
// "slow" sends it at one byte a second, "silent" never answers, "huge" sends
// 100 MB, "chunked" an endless chunked body, "outside" names a description
// on the Internet side, "control outside" serves a good description whose
// control address lies on the Internet side, "mute control" one whose
// control address on the device never answers.
class HostileDevice
{
public:
    // This address must already be on the router's LAN interface when start() is called, or
    // listening on it fails; hostileDevices adds it with "ip addr add" first.
    static inline const QString Address = QStringLiteral("10.77.0.5");

    // Makes its sockets with the calling thread in the router's namespace.
    bool start(const QString &lanInterface, const QString &mode, quint16 outsidePort)
    {
        // Mode and port are set before the sockets exist, because the search reply and answer()
        // read them later from the event loop.
        m_mode = mode;
        m_outsidePort = outsidePort;
        if (!m_http.listen(QHostAddress(Address), 0) || !m_reply.bind(QHostAddress(Address), 0))
            return false;
        QObject::connect(&m_http, &QTcpServer::newConnection, &m_http, [this] {
            while (QTcpSocket *socket = m_http.nextPendingConnection()) {
                ++connections;
                socket->setParent(&m_http);
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    const QByteArray request = socket->readAll();
                    // A request may arrive in several pieces, each with its own readyRead. The
                    // property makes sure a connection is answered, or left hanging, once; the
                    // first piece alone decides whether it counts as a control request.
                    if (!request.isEmpty() && !socket->property("answered").toBool()) {
                        socket->setProperty("answered", true);
                        if (request.startsWith("POST"))
                            ++controlRequests;
                        answer(socket, request);
                    }
                });
            }
        });
        return answerSearches(m_ssdp, m_reply, lanInterface, "000000000005", "Linux UPnP/1.1 hostile/1", [this] {
            // Only "outside" names a description beyond the LAN, at the listener whose connections
            // hostileDevices counts. The other modes point to this device and misbehave there.
            return m_mode == "outside" ? "http://203.0.113.2:" + QByteArray::number(m_outsidePort) + "/rootDesc.xml"
                                       : "http://" + Address.toLatin1() + ':' + QByteArray::number(m_http.serverPort())
                                             + "/rootDesc.xml";
        });
    }

    // Connections accepted over HTTP, so that a test can tell a helper that coped with the device
    // from one that never asked it.
    int connections = 0;
    // Counts the POST requests, also in "mute control", where they get no reply: it shows that the
    // description was accepted and its control address tried.
    int controlRequests = 0;
    // Body bytes queued over all connections together, without the chunk framing. It also ends the
    // "huge" body.
    qint64 sent = 0;

private:
    // Each mode that is done returns early; what reaches the end is the endless or oversized body.
    // The request matters only in "mute control", where the description is served but a POST is
    // not.
    void answer(QTcpSocket *socket, const QByteArray &request)
    {
        // The connection stays open without a byte, so the asker gets no error and has to give up
        // by its own clock.
        if (m_mode == "silent")
            return;
        if (m_mode == "slow") {
            // The head is 64 bytes and the body 100, so at one byte a second the whole would take
            // 164 seconds, far beyond the helper's 5. Because bytes keep coming, a time limit that
            // starts over with each byte would not help the reader.
            const QByteArray whole = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 100\r\n\r\n"
                                     + QByteArray(100, ' ');
            // A child of the socket, so it stops when the connection goes.
            auto *timer = new QTimer(socket);
            // The position has to outlive this call; it is shared with the timer's handler and
            // freed along with it.
            auto at = std::make_shared<qsizetype>(0);
            QObject::connect(timer, &QTimer::timeout, socket, [socket, whole, at] {
                if (*at < whole.size())
                    socket->write(whole.mid((*at)++, 1));
            });
            timer->start(1000);
            return;
        }
        // "mute control": a good description with its control address on
        // the device itself, where no question is ever answered.
        if (m_mode == "mute control" && request.startsWith("POST"))
            return;
        if (m_mode == "mute control" || m_mode == "control outside") {
            // A URLBase takes the place of the description's own address when relative paths are
            // resolved: /ctl/IPConn becomes an address at 203.0.113.2. Left empty, the same path
            // stays on this device.
            const QByteArray base = m_mode == "mute control"
                                        ? QByteArray()
                                        : "<URLBase>http://203.0.113.2:" + QByteArray::number(m_outsidePort)
                                              + "/</URLBase>";
            const QByteArray body =
                "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\">" + base
                + "<device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>"
                  "<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType><deviceList>"
                  "<device><deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType><serviceList>"
                  "<service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType><serviceId>"
                  "urn:upnp-org:serviceId:WANIPConn1</serviceId><controlURL>/ctl/IPConn</controlURL>"
                  "<eventSubURL>/evt</eventSubURL><SCPDURL>/scpd.xml</SCPDURL></service></serviceList></device>"
                  "</deviceList></device></deviceList></device></root>";
            socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: "
                          + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
            socket->disconnectFromHost();
            return;
        }
        // "huge" and "chunked": as fast as the reader takes it, with at most
        // 1 MiB waiting in this process.
        const bool chunked = m_mode == "chunked";
        // The "huge" head names its length openly, so a reader could refuse at once; the chunked
        // one names none, and only counting what arrives can stop it.
        socket->write(chunked ? QByteArray("HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nTransfer-Encoding: chunked\r\n\r\n")
                              : QByteArray("HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 100000000\r\n\r\n"));
        const auto more = [this, socket, chunked] {
            // Six bytes of "<root>" and 65530 of filler make exactly 65536, which is 10000 in
            // hexadecimal: the chunk size written before each piece below. If the size of the
            // piece changes, that number must change too.
            static const QByteArray piece = QByteArray("<root>") + QByteArray(65536 - 6, 'x');
            // Sixteen pieces of 64 KiB fill the 1 MiB allowance, and then the loop stops until the
            // reader has taken some. Without this bound the endless body would grow in the test's
            // own memory.
            while (socket->bytesToWrite() < (1 << 20) && (chunked || sent < 100000000)) {
                if (chunked)
                    socket->write("10000\r\n" + piece + "\r\n");
                else
                    socket->write(piece);
                sent += piece.size();
            }
        };
        // Each time the socket has handed bytes on there is room again, and the queue is topped
        // up. A reader that stops reading thus also stops the writing.
        QObject::connect(socket, &QTcpSocket::bytesWritten, socket, more);
        more();
    }

    QString m_mode;
    quint16 m_outsidePort = 0;
    QTcpServer m_http;
    QUdpSocket m_ssdp;
    QUdpSocket m_reply;
};

// A NAT-PMP responder on the gateway's port 5351 that answers every question
// with `reply`.
class NatPmpResponder
{
public:
    // Call it in the router's namespace. The reply is fixed for the responder's whole life and is
    // sent whatever the question was, a mapping request included.
    bool start(const QByteArray &reply)
    {
        m_reply = reply;
        // Bound to the gateway's own address rather than to all, so that replies carry the source
        // the client asked; NAT-PMP clients drop answers from elsewhere. It fails if a daemon
        // already holds the port, hence config.daemon = false in the test.
        if (!m_socket.bind(QHostAddress(QStringLiteral("10.77.0.1")), 5351))
            return false;
        QObject::connect(&m_socket, &QUdpSocket::readyRead, &m_socket, [this] {
            while (m_socket.hasPendingDatagrams()) {
                const QNetworkDatagram question = m_socket.receiveDatagram();
                ++questions;
                m_socket.writeDatagram(m_reply, question.senderAddress(), quint16(question.senderPort()));
            }
        });
        return true;
    }
    // Lets a test tell a verdict reached from the replies from one reached without asking.
    int questions = 0;

private:
    QByteArray m_reply;
    QUdpSocket m_socket;
};

} // namespace

// Qt Test runs the private slots as tests and fills the table of a test from the slot of the same
// name with _data. One lab is shared by them, set up anew by each test or row that needs it and
// taken down in cleanup(), so no mapping is carried from one row to the next.
class tst_PortMapper : public QObject
{
    Q_OBJECT

private:
    // Runs one job to its end; the longest gap between two 10 ms ticks of the
    // caller's event loop meanwhile, and the time it took.
    RouterStatus runJob(PortAction action, qint64 *elapsed = nullptr, qint64 *longestGap = nullptr)
    {
        // A mapper of its own for each job, so that no state of an earlier job can answer for this
        // one.
        PortMapper mapper(nullptr);
        // The spy is attached before start(), so a report cannot slip by unseen.
        QSignalSpy spy(&mapper, &PortMapper::finished);
        QElapsedTimer clock, gap;
        qint64 longest = 0;
        QTimer tick;
        tick.setInterval(10);
        QObject::connect(&tick, &QTimer::timeout, [&] {
            // restart() gives the milliseconds since the last tick and begins the next span. A
            // loop blocked for 300 ms shows up as one gap of about 300 instead of 10, which
            // query() would reject with its limit of 200.
            longest = std::max(longest, gap.restart());
        });
        clock.start();
        gap.start();
        tick.start();
        mapper.start(action, QStringLiteral("10.77.0.2"));
        // The wait is longer than the helper's budget, so a late answer is still measured and
        // judged by the caller instead of passing for none. The result is not needed here, because
        // the reports are counted below.
        spy.wait(ROUTER_TIMEOUT_MS + 2000);
        tick.stop();
        if (elapsed)
            *elapsed = clock.elapsed();
        if (longestGap)
            *longestGap = longest;
        // A job has to report exactly once, so two reports are treated like none. The failure text
        // reaches the caller in the status.
        if (spy.count() != 1) {
            RouterStatus none;
            none.failure = QStringLiteral("no answer");
            return none;
        }
        // The helper ended by itself, and well (under the sanitizers: without a finding).
        if (!WIFEXITED(mapper.lastExitStatus()) || WEXITSTATUS(mapper.lastExitStatus()) != 0) {
            // Recorded with qFail, since the QFAIL macro returns without a value and this function
            // has to return a status. The test is marked as failed even if the caller's own checks
            // would pass.
            const QByteArray why = "the helper ended with wait status " + QByteArray::number(mapper.lastExitStatus());
            QTest::qFail(why.constData(), __FILE__, __LINE__);
            RouterStatus none;
            none.failure = QString::fromLatin1(why);
            return none;
        }
        return spy.at(0).at(0).value<RouterStatus>();
    }

    // On success the calling thread is in the namespace "host", and the helper processes it starts
    // inherit that. On failure the reason is printed as a warning and the caller's QVERIFY ends
    // the test.
    bool setUpLab(const RouterConfig &config)
    {
        QString why;
        if (!m_lab.setUp(config, why)) {
            qWarning("%s", qPrintable(why));
            return false;
        }
        return m_lab.enter("host");
    }

    // The router's actual packet rules, read in its own namespace. The tests look for "dnat" here
    // so that they need not take the helper's word for what was mapped or removed.
    QByteArray routerRules() { return m_lab.run("router", QStringLiteral("nft"), {QStringLiteral("list"), QStringLiteral("ruleset")}); }

    RouterLab m_lab{QStringLiteral("pm")};

private slots:
    void initTestCase()
    {
        // Registered by name as well, for the signal argument that QSignalSpy stores.
        qRegisterMetaType<RouterStatus>();
        // The real helper, not the tests' stand-in: inside the namespaces the
        // router is ours.
        setRouterHelper(QStringLiteral(KEELSTART_ROUTER_HELPER));
    }

    void cleanup()
    {
        // The thread leaves the lab's namespace before the lab is removed. This also runs after
        // the table tests, so both calls have to cope with a lab that was never set up.
        m_lab.enter(nullptr);
        m_lab.tearDown();
    }

    // -----------------------------------------------------------------------
    // Pure steps

    void statusText_data()
    {
        // The rows start from a mapped status and an unmapped one and change a field or two in a
        // copy, so each row shows what that field does to the line. The echo is the address the
        // Internet sees; left empty, there is nothing to compare.
        QTest::addColumn<RouterStatus>("status");
        QTest::addColumn<QString>("echo");
        QTest::addColumn<QString>("expected");

        // Today's date makes the line show the time alone. A fixed date would add the day as soon
        // as it had passed.
        const QDateTime until = QDateTime(QDate::currentDate(), QTime(23, 40));
        // The values go by position: protocol, router, external address, mapping, mapped to,
        // permanent, until, refusal, switched off, failure. Inserting a field in RouterStatus
        // shifts them here and in the two other statuses written this way.
        RouterStatus ours{Protocol::Upnp, "10.77.0.1", "84.12.3.4", Mapping::Ours, {}, false, until, {}, false, {}};
        QTest::newRow("mapped, UPnP") << ours << "84.12.3.4"
                                      << "Port 61503 ist freigegeben (UPnP, Router 10.77.0.1, bis 23:40).";
        // The end time is still set in this copy; the row holds that "permanent" wins over it.
        RouterStatus permanent = ours;
        permanent.permanent = true;
        QTest::newRow("mapped, permanent") << permanent << ""
                                           << "Port 61503 ist freigegeben (UPnP, Router 10.77.0.1, dauerhaft).";
        RouterStatus natpmp = ours;
        natpmp.protocol = Protocol::NatPmp;
        QTest::newRow("mapped, NAT-PMP") << natpmp << ""
                                         << "Port 61503 ist freigegeben (NAT-PMP, Router 10.77.0.1, bis 23:40).";
        RouterStatus none{Protocol::Upnp, "10.77.0.1", "84.12.3.4", Mapping::None, {}, false, {}, {}, false, {}};
        QTest::newRow("not mapped") << none << "84.12.3.4" << "Port 61503 ist nicht freigegeben.";
        RouterStatus other = none;
        other.mapping = Mapping::Other;
        other.mappedTo = "10.77.0.3";
        QTest::newRow("to another computer")
            << other << "" << "Port 61503 ist nicht freigegeben. Er geht an 10.77.0.3.";
        RouterStatus refused = none;
        refused.refusal = "606 Action not authorized";
        QTest::newRow("refused") << refused << ""
                                 << "Port 61503 ist nicht freigegeben. Der Router lehnt ab: 606 Action not authorized.";
        RouterStatus later = ours;
        // Seven days ahead, so the line has to name the date too. The expected text is formatted
        // from the same value, because the date changes with the day the test runs.
        later.until = QDateTime(QDate::currentDate().addDays(7), QTime(8, 5));
        QTest::newRow("mapped, ends on another day")
            << later << ""
            << QStringLiteral("Port 61503 ist freigegeben (UPnP, Router 10.77.0.1, bis %1).")
                   .arg(later.until.toString(u"d.M. HH:mm"));
        // A mapping that already leads here but belongs to another program is neither called free
        // nor refused, and the line does not name the router's address.
        RouterStatus foreign = ours;
        foreign.mapping = Mapping::Foreign;
        foreign.permanent = true;
        QTest::newRow("another program's mapping")
            << foreign << "" << "Port 61503 geht schon an diesen Rechner, über die Freigabe eines anderen Programms "
                                "(UPnP, dauerhaft).";
        // The external address is empty here as well, yet the line must blame the switched-off
        // NAT-PMP and not a missing public address: this case is decided first.
        RouterStatus off{Protocol::NatPmp, "10.77.0.1", "", Mapping::None, {}, false, {}, {}, true, {}};
        QTest::newRow("NAT-PMP switched off")
            << off << "84.99.1.1"
            << "Der Router (10.77.0.1) hat NAT-PMP abgeschaltet. Port 61503 (UDP) bitte im Router von Hand freigeben "
               "oder dort UPnP oder NAT-PMP erlauben.";
        // Everything else stands at its default, which would read as "no router found". The
        // failure has to be looked at before that.
        RouterStatus unstarted;
        unstarted.failure = "Too many open files";
        QTest::newRow("job not started")
            << unstarted << "" << "Der Router kann nicht gefragt werden: Too many open files. Port 61503 (UDP) bitte im "
                                  "Router von Hand freigeben.";
        QTest::newRow("refused, double NAT")
            << refused << "84.99.1.1"
            << "Port 61503 ist nicht freigegeben. Der Router lehnt ab: 606 Action not authorized. Ein zweiter Router "
               "steht davor (doppeltes NAT).";
        QTest::newRow("double NAT")
            << none << "84.99.1.1"
            << "Port 61503 ist nicht freigegeben. Im Internet erscheint 84.99.1.1, nicht 84.12.3.4: ein zweiter "
               "Router steht dazwischen (doppeltes NAT).";
        // The addresses differ here too, but an external address that is not public settles the
        // matter alone; the sentence about double NAT must not be added.
        RouterStatus shared = none;
        shared.externalAddress = "100.64.1.2";
        QTest::newRow("shared address")
            << shared << "84.99.1.1"
            << "Der Router hat keine öffentliche Adresse (100.64.1.2): Mitspieler aus dem Internet erreichen diesen "
               "Rechner nicht, auch nicht mit Freigabe.";
        RouterStatus unnamed = none;
        // Without an address the line leaves out the brackets as well, instead of showing empty
        // ones.
        unnamed.externalAddress.clear();
        QTest::newRow("no address named")
            << unnamed << "" << "Der Router hat keine öffentliche Adresse: Mitspieler aus dem Internet erreichen "
                                "diesen Rechner nicht, auch nicht mit Freigabe.";
        RouterStatus lan = none;
        lan.externalAddress = "192.168.1.20";
        QTest::newRow("private address") << lan << ""
                                         << "Der Router hat keine öffentliche Adresse (192.168.1.20): Mitspieler aus "
                                            "dem Internet erreichen diesen Rechner nicht, auch nicht mit Freigabe.";
        // The echo is known, but with no router there is nothing to compare it with.
        QTest::newRow("no router") << RouterStatus() << "84.99.1.1"
                                   << "Kein Router mit UPnP oder NAT-PMP gefunden. Port 61503 (UDP) bitte im Router "
                                      "von Hand freigeben.";
    }

    void statusText()
    {
        QFETCH(RouterStatus, status);
        QFETCH(QString, echo);
        QFETCH(QString, expected);
        // The lease's end is shown in local time.
        if (status.until.isValid())
            status.until = status.until.toLocalTime();
        // The whole line is compared, so a changed word or full stop shows up here first.
        QCOMPARE(portStatusText(status, echo), expected);
    }

    void publicAddress_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("isPublic");
        QTest::newRow("public") << "84.12.3.4" << true;
        QTest::newRow("just above 100.64/10") << "100.128.0.1" << true;
        QTest::newRow("just below 172.16/12") << "172.15.255.255" << true;
        QTest::newRow("just above 172.16/12") << "172.32.0.1" << true;
        QTest::newRow("shared 100.64/10") << "100.64.1.2" << false;
        QTest::newRow("shared, top") << "100.127.255.255" << false;
        QTest::newRow("10/8") << "10.1.2.3" << false;
        QTest::newRow("172.16/12") << "172.31.0.1" << false;
        QTest::newRow("192.168/16") << "192.168.178.1" << false;
        QTest::newRow("link-local") << "169.254.1.1" << false;
        QTest::newRow("loopback") << "127.0.0.1" << false;
        QTest::newRow("zero") << "0.0.0.0" << false;
        QTest::newRow("multicast") << "239.255.255.250" << false;
        QTest::newRow("lax form") << "84.12.3" << false;
        QTest::newRow("empty") << "" << false;
    }

    void publicAddress()
    {
        QFETCH(QString, address);
        QFETCH(bool, isPublic);
        QCOMPARE(isPublicIpv4(address), isPublic);
    }

    void report_data()
    {
        QTest::addColumn<QByteArray>("report");
        QTest::addColumn<bool>("valid");
        // Nine lines of key=value, each closed by a newline. The bad rows change a copy of this in
        // one place, so a row that is wrongly accepted points to the check that is missing; the
        // copy is needed because replace() works in place.
        const QByteArray good = "protocol=upnp\nrouter=10.77.0.1\nexternal=84.12.3.4\nmapping=ours\nmappedto=\n"
                                "permanent=0\nuntil=1797452400\nrefusal=\noff=0\n";
        QTest::newRow("good") << good << true;
        QTest::newRow("no router") << QByteArray("protocol=none\nrouter=\nexternal=\nmapping=none\nmappedto=\n"
                                                 "permanent=0\nuntil=0\nrefusal=\noff=0\n")
                                   << true;
        QTest::newRow("other with port") << QByteArray(good).replace("mapping=ours", "mapping=other")
                                                .replace("mappedto=", "mappedto=10.77.0.3:4000")
                                         << true;
        // "other" without saying whom contradicts itself and is refused, although each field is
        // well formed when taken alone.
        QTest::newRow("other without whom") << QByteArray(good).replace("mapping=ours", "mapping=other") << false;
        QTest::newRow("address out of range") << QByteArray(good).replace("84.12.3.4", "84.12.3.256") << false;
        QTest::newRow("lax address") << QByteArray(good).replace("10.77.0.1", "10.77.1") << false;
        QTest::newRow("address with text") << QByteArray(good).replace("84.12.3.4", "84.12.3.4 x") << false;
        QTest::newRow("unknown protocol") << QByteArray(good).replace("upnp", "pcp") << false;
        QTest::newRow("unknown field") << good + "extra=1\n" << false;
        QTest::newRow("field missing") << QByteArray(good).replace("refusal=\n", "") << false;
        QTest::newRow("field twice") << good + "off=0\n" << false;
        // There are still nine lines, so counting them would not be enough; the decoder has to
        // notice both the second router and the missing last field.
        QTest::newRow("field missing, another twice")
            << QByteArray(good).replace("off=0\n", "router=10.77.0.1\n") << false;
        QTest::newRow("foreign") << QByteArray(good).replace("mapping=ours", "mapping=foreign") << true;
        QTest::newRow("switched off") << QByteArray(good).replace("off=0", "off=1") << true;
        QTest::newRow("switched off, lax") << QByteArray(good).replace("off=0", "off=yes") << false;
        // Only the last newline is gone. A report broken off in the middle of a line could
        // otherwise pass with a shortened value.
        QTest::newRow("cut short") << good.left(good.size() - 1) << false;
        QTest::newRow("empty") << QByteArray() << false;
        // The refusal is free text, and its 5000 characters alone put the report over the length
        // the decoder accepts.
        QTest::newRow("too long") << QByteArray(good).replace("refusal=", "refusal=" + QByteArray(5000, 'x'))
                                  << false;
        const QByteArray other = QByteArray(good).replace("mapping=ours", "mapping=other");
        // Ports run from 1 to 65535; this row and the next stand one step outside at either end.
        QTest::newRow("port zero") << QByteArray(other).replace("mappedto=", "mappedto=10.77.0.3:0") << false;
        QTest::newRow("port too high") << QByteArray(other).replace("mappedto=", "mappedto=10.77.0.3:65536") << false;
        QTest::newRow("port named") << QByteArray(other).replace("mappedto=", "mappedto=10.77.0.3:http") << false;
        QTest::newRow("whom, lax") << QByteArray(other).replace("mappedto=", "mappedto=10.77.3:4000") << false;
        QTest::newRow("address zero") << QByteArray(good).replace("10.77.0.1", "0.0.0.0") << false;
        // Some parsers take a leading zero for octal and would read 012 as 10, so the form is
        // refused instead of interpreted.
        QTest::newRow("leading zero") << QByteArray(good).replace("84.12.3.4", "84.012.3.4") << false;
        // The length 10 is given because the literal would otherwise end at the NUL: nine
        // characters and the NUL itself. A parser working on C strings would stop there and accept
        // the address.
        QTest::newRow("NUL after an address") << QByteArray(good).replace("84.12.3.4", QByteArray("84.12.3.4\0", 10))
                                              << false;
        QTest::newRow("line without key") << good + "=1\n" << false;
        QTest::newRow("until with text") << QByteArray(good).replace("until=1797452400", "until=1797452400s")
                                         << false;
    }

    // The report the helper writes is the one the launcher reads: every
    // field of the helper's report comes back as it was written.
    void reportRoundTrip()
    {
        // The fields are set to values other than their defaults, so a field dropped on the way
        // comes back different and is noticed.
        router::Report written;
        written.protocol = "natpmp";
        written.router = "10.77.0.1";
        written.external = "84.12.3.4";
        written.mapping = "other";
        written.mappedTo = "10.77.0.3:4000";
        written.permanent = true;
        written.until = 1797452400;
        written.refusal = "718 ConflictInMappingEntry";
        written.switchedOff = true;
        RouterStatus status;
        QVERIFY(decodeRouterStatus(QByteArray::fromStdString(written.encode()), status));
        QCOMPARE(status.protocol, Protocol::NatPmp);
        QCOMPARE(status.routerAddress, QStringLiteral("10.77.0.1"));
        QCOMPARE(status.externalAddress, QStringLiteral("84.12.3.4"));
        QCOMPARE(status.mapping, Mapping::Other);
        QCOMPARE(status.mappedTo, QStringLiteral("10.77.0.3:4000"));
        QVERIFY(status.permanent);
        QCOMPARE(status.until, QDateTime::fromSecsSinceEpoch(1797452400));
        QCOMPARE(status.refusal, QStringLiteral("718 ConflictInMappingEntry"));
        QVERIFY(status.switchedOff);

        // A default report must decode as well. The refusal is filled beforehand to show that a
        // successful decode overwrites old content even with an empty value, and an until of 0
        // comes back as an invalid time, meaning no end.
        RouterStatus none;
        none.refusal = QStringLiteral("unchanged");
        QVERIFY(decodeRouterStatus(QByteArray::fromStdString(router::Report().encode()), none));
        QCOMPARE(none.protocol, Protocol::None);
        QCOMPARE(none.mapping, Mapping::None);
        QVERIFY(!none.until.isValid());
        QVERIFY(none.refusal.isEmpty());
    }

    void report()
    {
        QFETCH(QByteArray, report);
        QFETCH(bool, valid);
        RouterStatus status;
        // A marker to see whether a refused report touches the status. It must not: a caller may
        // go on using what it had before.
        status.refusal = QStringLiteral("unchanged");
        QCOMPARE(decodeRouterStatus(report, status), valid);
        if (!valid) {
            QCOMPARE(status.refusal, QStringLiteral("unchanged"));
            return;
        }
        // The row without a router has no addresses to compare. The other valid rows keep those of
        // the good report.
        if (report.startsWith("protocol=upnp")) {
            QCOMPARE(status.protocol, Protocol::Upnp);
            QCOMPARE(status.routerAddress, QStringLiteral("10.77.0.1"));
            QCOMPARE(status.externalAddress, QStringLiteral("84.12.3.4"));
        }
    }

    void vpn()
    {
        // Tunnels are told by their interface names, not by address: docker0 and eth0 hold private
        // addresses too and are left out. wg1 is left out although wg0 is listed, because its
        // first flag is false, and the order of the interfaces is kept.
        const QList<InterfaceAddress> interfaces = {
            {"eth0", "192.168.1.20", true, false},  {"lo", "127.0.0.1", true, true},
            {"wg0", "10.8.0.2", true, false},       {"tun0", "10.9.0.6", true, false},
            {"tap1", "10.10.0.2", true, false},     {"tailscale0", "100.101.102.103", true, false},
            {"ztabcdef12", "10.147.17.5", true, false}, {"wg1", "10.8.1.2", false, false},
            {"docker0", "172.17.0.1", true, false},
        };
        // Name and address are joined to one string, so that a failing comparison prints something
        // readable.
        QStringList names;
        for (const InterfaceAddress &vpn : vpnAddresses(interfaces))
            names << vpn.interfaceName + u'=' + vpn.address;
        QCOMPARE(names, (QStringList{"wg0=10.8.0.2", "tun0=10.9.0.6", "tap1=10.10.0.2",
                                     "tailscale0=100.101.102.103", "ztabcdef12=10.147.17.5"}));
    }

    // -----------------------------------------------------------------------
    // Against miniupnpd

    void query_data()
    {
        // upnp and daemon choose what the router offers, silent whether questions to it vanish
        // without a refusal; the last three columns are what the helper must make of it.
        QTest::addColumn<QString>("wan");
        QTest::addColumn<QString>("extIp");
        QTest::addColumn<bool>("upnp");
        QTest::addColumn<bool>("daemon");
        QTest::addColumn<bool>("silent");
        QTest::addColumn<int>("protocol");
        QTest::addColumn<QString>("external");
        QTest::addColumn<QString>("verdict");

        const QString open = QStringLiteral("Port 61503 ist nicht freigegeben.");
        // The colon follows directly, without an address in brackets, because in the shared rows
        // the router names none; the external column is empty there too.
        const QString shared = QStringLiteral("Der Router hat keine öffentliche Adresse:");
        QTest::newRow("UPnP, public ext_ip") << "203.0.113.1/24" << PublicExtIp << true << true << false
                                             << int(Protocol::Upnp) << PublicExtIp << open;
        QTest::newRow("UPnP, shared 100.64.1.2") << "100.64.1.2/10" << "" << true << true << false
                                                 << int(Protocol::Upnp)
                                                 << "" << shared;
        QTest::newRow("NAT-PMP only, public ext_ip") << "203.0.113.1/24" << PublicExtIp << false << true
                                                     << false << int(Protocol::NatPmp) << PublicExtIp << open;
        QTest::newRow("NAT-PMP only, shared") << "100.64.1.2/10" << "" << false << true << false
                                              << int(Protocol::NatPmp)
                                              << "" << shared;
        QTest::newRow("no router") << "203.0.113.1/24" << "" << true << false << false << int(Protocol::None) << ""
                                   << "Kein Router mit UPnP oder NAT-PMP gefunden.";
        // Nothing comes back, not even a refusal: libnatpmp alone would
        // resend for about two minutes.
        QTest::newRow("no router, silent") << "203.0.113.1/24" << "" << true << false << true << int(Protocol::None)
                                           << "" << "Kein Router mit UPnP oder NAT-PMP gefunden.";
    }

    void query()
    {
        if (!RouterLab::isRoot())
            QSKIP("needs root: the router runs in network namespaces the test makes");
        QFETCH(QString, wan);
        QFETCH(QString, extIp);
        QFETCH(bool, upnp);
        QFETCH(bool, daemon);
        QFETCH(bool, silent);
        QFETCH(int, protocol);
        QFETCH(QString, external);
        QFETCH(QString, verdict);

        RouterConfig config;
        config.wan = wan;
        config.inet = wan.startsWith(QLatin1String("100.")) ? QStringLiteral("100.64.0.1/10")
                                                           : QStringLiteral("203.0.113.2/24");
        config.extIp = extIp;
        config.upnp = upnp;
        config.daemon = daemon;
        config.silent = silent;
        QVERIFY(setUpLab(config));

        qint64 elapsed = 0, gap = 0;
        const RouterStatus status = runJob(PortAction::Query, &elapsed, &gap);
        QVERIFY2(status.failure.isEmpty(), qPrintable(status.failure));
        QCOMPARE(int(status.protocol), protocol);
        QCOMPARE(status.externalAddress, external);
        // Without a router there is no address to check.
        if (status.protocol != Protocol::None)
            QCOMPARE(status.routerAddress, QStringLiteral("10.77.0.1"));
        QCOMPARE(status.mapping, Mapping::None);
        // Compared by its beginning, since some verdicts go on with advice or an address. The echo
        // is empty, so no sentence about double NAT can mix in.
        QVERIFY2(portStatusText(status, QString()).startsWith(verdict), qPrintable(portStatusText(status, {})));
        // The verdict within 5 s (with a margin for the test's own
        // scheduling), and the caller's loop never stood still meanwhile.
        QVERIFY2(elapsed < ROUTER_TIMEOUT_MS + 300, qPrintable(QString::number(elapsed)));
        // The loop ticks every 10 ms, so 200 leaves room for a busy machine and still catches a
        // job that waits for the helper in the caller's thread.
        QVERIFY2(gap < 200, qPrintable(QString::number(gap)));
        // A query changes nothing at the router.
        QVERIFY(!routerRules().contains("dnat"));
    }

    void mapAndUnmap_data()
    {
        QTest::addColumn<bool>("upnp");
        QTest::addColumn<QString>("how");
        QTest::newRow("UPnP") << true << "UPnP";
        QTest::newRow("NAT-PMP") << false << "NAT-PMP";
    }

    void mapAndUnmap()
    {
        if (!RouterLab::isRoot())
            QSKIP("needs root: the router runs in network namespaces the test makes");
        QFETCH(bool, upnp);
        QFETCH(QString, how);
        RouterConfig config;
        config.extIp = PublicExtIp;
        config.upnp = upnp;
        QVERIFY(setUpLab(config));

        // A stand-in 1503 server on the host, and a player on the Internet.
        QUdpSocket server, player;
        // Bound before the mapping is made and in the host's namespace, so a datagram that comes
        // through the router has somewhere to arrive.
        QVERIFY(server.bind(QHostAddress::AnyIPv4, 61503));
        // The player's socket is created on the Internet side and stays there, though the thread
        // is back in "host" when it sends.
        m_lab.inside("inet", [&] { player.bind(QHostAddress::AnyIPv4, 0); }, "host");

        // Taken before the job, so the lease measured from here is longer by the time the job
        // takes; the tolerance of 60 seconds covers that.
        const QDateTime before = QDateTime::currentDateTime();
        const RouterStatus mapped = runJob(PortAction::Map);
        QCOMPARE(mapped.mapping, Mapping::Ours);
        QVERIFY(mapped.refusal.isEmpty());
        QVERIFY(!mapped.permanent);
        const qint64 lease = before.secsTo(mapped.until);
        QVERIFY2(qAbs(lease - MAP_LEASE_SECONDS) < 60, qPrintable(QString::number(lease)));
        QVERIFY2(portStatusText(mapped, PublicExtIp)
                     .startsWith(QStringLiteral("Port 61503 ist freigegeben (%1, Router 10.77.0.1, bis ").arg(how)),
                 qPrintable(portStatusText(mapped, PublicExtIp)));
        // The rule must lead to this host and to the same port, which the helper's report alone
        // would not prove.
        QVERIFY2(routerRules().contains("dnat ip to 10.77.0.2:61503"), routerRules().constData());
        // Only UPnP can be asked what is mapped; NAT-PMP has no request that lists or looks up a
        // mapping.
        if (upnp) {
            const QByteArray listed = m_lab.run("host", QStringLiteral("upnpc"), {QStringLiteral("-l")});
            QVERIFY2(listed.contains("UDP 61503->10.77.0.2:61503") && listed.contains("Keelstart Anno 1503"),
                     listed.constData());
            // Asked again, the router reports the mapping as this computer's.
            const RouterStatus again = runJob(PortAction::Query);
            QCOMPARE(again.mapping, Mapping::Ours);
        }

        // Through the mapping: the player sends to the router's WAN address.
        const QByteArray datagram("\0\0\x1a\0", 4);
        // Sent to the WAN address the router really has, not to PublicExtIp, which exists only in
        // its answers.
        player.writeDatagram(datagram, QHostAddress(QStringLiteral("203.0.113.1")), 61503);
        QTRY_VERIFY_WITH_TIMEOUT(server.hasPendingDatagrams(), 3000);
        QHostAddress from;
        QCOMPARE(server.receiveDatagram().data(), datagram);

        const RouterStatus removed = runJob(PortAction::Unmap);
        QCOMPARE(removed.mapping, Mapping::None);
        QVERIFY(removed.refusal.isEmpty());
        QVERIFY2(!routerRules().contains("dnat"), routerRules().constData());
        // The same datagram from the same socket, so the only thing changed since the first one is
        // the mapping.
        player.writeDatagram(datagram, QHostAddress(QStringLiteral("203.0.113.1")), 61503);
        // That nothing arrives can only be shown by waiting; 300 ms is ample for a datagram
        // between namespaces on one machine.
        QTest::qWait(300);
        QVERIFY(!server.hasPendingDatagrams());
    }

    void otherComputersMapping()
    {
        if (!RouterLab::isRoot())
            QSKIP("needs root: the router runs in network namespaces the test makes");
        RouterConfig config;
        config.extIp = PublicExtIp;
        config.secure = false; // so that the host can map to another computer
        QVERIFY(setUpLab(config));
        // run() gives a null result when the command fails, so this makes sure that the foreign
        // mapping really exists before the jobs are judged against it.
        QVERIFY(!m_lab.run("host", QStringLiteral("upnpc"),
                           {QStringLiteral("-e"), QStringLiteral("other"), QStringLiteral("-a"),
                            QStringLiteral("10.77.0.3"), QStringLiteral("61503"), QStringLiteral("61503"),
                            QStringLiteral("UDP")})
                     .isNull());

        // Mapping and unmapping are both tried on a port that belongs to someone else. The rule is
        // checked after each job, so a job that did damage is named by the pass it failed in.
        for (PortAction action : {PortAction::Query, PortAction::Map, PortAction::Unmap}) {
            const RouterStatus status = runJob(action);
            QCOMPARE(status.mapping, Mapping::Other);
            QCOMPARE(status.mappedTo, QStringLiteral("10.77.0.3"));
            QCOMPARE(portStatusText(status, PublicExtIp),
                     QStringLiteral("Port 61503 ist nicht freigegeben. Er geht an 10.77.0.3."));
            // Neither taken over nor removed.
            QVERIFY2(routerRules().contains("dnat ip to 10.77.0.3:61503"), routerRules().constData());
        }
    }

    void refused_data()
    {
        QTest::addColumn<bool>("upnp");
        QTest::addColumn<QString>("reason");
        QTest::newRow("UPnP") << true << "606 Action not authorized";
        // NAT-PMP offers another public port instead, which is of no use to
        // the game and is given back.
        QTest::newRow("NAT-PMP") << false << "er bietet nur Port 61504";
    }

    void refused()
    {
        if (!RouterLab::isRoot())
            QSKIP("needs root: the router runs in network namespaces the test makes");
        QFETCH(bool, upnp);
        QFETCH(QString, reason);
        RouterConfig config;
        config.extIp = PublicExtIp;
        config.upnp = upnp;
        // Denies the external port 61503 to every internal address and port. UPnP therefore
        // answers with an error, while NAT-PMP moves on to the next port it may give.
        config.rules = {QStringLiteral("deny 61503 0.0.0.0/0 0-65535")};
        QVERIFY(setUpLab(config));
        const RouterStatus status = runJob(PortAction::Map);
        QCOMPARE(status.mapping, Mapping::None);
        QCOMPARE(status.refusal, reason);
        QCOMPARE(portStatusText(status, PublicExtIp),
                 QStringLiteral("Port 61503 ist nicht freigegeben. Der Router lehnt ab: %1.").arg(reason));
        // Holds for NAT-PMP too: the mapping offered for 61504 has to be given back, or a rule
        // would be left for it here.
        QVERIFY(!routerRules().contains("dnat"));
    }

    // A router that accepts only permanent mappings gets one, shown as such;
    // unticking removes it.
    void permanentOnly()
    {
        if (!RouterLab::isRoot())
            QSKIP("needs root: the router runs in network namespaces the test makes");
        RouterConfig config;
        // With miniupnpd off, the fake router is the only one that can answer.
        config.daemon = false;
        QVERIFY(setUpLab(config));
        PermanentOnlyIgd igd;
        bool started = false;
        // The sockets are made in the router's namespace, and the last argument names the
        // namespace to come back to. QVERIFY stays outside, where its return ends the test
        // function and not just the lambda.
        m_lab.inside("router", [&] { started = igd.start(m_lab.lanInterface()); }, "host");
        QVERIFY(started);

        const RouterStatus mapped = runJob(PortAction::Map);
        // First the usual six hours, which the router refuses with 725, then 0 for a mapping
        // without end. The order matters: a permanent mapping is asked for only when a timed one
        // is not to be had.
        QCOMPARE(igd.leasesAsked, (QStringList{"21600", "0"}));
        QCOMPARE(mapped.protocol, Protocol::Upnp);
        QCOMPARE(mapped.mapping, Mapping::Ours);
        QVERIFY(mapped.permanent);
        QVERIFY(mapped.refusal.isEmpty());
        QCOMPARE(portStatusText(mapped, PublicExtIp),
                 QStringLiteral("Port 61503 ist freigegeben (UPnP, Router 10.77.0.1, dauerhaft)."));
        QCOMPARE(igd.mappedTo, QStringLiteral("10.77.0.2"));

        const RouterStatus removed = runJob(PortAction::Unmap);
        QCOMPARE(removed.mapping, Mapping::None);
        QCOMPARE(igd.mappedTo, QString());
    }

    // The tests' stand-in for the helper, which the tests of the window run
    // with, answers as a network without a router: found and run (no
    // failure), no router, and once it has answered no child is left.
    void switchedOff()
    {
        const QString helper = routerHelper();
        setRouterHelper(QStringLiteral(KEELSTART_NOROUTER));
        // Puts the real helper back even when a check returns early; the tests that follow depend
        // on it.
        auto restore = qScopeGuard([&] { setRouterHelper(helper); });
        PortMapper mapper(nullptr);
        QSignalSpy spy(&mapper, &PortMapper::finished);
        mapper.start(PortAction::Map, QStringLiteral("10.77.0.2"));
        QVERIFY(spy.wait(1000));
        const RouterStatus status = spy.at(0).at(0).value<RouterStatus>();
        QCOMPARE(status.protocol, Protocol::None);
        QVERIFY2(status.failure.isEmpty(), qPrintable(status.failure));
        QVERIFY(WIFEXITED(mapper.lastExitStatus()) && WEXITSTATUS(mapper.lastExitStatus()) == 0);
        QVERIFY(!mapper.running());
        QVERIFY(childProcesses().isEmpty());
    }

    // Only a real NAT-PMP answer is an answer: what the gateway's port 5351
    // sends back decides the verdict, with no UPnP router on the LAN.
    void natpmpReplies_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QString>("verdict");
        // Builds the 12 bytes of a NAT-PMP answer to the public address request: version, opcode,
        // result with the high byte first, four bytes of the router's running time and the
        // address. 128 is the reply to opcode 0, so 129 would belong to another question.
        const auto publicAddress = [](quint8 version, quint8 opcode, quint16 result, const QByteArray &address) {
            QByteArray r;
            r.append(char(version)).append(char(opcode)).append(char(result >> 8)).append(char(result & 0xFF));
            r.append(QByteArray("\0\0\0\x10", 4));
            r.append(address);
            return r;
        };
        const QByteArray good("\x54\x0c\x03\x04", 4); // 84.12.3.4
        const QString none = QStringLiteral("Kein Router mit UPnP oder NAT-PMP gefunden.");
        QTest::newRow("answer") << publicAddress(0, 128, 0, good)
                                << "Port 61503 ist nicht freigegeben.";
        QTest::newRow("wrong version") << publicAddress(1, 128, 0, good) << none;
        QTest::newRow("wrong opcode") << publicAddress(0, 129, 0, good) << none;
        QTest::newRow("two bytes") << QByteArray("\0\x80", 2) << none;
        // Ten of the twelve bytes: the head is whole and says success, but two bytes of the
        // address are missing.
        QTest::newRow("cut short") << publicAddress(0, 128, 0, good).left(10) << none;
        // Version, opcode and result are right in this row and the next; the address itself makes
        // the answer worthless, and it must not pass for a router.
        QTest::newRow("255.255.255.255") << publicAddress(0, 128, 0, QByteArray("\xff\xff\xff\xff", 4)) << none;
        QTest::newRow("0.0.0.0") << publicAddress(0, 128, 0, QByteArray(4, '\0')) << none;
        QTest::newRow("result 1, another protocol's router") << publicAddress(0, 128, 1, QByteArray(4, '\0'))
                                                             << none;
        QTest::newRow("result 2, switched off")
            << publicAddress(0, 128, 2, QByteArray(4, '\0'))
            << "Der Router (10.77.0.1) hat NAT-PMP abgeschaltet. Port 61503 (UDP) bitte im Router von Hand "
               "freigeben oder dort UPnP oder NAT-PMP erlauben.";
        // Unlike results 1 and 5, this still counts as a router that was found, only one with no
        // address to offer, so the line differs from "no router".
        QTest::newRow("result 3, no public address")
            << publicAddress(0, 128, 3, QByteArray(4, '\0'))
            << "Der Router hat keine öffentliche Adresse: Mitspieler aus dem Internet erreichen diesen Rechner "
               "nicht, auch nicht mit Freigabe.";
        QTest::newRow("shared address") << publicAddress(0, 128, 0, QByteArray("\x64\x40\x01\x02", 4))
                                        << "Der Router hat keine öffentliche Adresse (100.64.1.2):";
        QTest::newRow("result 5") << publicAddress(0, 128, 5, QByteArray(4, '\0')) << none;
    }

    void natpmpReplies()
    {
        if (!RouterLab::isRoot())
            QSKIP("needs root: the router runs in network namespaces the test makes");
        QFETCH(QByteArray, reply);
        QFETCH(QString, verdict);
        RouterConfig config;
        config.daemon = false;
        QVERIFY(setUpLab(config));
        NatPmpResponder responder;
        bool started = false;
        m_lab.inside("router", [&] { started = responder.start(reply); }, "host");
        QVERIFY(started);
        const RouterStatus status = runJob(PortAction::Query);
        // Many rows expect "no router", which silence would produce as well. This makes sure that
        // the replies were really asked for and then rejected.
        QVERIFY(responder.questions > 0);
        const QString text = portStatusText(status, PublicExtIp);
        QVERIFY2(text.startsWith(verdict), qPrintable(text));
    }

    // A program of another description mapped UDP 61503 to this computer
    // for good: it stays so whatever the box does, and the line says whose.
    void foreignMapping()
    {
        if (!RouterLab::isRoot())
            QSKIP("needs root: the router runs in network namespaces the test makes");
        RouterConfig config;
        config.extIp = PublicExtIp;
        QVERIFY(setUpLab(config));
        // upnpc -r maps the port to the host itself, so only the description sets this mapping
        // apart from one of Keelstart's own.
        QVERIFY(!m_lab.run("host", QStringLiteral("upnpc"),
                           {QStringLiteral("-e"), QStringLiteral("Anderes Spiel"), QStringLiteral("-r"),
                            QStringLiteral("61503"), QStringLiteral("UDP")})
                     .isNull());
        const auto listed = [this] { return m_lab.run("host", QStringLiteral("upnpc"), {QStringLiteral("-l")}); };
        QVERIFY2(listed().contains("'Anderes Spiel'"), listed().constData());
        // miniupnpd makes a lease of 0 one of a week.
        const auto lease = [&] {
            // Reads the remaining seconds from upnpc's list: for a line ending in 'Anderes Spiel'
            // '' 604800 it returns 604800. It gives -1 when the entry is gone or changed, so the
            // comparisons below fail then too.
            const QByteArray list = listed();
            const QByteArray entry = "UDP 61503->10.77.0.2:61503 'Anderes Spiel' '' ";
            const qsizetype at = list.indexOf(entry);
            return at < 0 ? -1 : list.mid(at + entry.size()).split('\n').value(0).trimmed().toLongLong();
        };
        // A week is 604800 seconds; 60 are allowed for the time since the mapping was made, and
        // 120 further down, after the jobs.
        QVERIFY2(lease() > 7 * 86400 - 60, listed().constData());
        for (PortAction action : {PortAction::Query, PortAction::Map, PortAction::Unmap}) {
            const RouterStatus status = runJob(action);
            QCOMPARE(status.mapping, Mapping::Foreign);
            const QDateTime until = QDateTime::currentDateTime().addDays(7);
            // The end is reckoned from now in every pass, while the mapping grows older; the two
            // minutes take up the difference.
            QVERIFY(qAbs(status.until.secsTo(until)) < 120);
            QCOMPARE(portStatusText(status, PublicExtIp),
                     QStringLiteral("Port 61503 geht schon an diesen Rechner, über die Freigabe eines anderen "
                                    "Programms (UPnP, bis %1).")
                         .arg(status.until.toLocalTime().toString(u"d.M. HH:mm")));
            // Neither cut to Keelstart's lease nor removed.
            QVERIFY2(lease() > 7 * 86400 - 120, listed().constData());
        }
    }

    // Other devices on the LAN that answer the search and then misbehave
    // hide no router and take the helper past no bound: the gateway's
    // verdict within 5 s; with no router, the helper's peak memory under
    // 64 MiB, and nothing beyond the LAN connected to.
    void hostileDevices_data()
    {
        // "router" says whether miniupnpd runs next to the device. With it the gateway must be
        // found all the same; without it the device must not pass for one.
        QTest::addColumn<QString>("mode");
        QTest::addColumn<bool>("router");
        QTest::addColumn<bool>("upnp");
        QTest::addColumn<QString>("verdict");
        const QString open = QStringLiteral("Port 61503 ist nicht freigegeben.");
        const QString none = QStringLiteral("Kein Router mit UPnP oder NAT-PMP gefunden.");
        QTest::newRow("slow description, router") << "slow" << true << true << open;
        QTest::newRow("silent description, router") << "silent" << true << true << open;
        QTest::newRow("slow description, NAT-PMP router") << "slow" << true << false << open;
        QTest::newRow("silent description, NAT-PMP router") << "silent" << true << false << open;
        QTest::newRow("100 MB description") << "huge" << false << true << none;
        QTest::newRow("endless chunked description") << "chunked" << false << true << none;
        QTest::newRow("description on the Internet") << "outside" << false << true << none;
        QTest::newRow("control on the Internet") << "control outside" << false << true << none;
        QTest::newRow("control never answers") << "mute control" << false << true << none;
        QTest::newRow("description on the Internet, router") << "outside" << true << true << open;
    }

    void hostileDevices()
    {
        if (!RouterLab::isRoot())
            QSKIP("needs root: the router runs in network namespaces the test makes");
        QFETCH(QString, mode);
        QFETCH(bool, router);
        QFETCH(bool, upnp);
        QFETCH(QString, verdict);
        RouterConfig config;
        config.extIp = PublicExtIp;
        // The device works in either case; only the real router beside it is switched on or off.
        config.daemon = router;
        config.upnp = upnp;
        QVERIFY(setUpLab(config));
        // The device needs its address before it can listen there. It is put on the router's LAN
        // interface, so host and device share a link.
        QVERIFY(!m_lab.run("router", QStringLiteral("ip"),
                           {QStringLiteral("addr"), QStringLiteral("add"), HostileDevice::Address + QStringLiteral("/24"),
                            QStringLiteral("dev"), m_lab.lanInterface()})
                     .isNull());
        // A listener on the Internet side, where no connection may come.
        QTcpServer outside;
        int reached = 0;
        // Made on the Internet side, and before the device, which needs its port for the addresses
        // it hands out.
        m_lab.inside("inet", [&] { outside.listen(QHostAddress::AnyIPv4, 0); }, "host");
        QVERIFY(outside.isListening());
        connect(&outside, &QTcpServer::newConnection, &outside, [&] { ++reached; });
        HostileDevice device;
        bool started = false;
        m_lab.inside("router", [&] { started = device.start(m_lab.lanInterface(), mode, outside.serverPort()); }, "host");
        QVERIFY(started);

        // runJob is not used here, because the helper's process must be watched while it runs.
        PortMapper mapper(nullptr);
        QSignalSpy spy(&mapper, &PortMapper::finished);
        QElapsedTimer clock;
        clock.start();
        mapper.start(PortAction::Query, QStringLiteral("10.77.0.2"));
        // Asked for right after start(), while the job still has its process.
        const pid_t helper = mapper.jobProcess();
        QVERIFY(helper > 0);
        qint64 peak = 0;
        // VmHWM is the kernel's own record of the highest memory use, so a short peak between two
        // looks is still seen. The waiting also keeps the device served, whose sockets live in
        // this thread.
        while (spy.isEmpty() && clock.elapsed() < ROUTER_TIMEOUT_MS + 2000) {
            peak = std::max(peak, statusBytes(helper, "VmHWM") / 1024); // KiB; nothing once it is gone
            QTest::qWait(10);
        }
        const qint64 took = clock.elapsed();
        QCOMPARE(spy.count(), 1);
        QVERIFY(WIFEXITED(mapper.lastExitStatus()) && WEXITSTATUS(mapper.lastExitStatus()) == 0);
        const RouterStatus status = spy.at(0).at(0).value<RouterStatus>();
        const QString text = portStatusText(status, PublicExtIp);
        QVERIFY2(text.startsWith(verdict), qPrintable(text));
        if (router)
            QCOMPARE(status.routerAddress, QStringLiteral("10.77.0.1"));
        QVERIFY2(took < ROUTER_TIMEOUT_MS, qPrintable(QString::number(took)));
        // A peak of 0 would mean that the process was never measured, and the bound would hold for
        // nothing.
        QVERIFY2(peak > 0 && peak < 64 * 1024, qPrintable(QString::number(peak)));
        if (mode == "huge" || mode == "chunked") {
            QVERIFY(device.connections > 0);
            // More than one piece of 64 KiB has been queued, so the oversized body was really on
            // its way when the helper gave up.
            QVERIFY2(device.sent > 64 * 1024, qPrintable(QString::number(device.sent)));
        }
        if (mode == "slow" || mode == "silent")
            QVERIFY(router || device.connections > 0);
        if (mode == "mute control")
            QVERIFY(device.controlRequests > 0); // it was taken for a router, and asked
        // Gives a late connection time to arrive, and the loop time to count it.
        QTest::qWait(100);
        QCOMPARE(reached, 0);
    }

    // Ending a query leaves no process behind and reports nothing.
    void cancel()
    {
        if (!RouterLab::isRoot())
            QSKIP("needs root: the router runs in network namespaces the test makes");
        RouterConfig config;
        // With no router to answer, a query keeps searching long enough to be cancelled on the
        // way.
        config.daemon = false;
        QVERIFY(setUpLab(config));
        {
            PortMapper mapper(nullptr);
            QSignalSpy spy(&mapper, &PortMapper::finished);
            mapper.start(PortAction::Query, QStringLiteral("10.77.0.2"));
            QVERIFY(mapper.running());
            QCOMPARE(childProcesses().size(), 1);
            QTest::qWait(300);
            // For a query this takes effect at once: the next lines find neither a running job nor
            // a child process, without any waiting.
            mapper.cancel();
            QVERIFY(!mapper.running());
            QVERIFY2(childProcesses().isEmpty(), qPrintable(childProcesses().join(u' ')));

            // A new job ends a running query; destroying the mapper ends the last.
            mapper.start(PortAction::Query, QStringLiteral("10.77.0.2"));
            // The second start replaces the first query, so there is one child and not two.
            mapper.start(PortAction::Query, QStringLiteral("10.77.0.2"));
            QCOMPARE(childProcesses().size(), 1);
            QVERIFY(spy.wait(ROUTER_TIMEOUT_MS + 1000));
            // Time for a second report, which must not come; the count right after the signal
            // would not show it.
            QTest::qWait(200);
            QCOMPARE(spy.count(), 1); // only the last job reports
            QCOMPARE(spy.at(0).at(0).value<RouterStatus>().protocol, Protocol::None);
        }
        QVERIFY2(childProcesses().isEmpty(), qPrintable(childProcesses().join(u' ')));
        {
            // Here the mapper goes while its query is running, so its destructor has to end the
            // helper and collect it before it returns.
            PortMapper mapper(nullptr);
            mapper.start(PortAction::Query, QStringLiteral("10.77.0.2"));
            QCOMPARE(childProcesses().size(), 1);
        }
        QVERIFY2(childProcesses().isEmpty(), qPrintable(childProcesses().join(u' ')));
    }

    // A mapping job is never cut short: cancelled, or its mapper gone (the
    // launcher ended), it makes the mapping and ends; a job asked for
    // meanwhile waits for it.
    void mappingFinishesOnItsOwn_data()
    {
        // "destroy" picks the way the job loses its owner: by cancel(), or by the mapper's end.
        QTest::addColumn<bool>("upnp");
        QTest::addColumn<bool>("destroy");
        QTest::newRow("UPnP, cancelled") << true << false;
        QTest::newRow("UPnP, mapper gone") << true << true;
        QTest::newRow("NAT-PMP, mapper gone") << false << true;
    }

    void mappingFinishesOnItsOwn()
    {
        if (!RouterLab::isRoot())
            QSKIP("needs root: the router runs in network namespaces the test makes");
        QFETCH(bool, upnp);
        QFETCH(bool, destroy);
        RouterConfig config;
        config.extIp = PublicExtIp;
        config.upnp = upnp;
        QVERIFY(setUpLab(config));
        // Kept outside the block, since the process has to be waited for after its mapper is gone.
        pid_t helper = -1;
        {
            PortMapper mapper(nullptr);
            QSignalSpy spy(&mapper, &PortMapper::finished);
            mapper.start(PortAction::Map, QStringLiteral("10.77.0.2"));
            helper = mapper.jobProcess();
            QVERIFY(helper > 0);
            if (!destroy) {
                mapper.cancel();
                // Unlike a query, a mapping goes on after cancel(). It reports nothing more, but
                // its result is kept in lastStatus(); half a job would leave it unknown whether
                // the router holds a mapping.
                QVERIFY(mapper.running());
                QTRY_VERIFY_WITH_TIMEOUT(!mapper.running(), ROUTER_TIMEOUT_MS + 1000);
                QCOMPARE(spy.count(), 0);
                QCOMPARE(mapper.lastStatus().mapping, Mapping::Ours);
                QVERIFY(!childProcesses().contains(QString::number(helper))); // reaped
            }
        }
        // In the destroyed case no mapper is left to ask, so the router's rules have to show that
        // the mapping was made.
        QTRY_VERIFY_WITH_TIMEOUT(routerRules().contains("dnat ip to 10.77.0.2:61503"), ROUTER_TIMEOUT_MS + 1000);
        if (destroy) {
            // It ends within its budget; this process, its parent here, reaps it.
            QElapsedTimer clock;
            clock.start();
            int status = 0;
            // WNOHANG returns 0 as long as the helper runs, so the loop can stop at its limit
            // instead of hanging with a helper that never ends.
            while (waitpid(helper, &status, WNOHANG) == 0 && clock.elapsed() < ROUTER_TIMEOUT_MS + 1000)
                QTest::qWait(20);
            QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }

        // Unmap asked while a map job runs comes after it: nothing is left.
        PortMapper mapper(nullptr);
        QSignalSpy spy(&mapper, &PortMapper::finished);
        // The mapping of the first part is still there. Both jobs therefore meet an existing one,
        // and only the unmapping coming last can leave the router without a rule.
        mapper.start(PortAction::Map, QStringLiteral("10.77.0.2"));
        mapper.start(PortAction::Unmap, QStringLiteral("10.77.0.2"));
        // Two jobs run one after the other, so the wait covers both budgets.
        QVERIFY(spy.wait(2 * ROUTER_TIMEOUT_MS + 1000));
        // The map job was overtaken by the next request, so it runs to its end but reports
        // nothing; the one report belongs to the unmapping.
        QCOMPARE(spy.count(), 1);
        QCOMPARE(spy.at(0).at(0).value<RouterStatus>().mapping, Mapping::None);
        QVERIFY2(!routerRules().contains("dnat"), routerRules().constData());
    }

    // A helper that is not there: the job says so instead of asking for ever.
    void helperMissing()
    {
        const QString helper = routerHelper();
        setRouterHelper(QStringLiteral("/nonexistent/keelstart-router"));
        PortMapper mapper(nullptr);
        QSignalSpy spy(&mapper, &PortMapper::finished);
        mapper.start(PortAction::Query, QStringLiteral("10.77.0.2"));
        // There is no job, but the failure is not reported from within start(): the spy gets it
        // from the event loop afterwards, so a caller may connect or store things first.
        QVERIFY(!mapper.running());
        QVERIFY(spy.wait(1000));
        const RouterStatus status = spy.at(0).at(0).value<RouterStatus>();

        // The line: the question first, then the verdict, never the question for good.
        PortStatus line(nullptr);
        QSignalSpy changed(&line, &PortStatus::changed);
        line.refresh(false, QStringLiteral("10.77.0.2"));
        // Before the event loop has turned, the line shows the question, which the failure then
        // has to replace.
        QCOMPARE(line.text(), QStringLiteral("Router wird gefragt ..."));
        QTRY_VERIFY(line.text().startsWith(QStringLiteral("Der Router kann nicht gefragt werden: keelstart-router fehlt")));
        // One change for the question and one for the verdict. A third would make the window
        // redraw for nothing.
        QCOMPARE(changed.count(), 2);
        line.setEchoAddress(QStringLiteral("84.99.1.1")); // no router address to compare with: the same line
        QCOMPARE(changed.count(), 2);
        // Hiding empties the text, so no old verdict can show up again later.
        line.hide();
        QCOMPARE(line.text(), QString());
        // Put back only now, because the status line above starts a job of its own and needs the
        // missing path as well.
        setRouterHelper(helper);
        QCOMPARE(portStatusText(status, QString()),
                 QStringLiteral("Der Router kann nicht gefragt werden: keelstart-router fehlt, bitte "
                                "Keelstart neu installieren. Port 61503 (UDP) bitte im Router von Hand freigeben."));
    }
};

// Runs with a core application: the jobs need an event loop for their signals, but no display. The
// moc file is included below because the class with Q_OBJECT is declared in this source file.
QTEST_GUILESS_MAIN(tst_PortMapper)
#include "tst_portmapper.moc"

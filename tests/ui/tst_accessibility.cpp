// The launcher as assistive tools see it: the real program on an X server of
// the test's own, with a session bus of its own and AT-SPI's registry, read
// through AT-SPI by support/atspi-tree.py as a screen reader reads it.
//
// The checks hold for any control, not a list of today's: every object that
// is showing has a name (a label without text excepted: it shows nothing);
// no two showing objects cover each other; a label and its field point at
// each other and the field bears the label's text; Tab visits only showing,
// named objects and comes round again. Beside them, the controls of each role
// that a player must reach, in their Tab order, and those covered by the
// other role's group, which must not show. Then Space on "Test Server" and
// Enter: the test runs to its end, and the focus comes back to the button.

#include "uitest.h"

#include "support/httpserver.h"
#include "support/lannet.h"
#include "support/xdisplay.h"

#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <csignal>

using keelstart::test::HttpServer;
using keelstart::test::LanNet;
using keelstart::test::Sandbox;
using keelstart::test::waitForEnd;
using keelstart::test::XDisplay;

namespace {

const QString WINDOW_TITLE = QStringLiteral("Wendmoor's Keelstart - Version 1.1");
const QString TEST_TITLE = QStringLiteral("Anno 1503 Server Test");

// One accessible object as the reader script reports it.
struct Node
{
    QString path; // child indexes from the application, "0.3.1"
    QString role;
    QString name;
    QString description;
    QString text; // its whole text, where it offers AT-SPI's Text
    bool hasText = false;
    QList<int> selectedRows; // of a table
    QStringList states;
    QStringList labelledBy;
    QStringList labelFor;
    QRect extents;

    QString id() const { return role + u':' + name; }
    bool has(const char *state) const { return states.contains(QLatin1String(state)); }
};

QList<Node> parseNodes(const QByteArray &json)
{
    QList<Node> nodes;
    const QJsonArray array = QJsonDocument::fromJson(json).array();
    for (const QJsonValue &v : array) {
        const QJsonObject o = v.toObject();
        Node n;
        n.path = o.value("path").toString();
        n.role = o.value("role").toString();
        n.name = o.value("name").toString();
        n.description = o.value("description").toString();
        n.hasText = o.value("text").isString();
        n.text = o.value("text").toString();
        for (const QJsonValue &r : o.value("selectedRows").toArray())
            n.selectedRows << r.toInt();
        for (const QJsonValue &s : o.value("states").toArray())
            n.states << s.toString();
        for (const QJsonValue &s : o.value("labelledBy").toArray())
            n.labelledBy << s.toString();
        for (const QJsonValue &s : o.value("labelFor").toArray())
            n.labelFor << s.toString();
        const QJsonArray e = o.value("extents").toArray();
        if (e.size() == 4)
            n.extents = QRect(e[0].toInt(), e[1].toInt(), e[2].toInt(), e[3].toInt());
        nodes << n;
    }
    return nodes;
}

// The objects of one window: the window first, then all below it.
struct Tree
{
    QList<Node> nodes;

    const Node *at(const QString &path) const
    {
        for (const Node &n : nodes)
            if (n.path == path)
                return &n;
        return nullptr;
    }
    // Showing, and so is everything above it: what a screen reader presents.
    bool shown(const Node &n) const
    {
        for (QString p = n.path; !p.isEmpty(); p = p.contains(u'.') ? p.section(u'.', 0, -2) : QString()) {
            const Node *up = at(p);
            if (!up || !up->has("showing"))
                return false;
        }
        return true;
    }
    QList<const Node *> shownNodes() const
    {
        QList<const Node *> out;
        for (const Node &n : nodes)
            if (shown(n))
                out << &n;
        return out;
    }
    const Node *find(const QString &id) const
    {
        for (const Node &n : nodes)
            if (n.id() == id)
                return &n;
        return nullptr;
    }
};

bool isAncestor(const QString &up, const QString &down)
{
    return down.startsWith(up + u'.');
}

// One event as the reader script reports it.
struct Event
{
    QString type;
    QString path;
    QString role;
    QString name;
    int detail1 = 0;
    QString data; // the new text of a name or text change
    QString description; // the source's description, read as the event came

    QString id() const { return role + u':' + name; }
};

QList<Event> parseEvents(const QByteArray &json)
{
    QList<Event> events;
    const QJsonArray array = QJsonDocument::fromJson(json).array();
    for (const QJsonValue &v : array) {
        const QJsonObject o = v.toObject();
        events << Event{o.value("type").toString(), o.value("path").toString(), o.value("role").toString(),
                        o.value("name").toString(), o.value("detail1").toInt(), o.value("data").toString(),
                        o.value("description").toString()};
    }
    return events;
}

// Ends the launcher when the test function ends, however it ends.
auto killedAtEnd(QProcess &launcher)
{
    return qScopeGuard([&launcher] {
        launcher.kill();
        launcher.waitForFinished(5000);
    });
}

QString describe(const QList<Event> &events)
{
    QStringList lines;
    for (const Event &e : events)
        lines << e.type + u' ' + e.path + u' ' + e.id() + u' ' + QString::number(e.detail1) + u' ' + e.data + " ["
                     + e.description + u']';
    return lines.join(u'\n');
}

} // namespace

class TestAccessibility : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void tree_data();
    void tree();
    void tabWalk_data();
    void tabWalk();
    void enterDuringServerTest();
    void installationHeard_data();
    void installationHeard();
    void lanSearchHeard_data();
    void lanSearchHeard();
    void windowFits_data();
    void windowFits();
    void vpnAddressesRead();
    void routerLine();

private:
    // The launcher on the display with `values` in its settings key, and
    // the installations `installations` (value lines of the subkey; "Gold"
    // when empty).
    bool startLauncher(QProcess &launcher, Sandbox &sandbox, QString values,
                       const QString &installations = QString(),
                       const QProcessEnvironment &extra = QProcessEnvironment());
    // Starts the event reader on process `pid` for `seconds`; true once it
    // listens.
    bool startListening(QProcess &listener, qint64 pid, double seconds);
    QList<Event> eventsOf(QProcess &listener);
    // The objects of the window titled `title`, once it is showing with its
    // controls; an empty tree when it did not come within `ms`.
    Tree readWindow(qint64 pid, const QString &title, int ms = 20000);
    // The object that has the keyboard focus; none (empty path) if none or
// several have.
    Node readFocus(qint64 pid);
    QByteArray runReader(const QString &mode, qint64 pid, bool *ok);
    // Tab until the focus is on `id`; false when it never came.
    bool tabTo(quint32 window, qint64 pid, const QString &id);
    void endBus();

    XDisplay m_x;
    // The display the launcher and the keys go to: m_x, or a row's own.
    XDisplay *m_display = &m_x;
    HttpServer m_server;
    QTemporaryDir m_busHome; // the session bus's runtime folder, and so AT-SPI's
    QProcess m_bus;
    QString m_busAddress;
    QProcessEnvironment m_env;
};

void TestAccessibility::initTestCase()
{
    QString why;
    QVERIFY2(m_x.start(why), qPrintable(why));
    QVERIFY(m_server.listen());
    m_server.setPage("/ip", keelstart::test::httpResponse("200 OK", "text/plain", "84.12.3.4\n"));
    QVERIFY2(QFileInfo(QStringLiteral(KEELSTART_ATSPI_TREE)).isExecutable(), KEELSTART_ATSPI_TREE);
    QVERIFY2(!QStandardPaths::findExecutable("dbus-daemon").isEmpty(),
             "dbus-daemon is missing (scripts/test installs it)");

    // A session bus of the test's own. AT-SPI's bus and registry start on
    // demand from it, with its environment: their sockets lie in m_busHome.
    const QString runtime = m_busHome.path() + QStringLiteral("/runtime");
    QVERIFY(QDir().mkpath(runtime));
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QProcessEnvironment busEnv = m_x.environment(m_busHome.path());
    keelstart::test::endsWithTest(m_bus);
    m_bus.setProcessEnvironment(busEnv);
    m_bus.setProcessChannelMode(QProcess::SeparateChannels);
    m_bus.setStandardErrorFile(QProcess::nullDevice());
    m_bus.start(QStringLiteral("dbus-daemon"),
                {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
    QVERIFY(m_bus.waitForStarted());
    QElapsedTimer clock;
    clock.start();
    while (!m_bus.canReadLine() && m_bus.state() == QProcess::Running && clock.elapsed() < 10000)
        m_bus.waitForReadyRead(200);
    m_busAddress = QString::fromUtf8(m_bus.readLine().trimmed());
    QVERIFY2(!m_busAddress.isEmpty(), "the session bus told no address");

    m_env = busEnv;
    m_env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_busAddress);
    m_env.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
    m_env.insert(QStringLiteral("NO_AT_BRIDGE"), QStringLiteral("0"));
    // A first reader brings AT-SPI's bus up, before any launcher looks for it.
    bool ok = false;
    runReader(QStringLiteral("tree"), 0, &ok);
}

void TestAccessibility::cleanupTestCase()
{
    endBus();
}

void TestAccessibility::endBus()
{
    if (m_bus.state() != QProcess::NotRunning) {
        m_bus.terminate();
        if (!m_bus.waitForFinished(5000)) {
            m_bus.kill();
            m_bus.waitForFinished(2000);
        }
    }
    // AT-SPI's bus launcher, its bus and its registry leave with the session
    // bus. They are known by the runtime folder in their environment, which
    // only processes of this test have; any that stays is ended.
    const QByteArray marker = "XDG_RUNTIME_DIR=" + QFile::encodeName(m_busHome.path()) + "/runtime";
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        QList<pid_t> left;
        QDirIterator it(QStringLiteral("/proc"), QDir::Dirs | QDir::NoDotAndDotDot);
        while (it.hasNext()) {
            bool isPid = false;
            const pid_t pid = it.next().section(u'/', -1).toInt(&isPid);
            if (!isPid || pid == ::getpid())
                continue;
            QFile environ(it.filePath() + QStringLiteral("/environ"));
            if (environ.open(QIODevice::ReadOnly) && environ.readAll().split('\0').contains(marker))
                left << pid;
        }
        if (left.isEmpty())
            return;
        if (clock.elapsed() > 5000) {
            for (pid_t pid : std::as_const(left))
                ::kill(pid, clock.elapsed() > 8000 ? SIGKILL : SIGTERM);
        }
        if (clock.elapsed() > 10000) {
            QFAIL("AT-SPI's processes did not end");
            return;
        }
        QTest::qWait(100);
    }
}

QByteArray TestAccessibility::runReader(const QString &mode, qint64 pid, bool *ok)
{
    QProcess reader;
    reader.setProcessEnvironment(m_env);
    reader.start(QStringLiteral(KEELSTART_ATSPI_TREE), {mode, QString::number(pid)});
    *ok = waitForEnd(reader, 20000) && reader.exitStatus() == QProcess::NormalExit && reader.exitCode() == 0;
    if (reader.state() != QProcess::NotRunning) {
        reader.kill();
        reader.waitForFinished(2000);
    }
    return reader.readAllStandardOutput();
}

bool TestAccessibility::startLauncher(QProcess &launcher, Sandbox &sandbox, QString values,
                                      const QString &installations, const QProcessEnvironment &extra)
{
    if (!values.contains(QStringLiteral("\"LastInstallation\"")))
        values += QStringLiteral("\"LastInstallation\"=\"Gold\"\n");
    sandbox.writeUserReg(QStringLiteral("[Software\\\\Wendmoor\\\\Keelstart] 1700000000\n") + values
                         + QStringLiteral("\n[Software\\\\Wendmoor\\\\Keelstart\\\\Installations] 1700000000\n")
                         + (installations.isEmpty() ? QStringLiteral("\"Gold\"=\"/nowhere/gold\"\n") : installations));
    QProcessEnvironment env = m_env;
    const QProcessEnvironment own = m_display->environment(sandbox.path());
    for (const char *name : {"HOME", "XDG_CONFIG_HOME", "WINEPREFIX", "DISPLAY", "XAUTHORITY"})
        env.insert(QLatin1String(name), own.value(QLatin1String(name)));
    keelstart::test::endsWithTest(launcher);
    env.insert(extra);
    launcher.setProcessEnvironment(env);
    launcher.setProcessChannelMode(QProcess::ForwardedChannels);
    launcher.start(QStringLiteral(KEELSTART_EXE));
    return launcher.waitForStarted();
}

Tree TestAccessibility::readWindow(qint64 pid, const QString &title, int ms)
{
    QElapsedTimer clock;
    clock.start();
    do {
        bool ok = false;
        const QList<Node> all = parseNodes(runReader(QStringLiteral("tree"), pid, &ok));
        for (const Node &n : all) {
            if (n.path.contains(u'.') || n.name != title || !n.has("showing"))
                continue;
            Tree tree;
            for (const Node &m : all)
                if (m.path == n.path || isAncestor(n.path, m.path))
                    tree.nodes << m;
            if (tree.nodes.size() > 1)
                return tree;
        }
        QTest::qWait(200);
    } while (clock.elapsed() < ms);
    return {};
}

Node TestAccessibility::readFocus(qint64 pid)
{
    bool ok = false;
    const QList<Node> focused = parseNodes(runReader(QStringLiteral("focus"), pid, &ok));
    // A group whose item has the focus reports it too: the deepest one has it.
    QList<Node> deepest;
    for (const Node &n : focused) {
        if (std::none_of(focused.begin(), focused.end(), [&](const Node &m) { return isAncestor(n.path, m.path); }))
            deepest << n;
    }
    return deepest.size() == 1 ? deepest.first() : Node{};
}

bool TestAccessibility::tabTo(quint32 window, qint64 pid, const QString &id)
{
    for (int i = 0; i < 30; ++i) {
        if (readFocus(pid).id() == id)
            return true;
        if (!m_display->key(window, QStringLiteral("Tab")))
            return false;
        QTest::qWait(100);
    }
    return false;
}

namespace {

const QString CLIENT = QStringLiteral("\"GameType\"=dword:00000001\n\"ClientServer\"=dword:00000000\n"
                                      "\"ClientServerAddr\"=\"127.0.0.2\"\n");
const QString SERVER = QStringLiteral("\"GameType\"=dword:00000001\n\"ClientServer\"=dword:00000001\n");

// What a player of the role must find, and what the other group covers.
const QStringList ALWAYS = {"combo box:Installation", "text:Installationsordner", "push button:Hinzufügen...",
                            "push button:Löschen", "radio button:Singleplayer", "radio button:Multiplayer",
                            "radio button:Client", "radio button:Server", "push button:Start",
                            "push button:Schließen"};
const QStringList CLIENT_GROUP = {"panel:Server-Adresse", "label:Server-Adresse", "text:Server-Adresse",
                                  "push button:Test Server"};
const QStringList SERVER_GROUP = {"panel:Server-Adressen", "label:Adresse im LAN", "text:Adresse im LAN",
                                  "label:Adresse im Internet", "text:Adresse im Internet",
                                  "push button:Aktualisieren"};

} // namespace

void TestAccessibility::tree_data()
{
    QTest::addColumn<QString>("values");
    QTest::addColumn<QStringList>("seen");
    QTest::addColumn<QStringList>("covered");

    // The first two keep the window as laid out: no role handler runs.
    QTest::newRow("fresh start") << QString() << CLIENT_GROUP << SERVER_GROUP;
    QTest::newRow("Multiplayer, Client") << CLIENT << CLIENT_GROUP << SERVER_GROUP;
    QTest::newRow("Multiplayer, Server") << SERVER << SERVER_GROUP << CLIENT_GROUP;
}

void TestAccessibility::tree()
{
    QFETCH(QString, values);
    QFETCH(QStringList, seen);
    QFETCH(QStringList, covered);

    Sandbox sandbox;
    QProcess launcher;
    values += QStringLiteral("\"IpServerUrl\"=\"%1\"\n").arg(m_server.url("/ip"));
    QVERIFY(startLauncher(launcher, sandbox, values));
    const auto kill = killedAtEnd(launcher);
    const Tree tree = readWindow(launcher.processId(), WINDOW_TITLE);
    QVERIFY2(!tree.nodes.isEmpty(), "the window never showed to AT-SPI");

    const QList<const Node *> shown = tree.shownNodes();
    QStringList shownIds;
    for (const Node *n : shown)
        shownIds << n->id();

    for (const Node *n : shown) {
        // Named, whatever it is; a label shows its text, and without one
        // nothing at all.
        QVERIFY2(!n->name.isEmpty() || n->role == "label", qPrintable(n->path + u' ' + n->role));
        // Nothing showing lies under another showing object.
        for (const Node *m : shown) {
            if (m == n || isAncestor(n->path, m->path) || isAncestor(m->path, n->path))
                continue;
            QVERIFY2(!n->extents.intersects(m->extents), qPrintable(n->id() + " overlaps " + m->id()));
        }
        // A label and what it names point at each other; a field bears its
        // label's text as its name.
        for (const QString &target : n->labelFor) {
            const Node *t = tree.at(target);
            QVERIFY2(t && t->labelledBy.contains(n->path), qPrintable(n->id() + " -> " + target));
            if (n->role == "label")
                QCOMPARE(t->name, n->name);
        }
        for (const QString &source : n->labelledBy) {
            const Node *s = tree.at(source);
            QVERIFY2(s && s->labelFor.contains(n->path), qPrintable(source + " -> " + n->id()));
        }
    }
    // Each field of the address groups has its label.
    for (const QString &id : seen + covered) {
        if (!id.startsWith("text:"))
            continue;
        const Node *field = tree.find(id);
        QVERIFY2(field, qPrintable(id));
        const Node *label = tree.find("label:" + field->name);
        QVERIFY2(label && field->labelledBy.contains(label->path), qPrintable(id));
    }

    for (const QString &id : ALWAYS + seen)
        QVERIFY2(shownIds.contains(id), qPrintable(id + " is not showing; showing: " + shownIds.join(", ")));
    for (const QString &id : covered)
        QVERIFY2(!shownIds.contains(id), qPrintable(id + " shows, though covered"));

    // At start-up the focus lies on the chosen game type itself, which a
    // screen reader then announces with its state; its group has none.
    const QString chosen = values.contains(QStringLiteral("\"GameType\"=dword:00000001")) ? QStringLiteral("Multiplayer")
                                                                                        : QStringLiteral("Singleplayer");
    const Node *item = tree.find("radio button:" + chosen);
    QVERIFY(item && item->has("checked"));
    // (Without a window manager the window has the focus once it is given.)
    const quint32 window = m_x.waitForWindow(launcher.processId(), QStringLiteral("^Wendmoor's Keelstart"));
    QVERIFY(window != 0);
    QVERIFY(!m_x.xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), QString::number(window)}).isNull());
    QTRY_COMPARE_WITH_TIMEOUT(readFocus(launcher.processId()).id(), "radio button:" + chosen, 10000);
    for (const Node &n : readWindow(launcher.processId(), WINDOW_TITLE, 0).nodes)
        QVERIFY2(n.role != "panel" || !n.has("focused"), qPrintable(n.id()));

    // The page component is listed by name, and never takes the focus.
    const Node *browser = tree.find("filler:Abfrage der Internet-Adresse");
    QVERIFY(browser);
    QVERIFY(!browser->has("focusable"));
}

void TestAccessibility::tabWalk_data()
{
    QTest::addColumn<QString>("values");
    QTest::addColumn<QStringList>("order"); // today's controls, in their Tab order

    QTest::newRow("Client") << CLIENT
                            << QStringList{"combo box:Installation", "push button:Hinzufügen...",
                                           "text:Installationsordner", "push button:Löschen",
                                           "radio button:Multiplayer", "radio button:Client",
                                           "text:Server-Adresse", "push button:Test Server",
                                           "push button:Start", "push button:Schließen"};
    QTest::newRow("Server") << SERVER
                            << QStringList{"combo box:Installation", "push button:Hinzufügen...",
                                           "text:Installationsordner", "push button:Löschen",
                                           "radio button:Multiplayer", "radio button:Server",
                                           "text:Adresse im LAN", "text:Adresse im Internet",
                                           "push button:Aktualisieren", "push button:Start",
                                           "push button:Schließen"};
}

void TestAccessibility::tabWalk()
{
    QFETCH(QString, values);
    QFETCH(QStringList, order);

    Sandbox sandbox;
    QProcess launcher;
    m_server.clearTargets();
    QVERIFY(startLauncher(launcher, sandbox, values + QStringLiteral("\"IpServerUrl\"=\"%1\"\n").arg(m_server.url("/ip"))));
    const auto kill = killedAtEnd(launcher);
    const qint64 pid = launcher.processId();
    const Tree tree = readWindow(pid, WINDOW_TITLE);
    QVERIFY2(!tree.nodes.isEmpty(), "the window never showed to AT-SPI");
    const quint32 window = m_x.waitForWindow(pid, QStringLiteral("^Wendmoor's Keelstart"));
    QVERIFY(window != 0);
    if (values == SERVER) // the lookup has ended, so "Aktualisieren" is a stop
        QTRY_VERIFY_WITH_TIMEOUT(m_server.targets().contains("/ip"), 10000);
    QTest::qWait(300);

    // Round once: from the first stop on until it comes again.
    QStringList visited;
    QString first;
    for (int i = 0; i < 40; ++i) {
        QVERIFY(m_x.key(window, QStringLiteral("Tab")));
        Node focus;
        QElapsedTimer clock;
        clock.start();
        do {
            focus = readFocus(pid);
        } while ((focus.path.isEmpty() || (!visited.isEmpty() && focus.path == visited.last().section(u' ', 0, 0)))
                 && clock.elapsed() < 3000);
        QVERIFY2(!focus.path.isEmpty(), "Tab left no object focused");
        const Tree now = readWindow(pid, WINDOW_TITLE, 0);
        const Node *current = now.at(focus.path);
        QVERIFY2(current && now.shown(*current), qPrintable(focus.id() + " has the focus but does not show"));
        QVERIFY2(!focus.name.isEmpty(), qPrintable(focus.path + u' ' + focus.role + " has the focus but no name"));
        for (const Node *other : now.shownNodes()) {
            if (other->path != focus.path && !isAncestor(other->path, focus.path) && !isAncestor(focus.path, other->path))
                QVERIFY2(!other->extents.intersects(current->extents),
                         qPrintable(focus.id() + " has the focus under " + other->id()));
        }
        if (focus.id() == first)
            break;
        if (first.isEmpty())
            first = focus.id();
        QVERIFY2(!visited.contains(focus.path + u' ' + focus.id()),
                 qPrintable("visited twice in one round: " + focus.id()));
        visited << focus.path + u' ' + focus.id();
    }
    QStringList ids;
    for (const QString &v : std::as_const(visited))
        ids << v.section(u' ', 1);
    QVERIFY2(!ids.isEmpty() && ids.size() < 39, qPrintable(ids.join(", ")));
    // The round starts anywhere; read it from the installation list on.
    const qsizetype start = ids.indexOf(order.first());
    QVERIFY2(start >= 0, qPrintable(ids.join(", ")));
    const QStringList round = ids.mid(start) + ids.mid(0, start);
    qsizetype at = 0;
    for (const QString &id : std::as_const(order)) {
        at = round.indexOf(id, at);
        QVERIFY2(at >= 0, qPrintable(id + " missing or out of order in: " + round.join(", ")));
    }
}

// Space on "Test Server", then Enter: the test goes on to its end, and then
// the focus is on "Test Server" again.
void TestAccessibility::enterDuringServerTest()
{
    Sandbox sandbox;
    QProcess launcher;
    QVERIFY(startLauncher(launcher, sandbox,
                          CLIENT + QStringLiteral("\"IpServerUrl\"=\"%1\"\n").arg(m_server.url("/ip"))));
    const auto kill = killedAtEnd(launcher);
    const qint64 pid = launcher.processId();
    QVERIFY(!readWindow(pid, WINDOW_TITLE).nodes.isEmpty());
    const quint32 window = m_x.waitForWindow(pid, QStringLiteral("^Wendmoor's Keelstart"));
    QVERIFY(window != 0);
    QVERIFY(tabTo(window, pid, QStringLiteral("push button:Test Server")));

    QVERIFY(m_x.key(window, QStringLiteral("space")));
    const Tree dialog = readWindow(pid, TEST_TITLE);
    QVERIFY2(!dialog.nodes.isEmpty(), "the test dialog never showed");
    // The progress bar is named by the caption above it.
    const Node *bar = dialog.find("progress bar:Die Verbindung zum Server wird getestet...");
    const Node *caption = dialog.find("label:Die Verbindung zum Server wird getestet...");
    QVERIFY(bar && caption && bar->labelledBy.contains(caption->path));

    QTest::qWait(300); // the button is disabled at the next idle time
    const Node focus = readFocus(pid);
    QVERIFY2(focus.id() != "push button:Schließen" && focus.id() != "push button:Start", qPrintable(focus.id()));
    QVERIFY(m_x.key(window, QStringLiteral("Return")));
    QTest::qWait(1000);
    QVERIFY2(launcher.state() == QProcess::Running, "Enter closed the launcher during the test");
    QVERIFY(m_x.waitForWindow(pid, QStringLiteral("^Anno 1503 Server Test$"), 0) != 0);

    // Nobody answers on 127.0.0.2: six seconds after the start the message.
    const quint32 box = m_x.waitForWindow(pid, QStringLiteral("^Keelstart$"), 15000);
    QVERIFY2(box != 0, "the test did not run to its end");
    QVERIFY(m_x.key(box, QStringLiteral("Return")));
    QTRY_VERIFY_WITH_TIMEOUT(m_x.waitForWindow(pid, QStringLiteral("^Keelstart$"), 0) == 0, 10000);
    QVERIFY(!m_x.xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), QString::number(window)}).isNull());
    QTRY_COMPARE_WITH_TIMEOUT(readFocus(pid).id(), QStringLiteral("push button:Test Server"), 10000);
    QVERIFY(launcher.state() == QProcess::Running);
}

bool TestAccessibility::startListening(QProcess &listener, qint64 pid, double seconds)
{
    listener.setProcessEnvironment(m_env);
    listener.start(QStringLiteral(KEELSTART_ATSPI_TREE),
                   {QStringLiteral("events"), QString::number(pid), QString::number(seconds)});
    if (!listener.waitForStarted())
        return false;
    QElapsedTimer clock;
    clock.start();
    while (!listener.canReadLine() && listener.state() == QProcess::Running && clock.elapsed() < 10000)
        QTest::qWait(20);
    if (listener.readLine().trimmed() != "ready")
        return false;
    QTest::qWait(500); // the application hears of the new listener
    return true;
}

QList<Event> TestAccessibility::eventsOf(QProcess &listener)
{
    if (!waitForEnd(listener, 30000)) {
        listener.kill();
        listener.waitForFinished(2000);
        return {};
    }
    return parseEvents(listener.readAllStandardOutput());
}

void TestAccessibility::installationHeard_data()
{
    QTest::addColumn<QStringList>("keys"); // pressed on the installation list
    QTest::addColumn<QString>("current");

    QTest::newRow("after start-up") << QStringList() << "Standard";
    QTest::newRow("changed with the arrow key") << QStringList{"Up"} << "Gold";
    QTest::newRow("list opened, moved, closed with Escape") << QStringList{"alt+Down", "Up", "Escape"} << "Standard";
    QTest::newRow("list opened, chosen with Enter") << QStringList{"alt+Down", "Up", "Return"} << "Gold";
}

// The chosen installation where a screen reader looks for a combo box's
// value: the box's text, and its list's one selected item; the box keeps its
// own name.
void TestAccessibility::installationHeard()
{
    QFETCH(QStringList, keys);
    QFETCH(QString, current);

    Sandbox sandbox;
    QProcess launcher;
    QVERIFY(startLauncher(launcher, sandbox,
                          QStringLiteral("\"IpServerUrl\"=\"%1\"\n\"LastInstallation\"=\"Standard\"\n")
                              .arg(m_server.url("/ip")),
                          QStringLiteral("\"Gold\"=\"/nowhere/gold\"\n\"Standard\"=\"/nowhere/standard\"\n")));
    const auto kill = killedAtEnd(launcher);
    const qint64 pid = launcher.processId();
    QVERIFY(!readWindow(pid, WINDOW_TITLE).nodes.isEmpty());
    const quint32 window = m_x.waitForWindow(pid, QStringLiteral("^Wendmoor's Keelstart"));
    QVERIFY(window != 0);
    QList<Event> events;
    if (!keys.isEmpty()) {
        QVERIFY(tabTo(window, pid, QStringLiteral("combo box:Installation")));
        QProcess listener;
        QVERIFY(startListening(listener, pid, 0.3 * keys.size() + 2));
        for (const QString &key : std::as_const(keys)) {
            QVERIFY(m_x.key(window, key));
            QTest::qWait(300);
        }
        events = eventsOf(listener);
    }
    // A change is told as the box's new text, where the focus is.
    QStringList told;
    for (const Event &e : std::as_const(events)) {
        if (e.type == "object:text-changed:insert" && e.id() == "combo box:Installation")
            told << e.data;
    }
    QCOMPARE(told, current == "Standard" ? QStringList() : QStringList{current});

    const QString folder = current == "Gold" ? QStringLiteral("/nowhere/gold") : QStringLiteral("/nowhere/standard");
    Tree tree;
    QElapsedTimer clock;
    clock.start();
    do { // the list closes, and the folder follows, at the next turn of its loop
        tree = readWindow(pid, WINDOW_TITLE);
    } while ((!tree.find("text:Installationsordner") || tree.find("text:Installationsordner")->text != folder)
             && clock.elapsed() < 5000);
    const Node *box = tree.find("combo box:Installation");
    QVERIFY(box);
    QVERIFY2(box->hasText, "the installation list offers no text");
    QCOMPARE(box->text, current);
    QStringList selected, items;
    for (const Node &n : tree.nodes) {
        if (!isAncestor(box->path, n.path) || n.role != "list item")
            continue;
        items << n.name;
        if (n.has("selected"))
            selected << n.name;
        // The closed list's items are no focus of their own.
        QVERIFY2(!n.has("focused"), qPrintable(n.name));
    }
    QCOMPARE(items, (QStringList{"Gold", "Standard"}));
    QCOMPARE(selected, QStringList{current});
    // The list, as a table, names the same row selected.
    const Node *list = tree.at(box->path + QStringLiteral(".0"));
    QVERIFY(list && list->role == "list");
    QCOMPARE(list->selectedRows, QList<int>{int(items.indexOf(current))});
    QCOMPARE(tree.find("text:Installationsordner")->text, folder);
}

namespace {

// The LAN of the search rows: the launcher's host and one server.
enum LanHost { SearchingHost = 2, ServerHost = 100 };

// What the version and session name of the stand-in are, as hex bytes.
QStringList answeringPeer()
{
    return {QStringLiteral("answer"), QString::fromLatin1(QByteArray("1.05").toHex()),
            QString::fromLatin1(QByteArray("LAN-Abend").toHex())};
}

const QString TAILSCALE_HINT =
    QStringLiteral("Tailscale überträgt keine Broadcasts, daher findet die Suche dort keine Server. "
                   "Bitte die Tailscale-Adresse des Servers (100.x.y.z) als Server-Adresse eingeben.");

} // namespace

void TestAccessibility::lanSearchHeard_data()
{
    QTest::addColumn<QString>("peer");       // what the server does: "answer", "silent" or none
    QTest::addColumn<QStringList>("setup");  // ip commands on the searching host
    QTest::addColumn<QString>("result");     // the status line once the search has ended
    QTest::addColumn<QString>("hint");

    QTest::newRow("one server") << "answer" << QStringList() << "1 Server gefunden." << QString();
    QTest::newRow("none answers") << "silent" << QStringList() << "Keine 1503-Server im LAN gefunden." << QString();
    QTest::newRow("no network, only loopback")
        << "" << QStringList{"link set eth0 down"} << "Kein Netzwerk, in dem gesucht werden könnte." << QString();
    QTest::newRow("no network, nothing up")
        << "" << QStringList{"link set eth0 down", "link set lo down"}
        << "Kein Netzwerk, in dem gesucht werden könnte." << QString();
    QTest::newRow("Tailscale beside the LAN")
        << "answer"
        << QStringList{"tuntap add dev tailscale0 mode tun", "addr add 100.101.102.103/32 dev tailscale0",
                       "link set tailscale0 up"}
        << "1 Server gefunden." << TAILSCALE_HINT;
    QTest::newRow("Tailscale, nobody in the LAN")
        << "silent"
        << QStringList{"tuntap add dev tailscale0 mode tun", "addr add 100.101.102.103/32 dev tailscale0",
                       "link set tailscale0 up"}
        << "Keine 1503-Server im LAN gefunden." << TAILSCALE_HINT;
}

// "Suchen..." pressed from the keyboard in the real launcher, which runs in
// a LAN of network namespaces of the test's own: the result is announced on
// the list, which has the focus, and a server found is the list's focused,
// selected row, there again when the focus comes back to the list. Once the
// search has ended, the dialog offers "Erneut suchen" and "Schließen".
void TestAccessibility::lanSearchHeard()
{
    QFETCH(QString, peer);
    QFETCH(QStringList, setup);
    QFETCH(QString, result);
    QFETCH(QString, hint);
    if (!LanNet::isRoot())
        QSKIP("needs root: the search runs in network namespaces of the test (ip netns)");

    LanNet net(QStringLiteral("a11y"));
    QString why;
    QVERIFY2(net.up(why) && net.addHost(QStringLiteral("c"), SearchingHost, true, why)
                 && net.addHost(QStringLiteral("s"), ServerHost, false, why),
             qPrintable(why));
    if (!peer.isEmpty()) {
        const QStringList args = peer == "answer" ? answeringPeer() : QStringList{peer};
        QVERIFY2(net.startPeer(QStringLiteral("s"), ServerHost, args, why), qPrintable(why));
    }
    for (const QString &command : std::as_const(setup))
        QVERIFY2(net.ipOn(QStringLiteral("c"), command.split(u' '), why), qPrintable(why));

    // The row runs inside the searching host's namespace: the launcher, an
    // X server of the row's own (reached there by its abstract socket, which
    // an X server starting in another namespace cannot take away, as it can
    // the socket file) and the tools that press its keys and read it. The
    // buses are reached by their socket files.
    QVERIFY2(net.enter(QStringLiteral("c"), why), qPrintable(why));
    XDisplay x;
    QVERIFY2(x.start(why), qPrintable(why));
    m_display = &x;
    auto back = qScopeGuard([&] { m_display = &m_x; });
    Sandbox sandbox;
    QProcess launcher;
    QVERIFY(startLauncher(launcher, sandbox, CLIENT));
    const auto kill = killedAtEnd(launcher);
    const qint64 pid = launcher.processId();
    QVERIFY(!readWindow(pid, WINDOW_TITLE).nodes.isEmpty());
    const quint32 window = x.waitForWindow(pid, QStringLiteral("^Wendmoor's Keelstart"));
    QVERIFY(window != 0);
    QVERIFY(tabTo(window, pid, QStringLiteral("push button:1503-Server im LAN suchen")));

    QProcess listener;
    QVERIFY(startListening(listener, pid, 6));
    QVERIFY(x.key(window, QStringLiteral("space")));
    const QList<Event> events = eventsOf(listener);

    // Announced: the list's description becomes the result while the list
    // has the focus (the last focus event is the list's or one of its rows).
    const QString said = hint.isEmpty() ? result : result + u' ' + hint;
    const Event *announced = nullptr;
    const Event *focus = nullptr;
    for (const Event &e : events) {
        if (e.type == "object:property-change:accessible-description" && e.description == said)
            announced = &e;
        if (e.type == "focus:" || (e.type == "object:state-changed:focused" && e.detail1 == 1))
            focus = &e;
    }
    QVERIFY2(announced, qPrintable(describe(events)));
    QCOMPARE(announced->id(), QStringLiteral("tree:Gefundene 1503-Server"));
    QVERIFY2(focus && (focus->path == announced->path || isAncestor(announced->path, focus->path)),
             qPrintable(describe(events)));

    const Tree dialog = readWindow(pid, QStringLiteral("Server im LAN"));
    QVERIFY2(!dialog.nodes.isEmpty(), "the dialog never showed");
    QVERIFY(dialog.find("label:" + result));
    if (!hint.isEmpty())
        QVERIFY(dialog.find("label:" + hint));
    const Node *again = dialog.find("push button:Erneut suchen");
    QVERIFY(again && again->has("enabled"));
    QVERIFY(dialog.find("push button:Schließen"));
    QVERIFY(!dialog.find("push button:Abbrechen"));

    // The server found is the focused, selected row; after a round of Tab
    // the focus comes back to it.
    const quint32 dialogWindow = x.waitForWindow(pid, QStringLiteral("^Server im LAN$"));
    QVERIFY(dialogWindow != 0);
    const QString row = peer == "answer" ? QStringLiteral("10.77.0.100") : QString();
    for (int round = 0; round < 2; ++round) {
        const Node now = readFocus(pid);
        if (row.isEmpty()) {
            QCOMPARE(now.id(), QStringLiteral("tree:Gefundene 1503-Server"));
        } else {
            QCOMPARE(now.name, row);
            QVERIFY2(now.has("selected"), qPrintable(now.states.join(u' ')));
            QVERIFY(isAncestor(dialog.find("tree:Gefundene 1503-Server")->path, now.path));
        }
        // Erneut suchen, Übernehmen (with a row), Schließen, and the list again.
        for (int i = 0; i < (row.isEmpty() ? 3 : 4); ++i) {
            QVERIFY(x.key(dialogWindow, QStringLiteral("Tab")));
            QTest::qWait(150);
        }
        QTest::qWait(300);
    }
}

void TestAccessibility::windowFits_data()
{
    QTest::addColumn<QString>("screen"); // Xvfb's screen
    QTest::addColumn<QString>("scale");  // QT_SCALE_FACTOR
    QTest::addColumn<QString>("where");  // "designed", or the screen's edges it is moved against

    QTest::newRow("1024 x 768") << "1024x768x24" << "1" << "designed";
    QTest::newRow("1920 x 1080, large text (1.25)") << "1920x1080x24" << "1.25" << "designed";
    QTest::newRow("1366 x 768, large text (1.25)") << "1366x768x24" << "1.25" << "bottom";
    QTest::newRow("1024 x 768 at 1.5") << "1024x768x24" << "1.5" << "bottom right";
    QTest::newRow("1600 x 1200 at 2") << "1600x1200x24" << "2" << "bottom";
}

// The window on a screen of that size at that scale factor: at its designed
// place (scaled) where it fits, else moved just enough to fit, so that
// Start and Schließen can be reached.
void TestAccessibility::windowFits()
{
    QFETCH(QString, screen);
    QFETCH(QString, scale);
    QFETCH(QString, where);

    XDisplay x;
    QString why;
    QVERIFY2(x.start(why, screen), qPrintable(why));
    m_display = &x;
    auto back = qScopeGuard([&] { m_display = &m_x; });
    Sandbox sandbox;
    QProcess launcher;
    QProcessEnvironment extra;
    extra.insert(QStringLiteral("QT_SCALE_FACTOR"), scale);
    QVERIFY(startLauncher(launcher, sandbox, CLIENT, QString(), extra));
    const auto kill = killedAtEnd(launcher);
    const qint64 pid = launcher.processId();
    const Tree tree = readWindow(pid, WINDOW_TITLE);
    QVERIFY2(!tree.nodes.isEmpty(), "the window never showed to AT-SPI");
    const quint32 window = x.waitForWindow(pid, QStringLiteral("^Wendmoor's Keelstart"));
    QVERIFY(window != 0);

    // Where the X server has it, in the screen's pixels.
    QMap<QString, int> g;
    for (const QByteArray &line : x.xdotool({QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"),
                                             QString::number(window)})
                                      .split('\n')) {
        const QList<QByteArray> kv = line.split('=');
        if (kv.size() == 2)
            g[QString::fromLatin1(kv[0])] = kv[1].toInt();
    }
    const QRect placed(g.value("X"), g.value("Y"), g.value("WIDTH"), g.value("HEIGHT"));
    const QStringList size = screen.split(u'x');
    const QRect whole(0, 0, size[0].toInt(), size[1].toInt());
    const double factor = scale.toDouble();
    QCOMPARE(placed.size(), QSize(qRound(391 * factor), qRound(452 * factor)));
    QVERIFY2(whole.contains(placed), qPrintable(QStringLiteral("%1,%2 %3x%4").arg(placed.x()).arg(placed.y())
                                                    .arg(placed.width()).arg(placed.height())));
    if (where == "designed") {
        QCOMPARE(placed.topLeft(), QPoint(qRound(325 * factor), qRound(204 * factor)));
    } else {
        // Moved no further than needed: against the edge, but for the
        // pixel or two that rounding leaves.
        QVERIFY2(whole.bottom() - placed.bottom() <= 2, qPrintable(QString::number(placed.bottom())));
        if (where.contains("right"))
            QVERIFY2(whole.right() - placed.right() <= 2, qPrintable(QString::number(placed.right())));
        else
            QCOMPARE(placed.x(), qRound(325 * factor));
    }
    // Start and Schließen show, inside the window (AT-SPI tells Qt's
    // logical pixels here).
    const Node *frame = tree.at(tree.nodes.first().path);
    for (const char *id : {"push button:Start", "push button:Schließen"}) {
        const Node *button = tree.find(QString::fromUtf8(id));
        QVERIFY2(button && tree.shown(*button), id);
        QVERIFY2(frame->extents.contains(button->extents), id);
    }
}

// Hosting on a computer with a VPN interface: its address is the router
// line's description, where a screen reader reads it.
void TestAccessibility::vpnAddressesRead()
{
    if (!LanNet::isRoot())
        QSKIP("needs root: the launcher runs in a network namespace of the test (ip netns)");
    LanNet net(QStringLiteral("a11yvpn"));
    QString why;
    QVERIFY2(net.up(why) && net.addHost(QStringLiteral("c"), SearchingHost, true, why), qPrintable(why));
    for (const char *command : {"tuntap add dev tailscale0 mode tun", "addr add 100.101.102.103/32 dev tailscale0",
                                "link set tailscale0 up"})
        QVERIFY2(net.ipOn(QStringLiteral("c"), QString::fromLatin1(command).split(u' '), why), qPrintable(why));
    QVERIFY2(net.enter(QStringLiteral("c"), why), qPrintable(why));
    XDisplay x;
    QVERIFY2(x.start(why), qPrintable(why));
    m_display = &x;
    auto back = qScopeGuard([&] { m_display = &m_x; });
    Sandbox sandbox;
    QProcess launcher;
    // The address page cannot be reached from the namespace: its message box
    // stays open beside the window.
    QVERIFY(startLauncher(launcher, sandbox, SERVER + QStringLiteral("\"IpServerUrl\"=\"http://127.0.0.1:9/x\"\n")));
    const auto kill = killedAtEnd(launcher);
    const qint64 pid = launcher.processId();
    QElapsedTimer clock;
    clock.start();
    QString description;
    do {
        // The router line is named by its verdict, whatever that is by now.
        const Tree tree = readWindow(pid, WINDOW_TITLE);
        for (const Node &n : tree.nodes) {
            if (n.role == "label" && n.description.startsWith(QStringLiteral("VPN-Adressen")))
                description = n.description;
        }
    } while (!description.contains("tailscale0") && clock.elapsed() < 15000);
    QCOMPARE(description, QStringLiteral("VPN-Adressen dieses Rechners:\ntailscale0: 100.101.102.103"));
}

// The router line reads as its verdict, and a new verdict is announced: the
// label's name is its text. The launcher runs with the tests' stand-in for
// the router helper (as every test does outside namespaces of its own), so
// choosing Server gives "Router wird gefragt ..." and at once the verdict that
// no router answers.
void TestAccessibility::routerLine()
{
    Sandbox sandbox;
    QProcess launcher;
    QVERIFY(startLauncher(launcher, sandbox,
                          CLIENT + QStringLiteral("\"IpServerUrl\"=\"%1\"\n").arg(m_server.url("/ip"))));
    const auto kill = killedAtEnd(launcher);
    const qint64 pid = launcher.processId();
    const Tree before = readWindow(pid, WINDOW_TITLE);
    QVERIFY2(!before.nodes.isEmpty(), "the window never showed to AT-SPI");
    const quint32 window = m_x.waitForWindow(pid, QStringLiteral("^Wendmoor's Keelstart"));
    QVERIFY(window != 0);
    const Node *server = before.find(QStringLiteral("radio button:Server"));
    QVERIFY(server);
    const QRect frame = before.nodes.first().extents;

    QProcess listener;
    QVERIFY(startListening(listener, pid, 3));
    QVERIFY(m_x.click(window, server->extents.center().x() - frame.x(), server->extents.center().y() - frame.y()));
    const QList<Event> events = eventsOf(listener);

    const QString verdict = QStringLiteral("Kein Router mit UPnP oder NAT-PMP gefunden. Port 61503 (UDP) bitte im "
                                           "Router von Hand freigeben.");
    QStringList announced;
    for (const Event &e : events) {
        if (e.role == "label")
            announced << e.type + u' ' + e.name;
    }
    QVERIFY2(announced.contains("object:property-change:accessible-name " + verdict), qPrintable(announced.join('\n')));

    // Read as a screen reader reads the window: a showing label says it.
    Tree after;
    QTRY_VERIFY_WITH_TIMEOUT((after = readWindow(pid, WINDOW_TITLE)).find("label:" + verdict), 5000);
    QVERIFY(after.shown(*after.find("label:" + verdict)));
}

QTEST_MAIN(TestAccessibility)
#include "tst_accessibility.moc"

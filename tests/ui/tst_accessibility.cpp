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
#include "support/xdisplay.h"

#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <csignal>

using keelstart::test::HttpServer;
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
    void routerLine();

private:
    // The launcher on the display with `values` in its settings key.
    bool startLauncher(QProcess &launcher, Sandbox &sandbox, const QString &values);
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

bool TestAccessibility::startLauncher(QProcess &launcher, Sandbox &sandbox, const QString &values)
{
    sandbox.writeUserReg(QStringLiteral("[Software\\\\Wendmoor\\\\Keelstart] 1700000000\n") + values
                         + QStringLiteral("\"LastInstallation\"=\"Gold\"\n\n"
                                          "[Software\\\\Wendmoor\\\\Keelstart\\\\Installations] 1700000000\n"
                                          "\"Gold\"=\"/nowhere/gold\"\n"));
    QProcessEnvironment env = m_env;
    const QProcessEnvironment own = m_x.environment(sandbox.path());
    for (const char *name : {"HOME", "XDG_CONFIG_HOME", "WINEPREFIX"})
        env.insert(QLatin1String(name), own.value(QLatin1String(name)));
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
        if (!m_x.key(window, QStringLiteral("Tab")))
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
    auto kill = qScopeGuard([&] {
        launcher.kill();
        launcher.waitForFinished(5000);
    });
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
    auto kill = qScopeGuard([&] {
        launcher.kill();
        launcher.waitForFinished(5000);
    });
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
    auto kill = qScopeGuard([&] {
        launcher.kill();
        launcher.waitForFinished(5000);
    });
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


// The router line reads as its verdict, and a new verdict is announced: the
// label's name is its text. The launcher runs with KEELSTART_NO_ROUTER (as
// every test does outside namespaces of its own), so choosing Server gives
// "Router wird gefragt ..." and at once the verdict that no router answers.
void TestAccessibility::routerLine()
{
    Sandbox sandbox;
    QProcess launcher;
    QVERIFY(startLauncher(launcher, sandbox,
                          CLIENT + QStringLiteral("\"IpServerUrl\"=\"%1\"\n").arg(m_server.url("/ip"))));
    auto kill = qScopeGuard([&] {
        launcher.kill();
        launcher.waitForFinished(5000);
    });
    const qint64 pid = launcher.processId();
    const Tree before = readWindow(pid, WINDOW_TITLE);
    QVERIFY2(!before.nodes.isEmpty(), "the window never showed to AT-SPI");
    const quint32 window = m_x.waitForWindow(pid, QStringLiteral("^Wendmoor's Keelstart"));
    QVERIFY(window != 0);
    const Node *server = before.find(QStringLiteral("radio button:Server"));
    QVERIFY(server);
    const QRect frame = before.nodes.first().extents;

    QProcess listener;
    listener.setProcessEnvironment(m_env);
    listener.start(QStringLiteral(KEELSTART_ATSPI_TREE), {QStringLiteral("events"), QString::number(pid),
                                                          QStringLiteral("3")});
    QVERIFY(listener.waitForStarted());
    QElapsedTimer clock;
    clock.start();
    while (!listener.readAllStandardError().contains("listening") && clock.elapsed() < 10000)
        listener.waitForReadyRead(100);
    QVERIFY(m_x.click(window, server->extents.center().x() - frame.x(), server->extents.center().y() - frame.y()));
    QVERIFY(waitForEnd(listener, 20000));

    const QString verdict = QStringLiteral("Kein Router mit UPnP oder NAT-PMP gefunden. Port 61503 (UDP) bitte im "
                                           "Router von Hand freigeben.");
    QStringList announced;
    for (const QJsonValue &v : QJsonDocument::fromJson(listener.readAllStandardOutput()).array()) {
        const QJsonObject o = v.toObject();
        if (o.value("role").toString() == "label")
            announced << o.value("type").toString() + u' ' + o.value("name").toString();
    }
    QVERIFY2(announced.contains("object:property-change:accessible-name " + verdict), qPrintable(announced.join('\n')));

    // Read as a screen reader reads the window: a showing label says it.
    Tree after;
    QTRY_VERIFY_WITH_TIMEOUT((after = readWindow(pid, WINDOW_TITLE)).find("label:" + verdict), 5000);
    QVERIFY(after.shown(*after.find("label:" + verdict)));
}

QTEST_MAIN(TestAccessibility)
#include "tst_accessibility.moc"

// The installation store over real hive files in a temporary folder: what
// start-up lists (stored values in enumeration order, or "Standard" seeded
// from the game's key), storing without overwriting, removing, the name check,
// LastInstallation through the kept-open settings object, and the entry
// chosen at start-up.
#include "base/error.h"
#include "install/installationstore.h"
#include "settings/registry.h"
#include "support/settingshome.h"

#include <QtTest>

using keelstart::Installation;
using keelstart::InstallationStore;
using keelstart::RegistryError;
using keelstart::TRegistry;

namespace {

const QString kSettings = QStringLiteral("Software\\Wendmoor\\Keelstart");
const QString kNoSubkey = QStringLiteral("<no subkey>");
const QString kNoFile = QStringLiteral("<no file>");
// The settings folder cannot be made: a plain file stands in its way.
const QString kBlocked = QStringLiteral("<blocked>");

const QString kGame = QStringLiteral(R"([Software\\Max-Design\\ANNO1503] 1700000000
"GAMEPATH"="C:\\Games\\ANNO 1503"
)");

// A 64-bit prefix: the 32-bit view under Wow6432Node is the game's.
const QString kGame64 = QStringLiteral(R"([Software\\Max-Design\\ANNO1503] 1700000000
"GAMEPATH"="C:\\Native\\ANNO 1503"

[Software\\Wow6432Node\\Max-Design\\ANNO1503] 1700000000
"GAMEPATH"="C:\\Program Files (x86)\\ANNO 1503"
)");

const QString kGameWithoutPath = QStringLiteral(R"([Software\\Max-Design\\ANNO1503] 1700000000
"VERSION"="1.04"
)");

const QString kGamePathNumber = QStringLiteral(R"([Software\\Max-Design\\ANNO1503] 1700000000
"GAMEPATH"=dword:00000001
)");

QStringList asLines(const QList<Installation> &list)
{
    QStringList out;
    for (const Installation &i : list)
        out << i.name + '=' + i.folder;
    return out;
}

} // namespace

class TestInstallationStore : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void key();
    void load_data();
    void load();
    void storeInstallation_data();
    void storeInstallation();
    void removeInstallation_data();
    void removeInstallation();
    void checkName_data();
    void checkName();
    void lastInstallation();
    void lastInstallationWhileSettingsClosed();
    void chosenIndex_data();
    void chosenIndex();

private:
    QString userHive() const { return m_home->userHive(); }
    QString systemHive() const { return m_home->systemHive(); }
    // The user hive: the settings key, then (unless `values` is kNoSubkey) the
    // installation subkey with `values` as its lines; kNoFile writes none,
    // kBlocked puts a plain file where the settings folder belongs.
    void writeUser(const QStringList &values);
    void writeSystem(const QString &body, const QString &arch);
    // The installation subkey as "name=folder" in enumeration order.
    static QStringList stored();

    std::unique_ptr<SettingsHome> m_home;
};

void TestInstallationStore::writeUser(const QStringList &values)
{
    if (values == QStringList{kNoFile})
        return;
    if (values == QStringList{kBlocked}) {
        QDir().mkpath(m_home->path() + QStringLiteral("/config"));
        QFile f(m_home->path() + QStringLiteral("/config/keelstart"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        return;
    }
    QString body = QStringLiteral("[Software\\\\Wendmoor\\\\Keelstart] 1700000000\n"
                                  "\"LastInstallation\"=\"Gold\"\n");
    if (values != QStringList{kNoSubkey}) {
        body += QStringLiteral("\n[Software\\\\Wendmoor\\\\Keelstart\\\\Installations] 1700000000\n");
        for (const QString &line : values)
            body += line + '\n';
    }
    SettingsHome::writeHive(userHive(), body);
}

void TestInstallationStore::writeSystem(const QString &body, const QString &arch)
{
    if (!body.isEmpty())
        SettingsHome::writeHive(systemHive(), body, arch);
}

QStringList TestInstallationStore::stored()
{
    TRegistry reg;
    if (!reg.openKey(kSettings + QStringLiteral("\\Installations"), false))
        return {kNoSubkey};
    QStringList names;
    reg.getValueNames(names);
    QStringList out;
    for (const QString &name : std::as_const(names)) {
        try {
            out << name + '=' + reg.readString(name);
        } catch (const RegistryError &) {
            out << name + QStringLiteral("=<other type>");
        }
    }
    return out;
}

void TestInstallationStore::init()
{
    m_home = std::make_unique<SettingsHome>();
    QVERIFY(m_home->isValid());
    // Any warning not announced by a test is a failure.
    QTest::failOnWarning(QRegularExpression(".*"));
}

void TestInstallationStore::cleanup()
{
    m_home.reset();
}

void TestInstallationStore::key()
{
    TRegistry settings;
    const InstallationStore store(settings, kSettings);
    QCOMPARE(store.key(), QStringLiteral("Software\\Wendmoor\\Keelstart\\Installations"));
}

void TestInstallationStore::load_data()
{
    QTest::addColumn<QStringList>("values"); // the installation subkey's lines
    QTest::addColumn<QString>("system");     // system.reg's keys; empty: no file
    QTest::addColumn<QString>("arch");
    QTest::addColumn<QStringList>("listed"); // the result, "name=folder"
    QTest::addColumn<QStringList>("after");  // the subkey afterwards
    QTest::addColumn<QString>("error");

    const QString game = QStringLiteral("Standard=C:\\Games\\ANNO 1503");

    QTest::newRow("first run, no game")
        << QStringList{kNoFile} << "" << "win32" << QStringList() << QStringList() << "";
    QTest::newRow("first run, game key: Standard is stored")
        << QStringList{kNoFile} << kGame << "win32" << QStringList{game} << QStringList{game} << "";
    QTest::newRow("settings key without the subkey")
        << QStringList{kNoSubkey} << kGame << "win32" << QStringList{game} << QStringList{game} << "";
    QTest::newRow("empty subkey, game key")
        << QStringList() << kGame << "win32" << QStringList{game} << QStringList{game} << "";
    QTest::newRow("64-bit prefix: the 32-bit view")
        << QStringList{kNoFile} << kGame64 << "win64"
        << QStringList{"Standard=C:\\Program Files (x86)\\ANNO 1503"}
        << QStringList{"Standard=C:\\Program Files (x86)\\ANNO 1503"} << "";
    QTest::newRow("game key without GAMEPATH: an empty folder")
        << QStringList{kNoFile} << kGameWithoutPath << "win32" << QStringList{"Standard="}
        << QStringList{"Standard="} << "";
    QTest::newRow("no game key, other keys")
        << QStringList{kNoFile} << R"([Software\\Other\\Game] 1700000000
"GAMEPATH"="C:\\Other"
)" << "win32" << QStringList() << QStringList() << "";
    QTest::newRow("stored values in enumeration order; the game key is not read")
        << QStringList{R"("Zeta"="/z")", R"("alpha"="/a")", R"(@="/default")", R"("Leer"="")"} << kGame << "win32"
        << QStringList{"Zeta=/z", "alpha=/a", "=/default", "Leer="}
        << QStringList{"Zeta=/z", "alpha=/a", "=/default", "Leer="} << "";
    QTest::newRow("an empty stored folder still counts")
        << QStringList{R"("Leer"="")"} << kGame << "win32" << QStringList{"Leer="} << QStringList{"Leer="} << "";
    QTest::newRow("expand text read unexpanded")
        << QStringList{R"("Gold"=str(2):"%HOME%\\gold")"} << "" << "win32" << QStringList{"Gold=%HOME%\\gold"}
        << QStringList{"Gold=%HOME%\\gold"} << "";
    QTest::newRow("a value of another type")
        << QStringList{R"("Gold"="/gold")", R"("Bad"=dword:00000001)"} << "" << "win32" << QStringList()
        << QStringList{"Gold=/gold", "Bad=<other type>"} << "Invalid data type for 'Bad'";
    QTest::newRow("GAMEPATH of another type")
        << QStringList{kNoFile} << kGamePathNumber << "win32" << QStringList() << QStringList()
        << "Invalid data type for 'GAMEPATH'";
    QTest::newRow("subkey cannot be made: Standard for this run only")
        << QStringList{kBlocked} << kGame << "win32" << QStringList{game} << QStringList{kNoSubkey} << "";
    QTest::newRow("subkey cannot be made, no game")
        << QStringList{kBlocked} << "" << "win32" << QStringList() << QStringList{kNoSubkey} << "";
}

void TestInstallationStore::load()
{
    QFETCH(QStringList, values);
    QFETCH(QString, system);
    QFETCH(QString, arch);
    QFETCH(QStringList, listed);
    QFETCH(QStringList, after);
    QFETCH(QString, error);
    writeUser(values);
    writeSystem(system, arch);
    const QByteArray systemBefore = [&] {
        QFile f(systemHive());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }();

    TRegistry settings;
    const InstallationStore store(settings, kSettings);
    QList<Installation> result;
    QCOMPARE(errorOf([&] { result = store.load(); }), error);
    QCOMPARE(asLines(result), listed);
    QCOMPARE(stored(), after);
    // The machine's hive is only ever read.
    QFile f(systemHive());
    QCOMPARE(f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray(), systemBefore);
}

void TestInstallationStore::storeInstallation_data()
{
    QTest::addColumn<QStringList>("values");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QStringList>("after");
    QTest::addColumn<QString>("error");

    QTest::newRow("a new name goes at the end")
        << QStringList{R"("Gold"="/gold")"} << "Neu" << "/neu" << QStringList{"Gold=/gold", "Neu=/neu"} << "";
    QTest::newRow("a stored folder is never overwritten")
        << QStringList{R"("Gold"="/gold")"} << "Gold" << "/other" << QStringList{"Gold=/gold"} << "";
    QTest::newRow("letter case ignored, the stored spelling kept")
        << QStringList{R"("Gold"="/gold")"} << "GOLD" << "/other" << QStringList{"Gold=/gold"} << "";
    QTest::newRow("an empty stored folder is filled")
        << QStringList{R"("Leer"="")"} << "Leer" << "/voll" << QStringList{"Leer=/voll"} << "";
    QTest::newRow("the subkey is made")
        << QStringList{kNoSubkey} << "Neu" << "/neu" << QStringList{"Neu=/neu"} << "";
    QTest::newRow("no file yet") << QStringList{kNoFile} << "Neu" << "/neu" << QStringList{"Neu=/neu"} << "";
    QTest::newRow("the empty name is the default value")
        << QStringList() << "" << "/default" << QStringList{"=/default"} << "";
    QTest::newRow("a value of another type")
        << QStringList{R"("Gold"=dword:00000001)"} << "gold" << "/gold" << QStringList{"Gold=<other type>"}
        << "Invalid data type for 'gold'";
    QTest::newRow("subkey cannot be made: nothing stored, nothing raised")
        << QStringList{kBlocked} << "Neu" << "/neu" << QStringList{kNoSubkey} << "";
}

void TestInstallationStore::storeInstallation()
{
    QFETCH(QStringList, values);
    QFETCH(QString, name);
    QFETCH(QString, folder);
    QFETCH(QStringList, after);
    QFETCH(QString, error);
    writeUser(values);

    TRegistry settings;
    const InstallationStore store(settings, kSettings);
    QCOMPARE(errorOf([&] { store.StoreInstallation(name, folder); }), error);
    QCOMPARE(stored(), after);
    QVERIFY(!settings.hasCurrentKey()); // the window's object is not used
}

void TestInstallationStore::removeInstallation_data()
{
    QTest::addColumn<QStringList>("values");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("removed");
    QTest::addColumn<QStringList>("after");

    const QStringList two{R"("Gold"="/gold")", R"("Koenig"="/koenig")"};
    QTest::newRow("by its name") << two << "Gold" << true << QStringList{"Koenig=/koenig"};
    QTest::newRow("letter case ignored") << two << "KOENIG" << true << QStringList{"Gold=/gold"};
    QTest::newRow("no such value") << two << "Silber" << false << QStringList{"Gold=/gold", "Koenig=/koenig"};
    QTest::newRow("the empty name")
        << QStringList{R"(@="/default")", R"("Gold"="/gold")"} << "" << true << QStringList{"Gold=/gold"};
    QTest::newRow("no subkey: none is made") << QStringList{kNoSubkey} << "Gold" << false << QStringList{kNoSubkey};
    QTest::newRow("no file") << QStringList{kNoFile} << "Gold" << false << QStringList{kNoSubkey};
}

void TestInstallationStore::removeInstallation()
{
    QFETCH(QStringList, values);
    QFETCH(QString, name);
    QFETCH(bool, removed);
    QFETCH(QStringList, after);
    writeUser(values);

    TRegistry settings;
    const InstallationStore store(settings, kSettings);
    QCOMPARE(store.RemoveInstallation(name), removed);
    QCOMPARE(stored(), after);
    if (values == QStringList{kNoFile})
        QVERIFY(!QFileInfo::exists(userHive()));
}

void TestInstallationStore::checkName_data()
{
    using Check = InstallationStore::NameCheck;
    QTest::addColumn<QStringList>("values");
    QTest::addColumn<QStringList>("listed");
    QTest::addColumn<QString>("name");
    QTest::addColumn<Check>("check");

    const QStringList gold{R"("Gold"="/gold")"};
    QTest::newRow("the empty name") << gold << QStringList{"Gold"} << "" << Check::Empty;
    QTest::newRow("the empty name, nothing stored") << QStringList{kNoSubkey} << QStringList() << "" << Check::Empty;
    QTest::newRow("listed") << QStringList() << QStringList{"Standard", "Gold"} << "Gold" << Check::Taken;
    QTest::newRow("listed, other case") << QStringList() << QStringList{"Gold"} << "gOLD" << Check::Taken;
    QTest::newRow("listed, umlaut in other case")
        << QStringList() << QStringList{QStringLiteral("Ärger")} << QStringLiteral("äRGER") << Check::Taken;
    QTest::newRow("stored, not listed") << gold << QStringList() << "Gold" << Check::Taken;
    QTest::newRow("stored, other case") << gold << QStringList() << "GOLD" << Check::Taken;
    QTest::newRow("stored empty name, not listed")
        << QStringList{R"(@="/default")"} << QStringList() << "Neu" << Check::Free;
    QTest::newRow("a blank makes another name") << gold << QStringList{"Gold"} << "Gold " << Check::Free;
    QTest::newRow("free") << gold << QStringList{"Standard"} << "Silber" << Check::Free;
    QTest::newRow("no subkey: none is made") << QStringList{kNoSubkey} << QStringList() << "Neu" << Check::Free;
    QTest::newRow("no file") << QStringList{kNoFile} << QStringList() << "Neu" << Check::Free;
}

void TestInstallationStore::checkName()
{
    using Check = InstallationStore::NameCheck;
    QFETCH(QStringList, values);
    QFETCH(QStringList, listed);
    QFETCH(QString, name);
    QFETCH(Check, check);
    writeUser(values);
    const QStringList before = stored();

    TRegistry settings;
    const InstallationStore store(settings, kSettings);
    QCOMPARE(store.checkName(name, listed), check);
    QCOMPARE(stored(), before); // only read
    if (values == QStringList{kNoFile})
        QVERIFY(!QFileInfo::exists(userHive()));
}

void TestInstallationStore::lastInstallation()
{
    writeUser({R"("Gold"="/gold")"});
    TRegistry settings;
    QVERIFY(settings.openKey(kSettings, true));
    const InstallationStore store(settings, kSettings);
    QCOMPARE(store.lastInstallation(), QStringLiteral("Gold"));

    store.setLastInstallation(QStringLiteral("Koenig"));
    TRegistry other;
    QVERIFY(other.openKey(kSettings, false));
    QCOMPARE(other.readString(QStringLiteral("LastInstallation")), QStringLiteral("Koenig"));
    store.setLastInstallation(QString());
    QCOMPARE(other.readString(QStringLiteral("LastInstallation")), QString());
    QStringList names;
    other.getValueNames(names);
    QVERIFY(names.contains(QStringLiteral("LastInstallation"))); // written as the empty text

    // Another program changed it meanwhile: each read sees the file as it is.
    other.writeString(QStringLiteral("LastInstallation"), QStringLiteral("Silber"));
    QCOMPARE(store.lastInstallation(), QStringLiteral("Silber"));
    other.writeInteger(QStringLiteral("LastInstallation"), 3);
    QCOMPARE(errorOf([&] { store.lastInstallation(); }), QStringLiteral("Invalid data type for 'LastInstallation'"));
}

void TestInstallationStore::lastInstallationWhileSettingsClosed()
{
    writeUser({R"("Gold"="/gold")"});
    TRegistry settings; // no current key, as after closing the settings key
    const InstallationStore store(settings, kSettings);
    QCOMPARE(store.lastInstallation(), QString());
    QCOMPARE(errorOf([&] { store.setLastInstallation(QStringLiteral("Gold")); }),
             QStringLiteral("Failed to set data for 'LastInstallation'"));
    TRegistry other;
    QVERIFY(other.openKey(kSettings, false));
    QCOMPARE(other.readString(QStringLiteral("LastInstallation")), QStringLiteral("Gold")); // as it was
}

void TestInstallationStore::chosenIndex_data()
{
    QTest::addColumn<QStringList>("listed");
    QTest::addColumn<QString>("last");
    QTest::addColumn<int>("index");

    const QStringList list{"Gold", "Standard", "Koenig", "standard"};
    QTest::newRow("nothing stored: the first") << list << "" << 0;
    QTest::newRow("nothing stored, nothing listed") << QStringList() << "" << -1;
    QTest::newRow("by its name") << list << "Koenig" << 2;
    QTest::newRow("letter case ignored: the first match") << list << "STANDARD" << 1;
    QTest::newRow("umlaut in other case") << QStringList{"a", QStringLiteral("Ärger")} << QStringLiteral("äRGER") << 1;
    QTest::newRow("no entry: none, not the first") << list << "Silber" << -1;
    QTest::newRow("a blank makes another name") << list << "Gold " << -1;
    QTest::newRow("stored, nothing listed") << QStringList() << "Gold" << -1;
    QTest::newRow("nothing stored: the first, the empty name too") << QStringList{"", "Gold"} << "" << 0;
}

void TestInstallationStore::chosenIndex()
{
    QFETCH(QStringList, listed);
    QFETCH(QString, last);
    QFETCH(int, index);
    QCOMPARE(InstallationStore::chosenIndex(listed, last), index);
}

QTEST_MAIN(TestInstallationStore)
#include "tst_installationstore.moc"

// The installations: the restore at start-up (registry -> table, list and
// edPath), start-up ending on a value of the wrong type, and adding and
// removing entries through the real folder picker, name query and
// confirmation, each answered from a timer inside its own nested loop.

#include "uitest.h"

#include "support/gamestandin.h"

#include "base/error.h"
#include "ui/actionlist.h"
#include "ui/dialogs.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QInputDialog>
#include <QLabel>
#include <QTreeView>
#include <QLineEdit>
#include <QPushButton>

using namespace keelstart;
using namespace keelstart::test;

namespace {

// Works in both directions: as input it tells userHive() to leave the section out, as output
// storedInstallations() returns it when the key does not exist. An existing subkey without values
// is the empty list instead, and several rows depend on that difference.
const QString NO_SUBKEY = QStringLiteral("<no subkey>");
// Tells a missing LastInstallation from one stored as empty text, which reads as "". A row that
// expects "" therefore fails if the value was not written at all.
const QString NOT_STORED = QStringLiteral("<not stored>");
const QString INSTRUCTION = QStringLiteral("Bitte eine weitere Anno 1503 Installation auswählen:");
const QString PROMPT = QStringLiteral("Bitte eine Bezeichnung eingeben:");
const QString QUESTION = QStringLiteral("Löschen dieses Eintrags - sicher?");

// The settings key (a lookup could only reach a closed port on loopback),
// `last` as its LastInstallation line (none when empty) and the installation
// subkey with `values` as its lines (no subkey for NO_SUBKEY).
QString userHive(const QString &last, const QStringList &values)
{
    // Four backslashes in the source become two in the file, and those two stand for one in the
    // key name. The raw literals further down need only the two.
    QString s = QStringLiteral("[Software\\\\Wendmoor\\\\Keelstart] 1700000000\n"
                               "\"IpServerUrl\"=\"http://127.0.0.1:9/x\"\n");
    // The caller passes the complete line with its quotes, so a row can also pick the type, as in
    // "LastInstallation"=dword:00000000. Any backslashes must already be doubled.
    if (!last.isEmpty())
        s += last + '\n';
    // Only the one-element list with the marker suppresses the section. An empty list still writes
    // the header with nothing below it, which gives a subkey that exists but holds no values.
    if (values != QStringList{NO_SUBKEY}) {
        s += QStringLiteral("\n[Software\\\\Wendmoor\\\\Keelstart\\\\Installations] 1700000000\n");
        for (const QString &line : values)
            s += line + '\n';
    }
    return s;
}

// The installation subkey as "name=folder" in enumeration order.
QStringList storedInstallations()
{
    // The key is opened afresh on each call, so the result shows what the registry holds at that
    // moment and not what the window keeps in its table.
    const auto reg = settings(QStringLiteral("\\Installations"));
    if (!reg->hasCurrentKey())
        return {NO_SUBKEY};
    QStringList names;
    reg->getValueNames(names);
    QStringList out;
    for (const QString &name : std::as_const(names)) {
        // Reading a dword as text throws. Catching that for each value keeps the rest of the
        // listing, so a row can expect "Silver=<other type>" next to a normal "Gold=/games/gold".
        try {
            out << name + '=' + reg->readString(name);
        } catch (const Error &) {
            out << name + QStringLiteral("=<other type>");
        }
    }
    return out;
}

QString lastStored()
{
    const auto reg = settings();
    QStringList names;
    reg->getValueNames(names);
    // The presence test has to come before the read, so that a missing value can be told from an
    // empty one. It ignores letter case, as registry value names do.
    if (!names.contains(QStringLiteral("LastInstallation"), Qt::CaseInsensitive))
        return NOT_STORED;
    return reg->readString(QStringLiteral("LastInstallation"));
}

// The file's bytes; none when it cannot be read.
QByteArray fileBytes(const QString &path)
{
    QFile f(path);
    // A file that does not exist gives an empty array, so comparing the bytes before and after
    // also works for rows without a system.reg: both sides are empty, and a file created in
    // between would show up unless it were empty too.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Gives the entries in the order the box shows them. The tests compare this apart from
// installations.names(), which is sorted by bytes.
QStringList listEntries(const QComboBox *cb)
{
    QStringList out;
    for (int i = 0; i < cb->count(); ++i)
        out << cb->itemText(i);
    return out;
}

QStringList withFolder(QStringList list, const QString &folder)
{
    // The folder lies below the sandbox and is known only at run time, so rows write $NEW for it.
    // The replacement works inside a string too: "Gold =$NEW" becomes "Gold =" followed by the
    // folder. The list is a copy, so the fetched row stays as it was.
    list.replaceInStrings(QStringLiteral("$NEW"), folder);
    return list;
}

// ---------------------------------------------------------------------------
// Answering the modal boxes. An answerer records what it saw in the log and
// always closes its box, so that a wrong box fails the comparison afterwards
// instead of leaving a nested loop running.

using Log = std::shared_ptr<QStringList>;

// The words end up in the log strings that the tests compare. A box without an icon falls to the
// default and gives "none", which edit() expects for plain messages ("box:none:Keelstart:...").
QString iconName(QMessageBox::Icon icon)
{
    switch (icon) {
    case QMessageBox::Question: return QStringLiteral("question");
    case QMessageBox::Critical: return QStringLiteral("critical");
    case QMessageBox::Warning: return QStringLiteral("warning");
    case QMessageBox::Information: return QStringLiteral("information");
    default: return QStringLiteral("none");
    }
}

// A dialog other than the one an answerer waits for: recorded and closed.
void logUnexpected(const Log &log, QWidget *w)
{
    *log << QStringLiteral("unexpected:") + w->metaObject()->className();
    w->close();
}

// Any further box: recorded and closed. None is expected unless a step says so.
void catchRest(Log log)
{
    // Answers one box and then arms itself again, so that a chain of boxes is recorded in full.
    // The log is captured as a shared pointer by value, which keeps the list alive for an answerer
    // that is still waiting when the step's own scope ends.
    whenModal([log](QWidget *w) {
        if (auto *box = qobject_cast<QMessageBox *>(w)) {
            *log << QStringLiteral("box:%1:%2:%3").arg(iconName(box->icon()), box->windowTitle(), box->text());
            // Not every box has an OK button, and button() returns null for one that is missing.
            // Closing the box then still ends its loop.
            if (QAbstractButton *ok = box->button(QMessageBox::Ok))
                ok->click();
            else
                box->close();
        } else {
            logUnexpected(log, w);
        }
        // Without arming again, a second surprise box would find no answerer and its nested loop
        // would go on running.
        catchRest(log);
    });
}

// The name query: `name` typed key by key or set at once, then OK; or Cancel.
void answerName(Log log, const QString &name, bool typeKeys, bool cancel)
{
    // Only arms the answer and returns at once; the lambda runs later, when the box is open. It
    // therefore captures by copy, as the parameters are gone by then.
    whenModal([=](QWidget *w) {
        auto *dialog = qobject_cast<QInputDialog *>(w);
        // The line edit and the button box are looked up as children of the input dialog. The
        // lookups are chained on the cast, so a dialog of another class and one without these
        // parts both end in the same check below.
        auto *edit = dialog ? dialog->findChild<QLineEdit *>() : nullptr;
        auto *buttons = dialog ? dialog->findChild<QDialogButtonBox *>() : nullptr;
        if (!edit || !buttons) {
            logUnexpected(log, w);
            return;
        }
        *log << QStringLiteral("query:%1|%2|%3|%4|%5|%6")
                    .arg(dialog->windowTitle(), dialog->labelText(), edit->text(),
                         QString::number(edit->maxLength()), buttons->button(QDialogButtonBox::Ok)->text(),
                         buttons->button(QDialogButtonBox::Cancel)->text());
        // Armed before the dialog is answered, because the answer itself can bring up the next
        // box, such as the message that a name is already taken.
        catchRest(log);
        if (cancel) {
            buttons->button(QDialogButtonBox::Cancel)->click();
            return;
        }
        // Typed keys pass through the line edit's own input handling, where the length limit stops
        // the 256th character, and Enter has to find the default button. The other branch puts the
        // text in at once and clicks OK.
        if (typeKeys) {
            QTest::keyClicks(edit, name);
            QTest::keyClick(edit, Qt::Key_Return); // OK is the default button
        } else {
            edit->setText(name);
            buttons->button(QDialogButtonBox::Ok)->click();
        }
    });
}

// The folder picker: goes to `folder` and accepts it; an empty folder cancels.
void answerPicker(Log log, const QString &folder, std::function<void()> next)
{
    // `next` is copied into the lambda along with the log and the folder. It arms the answer for
    // whatever follows the picker, usually answerName().
    whenModal([=](QWidget *w) {
        auto *dialog = qobject_cast<QFileDialog *>(w);
        auto *buttons = dialog ? dialog->findChild<QDialogButtonBox *>() : nullptr;
        // A failed cast leaves `buttons` null as well, so this one test covers a wrong dialog and
        // a file dialog without Qt's own button box.
        if (!buttons) {
            logUnexpected(log, w);
            return;
        }
        *log << QStringLiteral("picker:%1|%2").arg(dialog->windowTitle(),
                                                  dialog->fileMode() == QFileDialog::Directory
                                                      ? QStringLiteral("folders")
                                                      : QStringLiteral("files"));
        // Cancelling returns before next() is reached. That matters because the "add-cancel" step
        // passes an empty std::function, and calling one throws std::bad_function_call.
        if (folder.isEmpty()) {
            catchRest(log);
            buttons->button(QDialogButtonBox::Cancel)->click();
            return;
        }
        // The name query opens as soon as the picker has been accepted, so its answerer has to be
        // armed before the accept() below.
        next();
        // With nothing selected in it, a file dialog that picks folders returns the directory it
        // is showing, so changing to the folder is enough to choose it.
        dialog->setDirectory(folder);
        // accept() is protected in QFileDialog but public in QDialog. The call through the base
        // class compiles, and being virtual it still runs the file dialog's version.
        static_cast<QDialog *>(dialog)->accept(); // the file dialog's own accept
    });
}

// The confirmation: "ok", "cancel", "escape" or "close" (the close box).
void answerConfirm(Log log, const QString &answer)
{
    // The button set is compared as a whole, so an added or missing button is logged as "other
    // buttons" and the comparison in edit() fails.
    whenModal([=](QWidget *w) {
        auto *box = qobject_cast<QMessageBox *>(w);
        if (!box) {
            logUnexpected(log, w);
            return;
        }
        *log << QStringLiteral("confirm:%1|%2|%3|%4")
                    .arg(box->windowTitle(), box->text(), iconName(box->icon()),
                         box->standardButtons() == (QMessageBox::Ok | QMessageBox::Cancel)
                             ? QStringLiteral("ok+cancel")
                             : QStringLiteral("other buttons"));
        // Stays armed after the answer, so an error box raised by the removal itself would be
        // recorded and closed.
        catchRest(log);
        // The three ways of declining go through different paths in Qt: a button click, a key
        // press and a close event. Any answer not named here falls to the last branch and closes
        // the box.
        if (answer == QLatin1String("ok"))
            box->button(QMessageBox::Ok)->click();
        else if (answer == QLatin1String("cancel"))
            box->button(QMessageBox::Cancel)->click();
        else if (answer == QLatin1String("escape"))
            QTest::keyClick(box, Qt::Key_Escape);
        else
            box->close();
    });
}

// The literal is raw, so the doubled backslashes reach the file unchanged and the value reads back
// as C:\Games\ANNO 1503, which is `gamePath` in startup_data().
const QString GAME_WIN32 = QStringLiteral(R"([Software\\Max-Design\\ANNO1503] 1700000000
"GAMEPATH"="C:\\Games\\ANNO 1503"
)");

// A 64-bit prefix: the 32-bit view under Wow6432Node comes first.
const QString GAME_WIN64 = QStringLiteral(R"([Software\\Max-Design\\ANNO1503] 1700000000
"GAMEPATH"="C:\\Native\\ANNO 1503"

[Software\\Wow6432Node\\Max-Design\\ANNO1503] 1700000000
"GAMEPATH"="C:\\Program Files (x86)\\ANNO 1503"
)");

// The game's key exists but lacks the one value that matters. Start-up then still makes a
// "Standard" entry, with an empty folder, whereas without the key it makes none.
const QString GAME_WITHOUT_PATH = QStringLiteral(R"([Software\\Max-Design\\ANNO1503] 1700000000
"VERSION"="1.04"
)");

// Has a GAMEPATH value, but under another key. A row using it expects no entry at all, so the key
// has to match and not just the value name.
const QString OTHER_KEYS = QStringLiteral(R"([Software\\Other\\Game] 1700000000
"GAMEPATH"="C:\\Other"
)");

} // namespace

// Qt Test calls each private slot by itself, once per row where a slot of the same name with _data
// exists. The class has no fields: every row builds its own sandbox and windows as locals, so no
// row depends on an earlier one.
class TestInstallations : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test recognises this name and calls it after every test function and every data row, not
    // just once at the end.
    void cleanup();
    void startup_data();
    void startup();
    void invalidType_data();
    void invalidType();
    void edit_data();
    void edit();
    void picker_data();
    void picker();
    void boxTextsUnderQtsTranslation();
    void addedFolderWithoutGame_data();
    void addedFolderWithoutGame();
};

// Also runs after a row that failed. QCOMPARE and QVERIFY return from the test function at once,
// so anything a failing row left pending has to be dealt with here, before the next row starts.
void TestInstallations::cleanup()
{
    verifyTestEnded();
}

// ---------------------------------------------------------------------------
// Start-up

void TestInstallations::startup_data()
{
    QTest::addColumn<QStringList>("values");  // the installation subkey's lines
    QTest::addColumn<QString>("last");        // the LastInstallation line
    QTest::addColumn<QString>("system");      // system.reg's keys; none: no file
    QTest::addColumn<QString>("arch");
    QTest::addColumn<QStringList>("list");
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QStringList>("table");   // in table (byte) order
    // Written as name=folder in the order of the registry, which can differ from `table`: Silver
    // before Gold in the file gives {"Gold", "Silver"} there and Silver first here.
    QTest::addColumn<QStringList>("stored");
    QTest::addColumn<QString>("storedLast");
    // A second start on what the first one left (system.reg replaced first
    // unless `system2` is empty).
    QTest::addColumn<QString>("system2");
    QTest::addColumn<QStringList>("list2");
    QTest::addColumn<int>("index2");
    QTest::addColumn<QString>("path2");

    // Not an empty list: this means that the subkey is missing, while QStringList{} means that it
    // is there without values.
    const QStringList none{NO_SUBKEY};
    const QString gamePath = QStringLiteral("C:\\Games\\ANNO 1503");
    const QStringList gold{R"("Gold"="/games/gold")"};
    // The same two entries in both orders. Together they show that the list follows the file while
    // the table is sorted. The backslashes are doubled here because these are lines of the
    // registry file, but not in silverPath, which is the text as read.
    const QStringList goldSilver{R"("Gold"="/games/gold")", R"("Silver"="C:\\Games\\ANNO 1503 Silber")"};
    const QStringList silverGold{R"("Silver"="C:\\Games\\ANNO 1503 Silber")", R"("Gold"="/games/gold")"};
    const QString silverPath = QStringLiteral("C:\\Games\\ANNO 1503 Silber");

    // Trace: no subkey, so the game key is read and its folder stored as "Standard", which becomes
    // entry 0 and LastInstallation. The second start finds the stored entry and must end in the
    // same state.
    QTest::newRow("first run, game in a 32-bit prefix")
        << none << "" << GAME_WIN32 << "win32"
        << QStringList{"Standard"} << 0 << gamePath << QStringList{"Standard"}
        << QStringList{"Standard=" + gamePath} << "Standard"
        << "" << QStringList{"Standard"} << 0 << gamePath;
    // Both views hold a folder, and they differ. The expected one is from Wow6432Node, so
    // C:\Native\ANNO 1503 must not appear anywhere.
    QTest::newRow("first run, game in a 64-bit prefix")
        << none << "" << GAME_WIN64 << "win64"
        << QStringList{"Standard"} << 0 << "C:\\Program Files (x86)\\ANNO 1503" << QStringList{"Standard"}
        << QStringList{"Standard=C:\\Program Files (x86)\\ANNO 1503"} << "Standard"
        << "" << QStringList{"Standard"} << 0 << "C:\\Program Files (x86)\\ANNO 1503";
    // The counterpart to the row above: with nothing under Wow6432Node, the plain key is used even
    // in a 64-bit prefix.
    QTest::newRow("64-bit prefix, game key only outside Wow6432Node")
        << none << "" << GAME_WIN32 << "win64"
        << QStringList{"Standard"} << 0 << gamePath << QStringList{"Standard"}
        << QStringList{"Standard=" + gamePath} << "Standard"
        << "" << QStringList{"Standard"} << 0 << gamePath;
    // Expects an empty list of stored entries and not NO_SUBKEY, so start-up creates the subkey
    // even when it has nothing to put in it. LastInstallation is likewise expected as stored empty
    // text.
    QTest::newRow("first run, no system.reg")
        << none << "" << "" << "win32"
        << QStringList{} << -1 << "" << QStringList{} << QStringList{} << ""
        << "" << QStringList{} << -1 << "";
    QTest::newRow("first run, no game key")
        << none << "" << OTHER_KEYS << "win32"
        << QStringList{} << -1 << "" << QStringList{} << QStringList{} << ""
        << "" << QStringList{} << -1 << "";
    // Once stored, even an empty "Standard" keeps the game key from being read.
    QTest::newRow("game key without GAMEPATH")
        << none << "" << GAME_WITHOUT_PATH << "win32"
        << QStringList{"Standard"} << 0 << "" << QStringList{"Standard"} << QStringList{"Standard="} << "Standard"
        << GAME_WIN32 << QStringList{"Standard"} << 0 << "";
    // A subkey that exists without values counts like a first run. After the last entry has been
    // removed, the next start therefore takes the game's folder again.
    QTest::newRow("subkey emptied: Standard taken again")
        << QStringList{} << R"("LastInstallation"="")" << GAME_WIN32 << "win32"
        << QStringList{"Standard"} << 0 << gamePath << QStringList{"Standard"}
        << QStringList{"Standard=" + gamePath} << "Standard"
        << "" << QStringList{"Standard"} << 0 << gamePath;
    QTest::newRow("entries stored: game key not read")
        << gold << "" << GAME_WIN32 << "win32"
        << QStringList{"Gold"} << 0 << "/games/gold" << QStringList{"Gold"}
        << QStringList{"Gold=/games/gold"} << "Gold"
        << "" << QStringList{"Gold"} << 0 << "/games/gold";
    // "GOLD" finds the entry "Gold" at index 1, and the value is written back in the entry's own
    // spelling, hence "Gold" as the stored last name.
    QTest::newRow("LastInstallation in other letter case")
        << silverGold << R"("LastInstallation"="GOLD")" << GAME_WIN32 << "win32"
        << QStringList{"Silver", "Gold"} << 1 << "/games/gold" << QStringList{"Gold", "Silver"}
        << QStringList{"Silver=" + silverPath, "Gold=/games/gold"} << "Gold"
        << "" << QStringList{"Silver", "Gold"} << 1 << "/games/gold";
    QTest::newRow("LastInstallation STANDARD")
        << QStringList{R"("Gold"="/games/gold")", R"("Standard"="C:\\Games\\ANNO 1503")"}
        << R"("LastInstallation"="STANDARD")" << "" << "win32"
        << QStringList{"Gold", "Standard"} << 1 << gamePath << QStringList{"Gold", "Standard"}
        << QStringList{"Gold=/games/gold", "Standard=" + gamePath} << "Standard"
        << "" << QStringList{"Gold", "Standard"} << 1 << gamePath;
    // No entry chosen: the list is emptied for this run, the table keeps its
    // entries; the next start chooses the first entry.
    QTest::newRow("LastInstallation names no entry")
        << goldSilver << R"("LastInstallation"="Bronze")" << GAME_WIN32 << "win32"
        << QStringList{} << -1 << "" << QStringList{"Gold", "Silver"}
        << QStringList{"Gold=/games/gold", "Silver=" + silverPath} << ""
        << "" << QStringList{"Gold", "Silver"} << 0 << "/games/gold";
    QTest::newRow("LastInstallation missing: first in enumeration order")
        << silverGold << "" << "" << "win32"
        << QStringList{"Silver", "Gold"} << 0 << silverPath << QStringList{"Gold", "Silver"}
        << QStringList{"Silver=" + silverPath, "Gold=/games/gold"} << "Silver"
        << "" << QStringList{"Silver", "Gold"} << 0 << silverPath;
    QTest::newRow("LastInstallation empty: first in enumeration order")
        << silverGold << R"("LastInstallation"="")" << "" << "win32"
        << QStringList{"Silver", "Gold"} << 0 << silverPath << QStringList{"Gold", "Silver"}
        << QStringList{"Silver=" + silverPath, "Gold=/games/gold"} << "Silver"
        << "" << QStringList{"Silver", "Gold"} << 0 << silverPath;
    // The line starting with @ is the key's default value, whose name is empty. It is a full
    // entry: index 0 is chosen and LastInstallation becomes "". On the next start that empty text
    // leads to the first entry, which here is the same one.
    QTest::newRow("default value first: an empty line, chosen")
        << QStringList{R"(@="/games/default")", R"("Gold"="/games/gold")"} << "" << "" << "win32"
        << QStringList{"", "Gold"} << 0 << "/games/default" << QStringList{"", "Gold"}
        << QStringList{"=/games/default", "Gold=/games/gold"} << ""
        << "" << QStringList{"", "Gold"} << 0 << "/games/default";
    // With the default value in second place the first entry is Gold, so an empty LastInstallation
    // does not mean the entry with the empty name. In the table the empty name still sorts first.
    QTest::newRow("default value second")
        << QStringList{R"("Gold"="/games/gold")", R"(@="/games/default")"} << "" << "" << "win32"
        << QStringList{"Gold", ""} << 0 << "/games/gold" << QStringList{"", "Gold"}
        << QStringList{"Gold=/games/gold", "=/games/default"} << "Gold"
        << "" << QStringList{"Gold", ""} << 0 << "/games/gold";
    QTest::newRow("Windows folder as stored")
        << QStringList{R"("Gold"="C:\\Games\\ANNO 1503")"} << R"("LastInstallation"="Gold")" << "" << "win32"
        << QStringList{"Gold"} << 0 << gamePath << QStringList{"Gold"} << QStringList{"Gold=" + gamePath} << "Gold"
        << "" << QStringList{"Gold"} << 0 << gamePath;
    QTest::newRow("expandable text unexpanded")
        << QStringList{R"("Gold"=str(2):"%ProgramFiles%\\ANNO 1503")"} << "" << "" << "win32"
        << QStringList{"Gold"} << 0 << "%ProgramFiles%\\ANNO 1503" << QStringList{"Gold"}
        << QStringList{"Gold=%ProgramFiles%\\ANNO 1503"} << "Gold"
        << "" << QStringList{"Gold"} << 0 << "%ProgramFiles%\\ANNO 1503";
    // A binary value with no bytes reads as empty text instead of raising an error.
    // invalidType_data() has the opposite case, two bytes of data, which ends start-up.
    QTest::newRow("binary value without data: empty folder")
        << QStringList{R"("Odd"=hex:)", R"("Gold"="/games/gold")"} << "" << "" << "win32"
        << QStringList{"Odd", "Gold"} << 0 << "" << QStringList{"Gold", "Odd"}
        << QStringList{"Odd=", "Gold=/games/gold"} << "Odd"
        << "" << QStringList{"Odd", "Gold"} << 0 << "";
}

void TestInstallations::startup()
{
    QFETCH(QStringList, values);
    QFETCH(QString, last);
    QFETCH(QString, system);
    QFETCH(QString, arch);
    QFETCH(QStringList, list);
    QFETCH(int, index);
    QFETCH(QString, path);
    QFETCH(QStringList, table);
    QFETCH(QStringList, stored);
    QFETCH(QString, storedLast);
    QFETCH(QString, system2);
    QFETCH(QStringList, list2);
    QFETCH(int, index2);
    QFETCH(QString, path2);

    // The sandbox and its registry files have to exist before the window is made, since start-up
    // reads them while the form is being constructed.
    Sandbox sandbox;
    sandbox.writeUserReg(userHive(last, values));
    if (!system.isEmpty())
        sandbox.writeSystemReg(system, arch.toLatin1().constData());
    // Taken before the first start, so the comparison after the block can show that start-up left
    // the file's bytes alone.
    const QByteArray systemBefore = fileBytes(sandbox.systemReg());

    {
        // Lives in its own block so that the first window is gone before the second start, which
        // must get its state from the registry alone.
        Forms forms;
        TMainForm &f = *forms.main;
        QCOMPARE(listEntries(f.cbInstallation), list);
        QCOMPARE(f.cbInstallation->currentIndex(), index);
        // Index -1 means that nothing is chosen. The condition keeps list.at() from being called
        // with it, which would be out of range.
        QCOMPARE(f.cbInstallation->currentText(), index >= 0 ? list.at(index) : QString());
        QCOMPARE(f.edPath->text(), path);
        QCOMPARE(f.installations.names(), table);
        // names() and contains() are separate ways into the table, so each listed name is looked
        // up as well, the empty one included.
        for (const QString &name : table)
            QVERIFY(f.installations.contains(name));
        QCOMPARE(storedInstallations(), stored);
        QCOMPARE(lastStored(), storedLast);

        // Start and the remove button follow the choice at the first idle time.
        f.show();
        QVERIFY(QTest::qWaitForWindowExposed(&f));
        runLoop(50);
        QCOMPARE(f.acStart->enabled(), index >= 0);
        QCOMPARE(f.btDelete->isEnabled(), index >= 0); // any entry, the empty name too
    }
    QCOMPARE(fileBytes(sandbox.systemReg()), systemBefore); // only read

    if (!system2.isEmpty())
        sandbox.writeSystemReg(system2, arch.toLatin1().constData());
    Forms again;
    QCOMPARE(listEntries(again.main->cbInstallation), list2);
    QCOMPARE(again.main->cbInstallation->currentIndex(), index2);
    QCOMPARE(again.main->edPath->text(), path2);
    // After a start the chosen entry is always the stored one, so the expected value follows from
    // the list and needs no column of its own.
    QCOMPARE(lastStored(), index2 >= 0 ? list2.at(index2) : QString());
}

// ---------------------------------------------------------------------------
// A value of another type than text ends start-up.

void TestInstallations::invalidType_data()
{
    QTest::addColumn<QStringList>("values");
    QTest::addColumn<QString>("last");
    QTest::addColumn<QString>("system");
    QTest::addColumn<QString>("arch");
    QTest::addColumn<QString>("error"); // empty: start-up succeeds

    const QString dwordGamePath = QStringLiteral("[Software\\\\Max-Design\\\\ANNO1503] 1700000000\n"
                                                 "\"GAMEPATH\"=dword:00000001\n");
    const QString dwordGamePath64 = QStringLiteral("[Software\\\\Wow6432Node\\\\Max-Design\\\\ANNO1503] 1700000000\n"
                                                   "\"GAMEPATH\"=dword:00000001\n");

    // The first entry is fine and only the second has the wrong type. One such value is enough to
    // end start-up, and the message names that value.
    QTest::newRow("installation as dword")
        << QStringList{R"("Gold"="/games/gold")", R"("Silver"=dword:00000001)"} << "" << "" << "win32"
        << "Invalid data type for 'Silver'";
    QTest::newRow("installation as binary")
        << QStringList{R"("Bin"=hex:2f,67)"} << "" << "" << "win32" << "Invalid data type for 'Bin'";
    QTest::newRow("default value as dword")
        << QStringList{R"(@=dword:00000001)"} << "" << "" << "win32" << "Invalid data type for ''";
    QTest::newRow("GAMEPATH as dword")
        << QStringList{NO_SUBKEY} << "" << dwordGamePath << "win32" << "Invalid data type for 'GAMEPATH'";
    QTest::newRow("GAMEPATH as dword under Wow6432Node")
        << QStringList{NO_SUBKEY} << "" << dwordGamePath64 << "win64" << "Invalid data type for 'GAMEPATH'";
    // The same game key as two rows above, but an installation is stored, so the key is never read
    // and its wrong type does no harm.
    QTest::newRow("GAMEPATH as dword, not read")
        << QStringList{R"("Gold"="/games/gold")"} << "" << dwordGamePath << "win32" << "";
    QTest::newRow("LastInstallation as dword")
        << QStringList{R"("Gold"="/games/gold")"} << R"("LastInstallation"=dword:00000000)" << "" << "win32"
        << "Invalid data type for 'LastInstallation'";
    // A binary value without bytes counts as empty text, so the first entry is chosen as if
    // LastInstallation had been stored empty.
    QTest::newRow("LastInstallation binary without data")
        << QStringList{R"("Gold"="/games/gold")"} << R"("LastInstallation"=hex:)" << "" << "win32" << "";
}

void TestInstallations::invalidType()
{
    QFETCH(QStringList, values);
    QFETCH(QString, last);
    QFETCH(QString, system);
    QFETCH(QString, arch);
    QFETCH(QString, error);

    Sandbox sandbox;
    sandbox.writeUserReg(userHive(last, values));
    if (!system.isEmpty())
        sandbox.writeSystemReg(system, arch.toLatin1().constData());
    // Read before the form is made, to be compared with what is left after start-up has failed.
    const QStringList storedBefore = storedInstallations();
    // The form is built directly here, inside the try block, so that an exception from its
    // constructor can be caught. The application set-up therefore has to be called separately
    // first.
    InitApplication(*qApp);
    QString raised;
    try {
        TMainForm form;
        // Reached only when the constructor did not throw. Both rows that expect success have Gold
        // as their single entry.
        QCOMPARE(form.cbInstallation->currentText(), QStringLiteral("Gold"));
    } catch (const RegistryError &e) {
        raised = e.text();
    }
    // `raised` stays empty when nothing was thrown, so this one comparison covers both kinds of
    // row: a missing error fails it just as a wrong text does.
    QCOMPARE(raised, error);
    // Nothing seeded; the subkey itself is made before anything is read.
    if (!error.isEmpty())
        QCOMPARE(storedInstallations(), storedBefore == QStringList{NO_SUBKEY} ? QStringList{} : storedBefore);
}

// ---------------------------------------------------------------------------
// Adding and removing
//
// Steps, run in order on the shown window:
//   add:NAME        picker chooses $NEW, the name is set in the query, OK
//   type:TEXT       as add, the text typed key by key, then Enter
//   add-cancel      the picker is cancelled
//   name-cancel     $NEW chosen, the name query cancelled
//   remove:ANSWER   the remove button; the confirmation answered ok, cancel,
//                   escape or close
//   choose:INDEX    the user chooses that list entry
//   settings-closed the window's settings key is closed
//   other-delete:NAME / other-dword:NAME
//                   another program deletes the value or writes it as dword
// A step may end in "|!TEXT": it ends with the error box showing TEXT; or in
// "|=TEXT": it ends with a plain message box showing TEXT.

void TestInstallations::edit_data()
{
    QTest::addColumn<QStringList>("values");
    QTest::addColumn<QString>("last");
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("list");
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QStringList>("table");
    QTest::addColumn<QStringList>("stored");
    QTest::addColumn<QString>("storedLast");
    // False makes no claim: edit() then skips the comparison. It does not mean that the file must
    // differ.
    QTest::addColumn<bool>("unchanged"); // user.reg byte for byte as after start-up

    const QStringList gold{R"("Gold"="/games/gold")"};
    const QStringList goldSilver{R"("Gold"="/games/gold")", R"("Silver"="/games/silver")"};
    const QStringList three{R"("Gold"="/games/gold")", R"("Silver"="/games/silver")", R"("Bronze"="/games/bronze")"};
    const QString lastSilver = R"("LastInstallation"="Silver")";
    // Exactly as long as the name query allows. The row that types it adds a "Z", so the stored
    // name without the Z shows that the 256th character was dropped.
    const QString long255(255, QLatin1Char('n'));

    // Adding
    QTest::newRow("add a new name")
        << gold << "" << QStringList{"add:Silber Edition"}
        << QStringList{"Gold", "Silber Edition"} << 1 << "$NEW" << QStringList{"Gold", "Silber Edition"}
        << QStringList{"Gold=/games/gold", "Silber Edition=$NEW"} << "Silber Edition" << false;
    // One name, one installation: a listed or stored name, in any letter
    // case, and the empty name are refused, and nothing changes.
    const QString taken = QStringLiteral("|=Eine Installation mit diesem Namen gibt es schon.");
    // Appended to a step: "add:" plus this text is a step with an empty name that has to end in a
    // plain message box.
    const QString noName = QStringLiteral("|=Bitte eine Bezeichnung eingeben.");
    QTest::newRow("add a listed name")
        << goldSilver << "" << QStringList{"add:Gold" + taken}
        << QStringList{"Gold", "Silver"} << 0 << "/games/gold" << QStringList{"Gold", "Silver"}
        << QStringList{"Gold=/games/gold", "Silver=/games/silver"} << "Gold" << true;
    QTest::newRow("add a listed name in other letter case")
        << goldSilver << "" << QStringList{"add:sILVER" + taken}
        << QStringList{"Gold", "Silver"} << 0 << "/games/gold" << QStringList{"Gold", "Silver"}
        << QStringList{"Gold=/games/gold", "Silver=/games/silver"} << "Gold" << true;
    // The entry is listed with an empty folder. The name must still count as taken, so the check
    // cannot go by whether a folder is found for it.
    QTest::newRow("add a name listed with a stored empty folder")
        << QStringList{R"("Gold"="")"} << "" << QStringList{"add:Gold" + taken}
        << QStringList{"Gold"} << 0 << "" << QStringList{"Gold"}
        << QStringList{"Gold="} << "Gold" << true;
    // Nothing listed (the last installation is gone), but the names are stored.
    QTest::newRow("add a stored name that is not listed")
        << goldSilver << R"("LastInstallation"="Bronze")" << QStringList{"add:GOLD" + taken}
        << QStringList{} << -1 << "" << QStringList{"Gold", "Silver"}
        << QStringList{"Gold=/games/gold", "Silver=/games/silver"} << "" << true;
    QTest::newRow("add the empty name")
        << gold << "" << QStringList{"add:" + noName}
        << QStringList{"Gold"} << 0 << "/games/gold" << QStringList{"Gold"}
        << QStringList{"Gold=/games/gold"} << "Gold" << true;
    QTest::newRow("add the empty name by Enter")
        << gold << "" << QStringList{"type:" + noName}
        << QStringList{"Gold"} << 0 << "/games/gold" << QStringList{"Gold"}
        << QStringList{"Gold=/games/gold"} << "Gold" << true;
    // Differs in a blank: another name.
    QTest::newRow("add a listed name with a blank after it")
        << gold << "" << QStringList{"add:Gold "}
        << QStringList{"Gold", "Gold "} << 1 << "$NEW" << QStringList{"Gold", "Gold "}
        << QStringList{"Gold=/games/gold", "Gold =$NEW"} << "Gold " << false;
    // Leading and trailing blanks, quotes, a backslash and an umlaut all have to survive being
    // written to the registry and read back. In the table this name comes before "Gold" because a
    // blank sorts before letters.
    QTest::newRow("add a name kept exactly as typed")
        << gold << "" << QStringList{R"(add: Anno "1503" \ Kö )"}
        << QStringList{"Gold", R"( Anno "1503" \ Kö )"} << 1 << "$NEW" << QStringList{R"( Anno "1503" \ Kö )", "Gold"}
        << QStringList{"Gold=/games/gold", R"( Anno "1503" \ Kö =$NEW)"} << R"( Anno "1503" \ Kö )" << false;
    QTest::newRow("a name of 255 characters, the 256th refused")
        << gold << "" << QStringList{"type:" + long255 + "Z"}
        << QStringList{"Gold", long255} << 1 << "$NEW" << QStringList{"Gold", long255}
        << QStringList{"Gold=/games/gold", long255 + "=$NEW"} << long255 << false;
    // Start-up left the list empty but the table full, as LastInstallation names no entry. The new
    // entry is thus the only one listed, at index 0, while table and registry hold three. "Bronze"
    // is free because it was only ever the last name, not an entry.
    QTest::newRow("add to a list emptied at start-up")
        << goldSilver << R"("LastInstallation"="Bronze")" << QStringList{"add:Bronze"}
        << QStringList{"Bronze"} << 0 << "$NEW" << QStringList{"Bronze", "Gold", "Silver"}
        << QStringList{"Gold=/games/gold", "Silver=/games/silver", "Bronze=$NEW"} << "Bronze" << false;
    QTest::newRow("add on a first run without the game")
        << QStringList{NO_SUBKEY} << "" << QStringList{"add:Gold"}
        << QStringList{"Gold"} << 0 << "$NEW" << QStringList{"Gold"} << QStringList{"Gold=$NEW"} << "Gold" << false;
    QTest::newRow("folder picker cancelled")
        << gold << "" << QStringList{"add-cancel"}
        << QStringList{"Gold"} << 0 << "/games/gold" << QStringList{"Gold"}
        << QStringList{"Gold=/games/gold"} << "Gold" << true;
    QTest::newRow("name query cancelled")
        << gold << "" << QStringList{"name-cancel"}
        << QStringList{"Gold"} << 0 << "/games/gold" << QStringList{"Gold"}
        << QStringList{"Gold=/games/gold"} << "Gold" << true;
    // A value of that name is stored, if of another type: the name is taken.
    QTest::newRow("add over a value of another type")
        << gold << "" << QStringList{"other-dword:Silver", "add:Silver" + taken}
        << QStringList{"Gold"} << 0 << "/games/gold" << QStringList{"Gold"}
        << QStringList{"Gold=/games/gold", "Silver=<other type>"} << "Gold" << false;
    QTest::newRow("add in other case over a value of another type")
        << gold << "" << QStringList{"other-dword:Silver", "add:SILVER" + taken}
        << QStringList{"Gold"} << 0 << "/games/gold" << QStringList{"Gold"}
        << QStringList{"Gold=/games/gold", "Silver=<other type>"} << "Gold" << false;

    // Removing
    QTest::newRow("remove after OK: the first entry chosen")
        << three << lastSilver << QStringList{"remove:ok"}
        << QStringList{"Gold", "Bronze"} << 0 << "/games/gold" << QStringList{"Bronze", "Gold"}
        << QStringList{"Gold=/games/gold", "Bronze=/games/bronze"} << "Gold" << false;
    QTest::newRow("confirmation: Cancel")
        << three << lastSilver << QStringList{"remove:cancel"}
        << QStringList{"Gold", "Silver", "Bronze"} << 1 << "/games/silver" << QStringList{"Bronze", "Gold", "Silver"}
        << QStringList{"Gold=/games/gold", "Silver=/games/silver", "Bronze=/games/bronze"} << "Silver" << true;
    QTest::newRow("confirmation: Escape")
        << three << lastSilver << QStringList{"remove:escape"}
        << QStringList{"Gold", "Silver", "Bronze"} << 1 << "/games/silver" << QStringList{"Bronze", "Gold", "Silver"}
        << QStringList{"Gold=/games/gold", "Silver=/games/silver", "Bronze=/games/bronze"} << "Silver" << true;
    QTest::newRow("confirmation: close box")
        << three << lastSilver << QStringList{"remove:close"}
        << QStringList{"Gold", "Silver", "Bronze"} << 1 << "/games/silver" << QStringList{"Bronze", "Gold", "Silver"}
        << QStringList{"Gold=/games/gold", "Silver=/games/silver", "Bronze=/games/bronze"} << "Silver" << true;
    QTest::newRow("remove the only installation")
        << gold << "" << QStringList{"remove:ok"}
        << QStringList{} << -1 << "" << QStringList{} << QStringList{} << "" << false;
    // The added entry is chosen at once (index 1), so the removal that follows hits Silver and not
    // Gold.
    QTest::newRow("add then remove: back to the first")
        << gold << "" << QStringList{"add:Silver", "remove:ok"}
        << QStringList{"Gold"} << 0 << "/games/gold" << QStringList{"Gold"}
        << QStringList{"Gold=/games/gold"} << "Gold" << false;
    // An empty name stored by an older version is listed and can go.
    QTest::newRow("remove a stored empty-name entry")
        << QStringList{R"("Gold"="/games/gold")", R"(@="/games/default")"} << "" << QStringList{"choose:1", "remove:ok"}
        << QStringList{"Gold"} << 0 << "/games/gold" << QStringList{"Gold"}
        << QStringList{"Gold=/games/gold"} << "Gold" << false;
    QTest::newRow("remove a stored empty-name entry, the only one")
        << QStringList{R"(@="/games/default")"} << "" << QStringList{"remove:ok"}
        << QStringList{} << -1 << "" << QStringList{} << QStringList{} << "" << false;
    // Silver is chosen at index 1, but its value is already gone when the removal is confirmed.
    // The row expects no error box: list and table keep both names, the choice still moves to the
    // first entry, and "Gold" is stored as the last one.
    QTest::newRow("removal failing in the registry")
        << goldSilver << lastSilver << QStringList{"other-delete:Silver", "remove:ok"}
        << QStringList{"Gold", "Silver"} << 0 << "/games/gold" << QStringList{"Gold", "Silver"}
        << QStringList{"Gold=/games/gold"} << "Gold" << false;

    // The remove button (the runner compares it for every row).
    QTest::newRow("empty-name entry chosen by the user")
        << QStringList{R"("Gold"="/games/gold")", R"(@="/games/default")"} << "" << QStringList{"choose:1"}
        << QStringList{"Gold", ""} << 1 << "/games/default" << QStringList{"", "Gold"}
        << QStringList{"Gold=/games/gold", "=/games/default"} << "" << false;
    // The write comes first: the entry is selected on screen, edPath keeps its text.
    QTest::newRow("choosing with the settings key closed")
        << goldSilver << "" << QStringList{"settings-closed", "choose:1|!Failed to set data for 'LastInstallation'"}
        << QStringList{"Gold", "Silver"} << 1 << "/games/gold" << QStringList{"Gold", "Silver"}
        << QStringList{"Gold=/games/gold", "Silver=/games/silver"} << "Gold" << true;
    // No steps, so only the state after start-up is checked: with index -1, Start and the remove
    // button have to be disabled although the table is not empty.
    QTest::newRow("nothing selected")
        << gold << R"("LastInstallation"="Bronze")" << QStringList{}
        << QStringList{} << -1 << "" << QStringList{"Gold"} << QStringList{"Gold=/games/gold"} << "" << true;
}

void TestInstallations::edit()
{
    QFETCH(QStringList, values);
    QFETCH(QString, last);
    QFETCH(QStringList, steps);
    QFETCH(QStringList, list);
    QFETCH(int, index);
    QFETCH(QString, path);
    QFETCH(QStringList, table);
    QFETCH(QStringList, stored);
    QFETCH(QString, storedLast);
    QFETCH(bool, unchanged);

    Sandbox sandbox;
    // The blanks and the umlaut are deliberate test data: each row that adds an entry also checks
    // that such a folder gets through the picker, the registry and the path field unchanged.
    const QString folder = sandbox.path() + QStringLiteral("/spiele/ANNO 1503 Königs");
    QVERIFY(QDir().mkpath(folder));
    sandbox.writeUserReg(userHive(last, values));
    Forms forms;
    TMainForm &f = *forms.main;
    f.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f));
    // Lets the work of the first idle time finish before the snapshot below, so that none of it is
    // mistaken for an effect of a step.
    runLoop(20);
    // Taken after start-up and not from the text written above, because start-up writes by itself:
    // a row without LastInstallation has "Gold" stored by now.
    const QByteArray before = sandbox.userRegText();

    const QString pickerSeen = QStringLiteral("picker:") + INSTRUCTION + QStringLiteral("|folders");
    // The fields are in the order in which answerName() logs them. The title is the chosen folder,
    // the empty field between the two bars is the text the line edit starts with, and 255 is its
    // length limit.
    const QString querySeen =
        QStringLiteral("query:%1|%2||255|OK|Cancel").arg(QDir::toNativeSeparators(folder), PROMPT);
    const QString confirmSeen = QStringLiteral("confirm:Confirm|") + QUESTION + QStringLiteral("|question|ok+cancel");

    for (const QString &stepWithError : std::as_const(steps)) {
        // Example: "add:Gold|=Eine Installation..." gives the step "add:Gold", no error and the
        // message after "|=". Where a separator does not occur, section() from 1 returns an empty
        // string, which below means that no such box is expected.
        const QString step = stepWithError.section(QStringLiteral("|!"), 0, 0).section(QStringLiteral("|="), 0, 0);
        const QString error = stepWithError.section(QStringLiteral("|!"), 1);
        const QString message = stepWithError.section(QStringLiteral("|="), 1);
        const QString kind = step.section(':', 0, 0);
        // Takes everything after the first colon, so a name may contain colons itself.
        const QString arg = step.section(':', 1);
        // A new log for each step, so that a box is charged to the step that raised it.
        auto log = std::make_shared<QStringList>();
        QStringList expected;

        if (kind == "add" || kind == "type" || kind == "name-cancel") {
            const bool typeKeys = kind == "type";
            const bool cancel = kind == "name-cancel";
            // Both answers have to be arranged before the click further down, because click()
            // returns only after the picker and the name query have been closed.
            answerPicker(log, folder, [=] { answerName(log, arg, typeKeys, cancel); });
            expected << pickerSeen << querySeen;
            f.btInstEdit->click();
        } else if (kind == "add-cancel") {
            answerPicker(log, QString(), {});
            expected << pickerSeen;
            f.btInstEdit->click();
        } else if (kind == "remove") {
            // The remove button follows the choice at idle time, so after a preceding "add" or
            // "choose" it needs that time before its state can be checked. A click on a disabled
            // button would do nothing.
            idle(f);
            QVERIFY2(f.btDelete->isEnabled(), qPrintable(step));
            answerConfirm(log, arg);
            expected << confirmSeen;
            f.btDelete->click();
        } else if (kind == "choose") {
            // Needed for the rows where choosing fails, as the error box would otherwise have
            // nobody to close it.
            catchRest(log);
            // Setting the index from code changes the selection but does not emit activated(),
            // which Qt sends only for a choice by the user. Hence the signal is emitted by hand in
            // the next line.
            f.cbInstallation->setCurrentIndex(arg.toInt());
            emit f.cbInstallation->activated(arg.toInt()); // as the user's choice
        } else if (kind == "settings-closed") {
            f.registry->closeKey(); // every write through it now fails
        } else if (kind == "other-delete") {
            // Goes through a registry object other than the window's own, so the window learns
            // nothing of the change and its table still holds the old entries.
            QVERIFY(settings(QStringLiteral("\\Installations"))->deleteValue(arg));
        } else if (kind == "other-dword") {
            settings(QStringLiteral("\\Installations"))->writeInteger(arg, 1);
        } else {
            QFAIL(qPrintable("unknown step " + step));
        }
        if (!error.isEmpty())
            expected << QStringLiteral("box:critical:Keelstart:") + error;
        if (!message.isEmpty())
            expected << QStringLiteral("box:none:Keelstart:") + message;
        // Has to come before the comparison: QCOMPARE leaves the function when it fails, and the
        // catchRest() still waiting would otherwise reach into what follows. The next step also
        // starts without leftover answerers.
        cancelAnswerers();
        QCOMPARE(*log, expected);
        // The log may match even though a box is still open, so this is checked separately.
        QVERIFY(!QApplication::activeModalWidget());
    }

    runLoop(50); // one idle time: Start and the remove button follow
    QCOMPARE(listEntries(f.cbInstallation), withFolder(list, folder));
    QCOMPARE(f.cbInstallation->currentIndex(), index);
    QCOMPARE(f.cbInstallation->currentText(), index >= 0 ? withFolder(list, folder).at(index) : QString());
    // Wrapped in a list of one so that the same $NEW replacement serves for single texts.
    QCOMPARE(f.edPath->text(), withFolder({path}, folder).constFirst());
    QCOMPARE(f.installations.names(), withFolder(table, folder));
    QCOMPARE(storedInstallations(), withFolder(stored, folder));
    QCOMPARE(lastStored(), withFolder({storedLast}, folder).constFirst());
    if (unchanged)
        QCOMPARE(sandbox.userRegText(), before);
    QCOMPARE(f.acStart->enabled(), index >= 0);
    QCOMPARE(f.btDelete->isEnabled(), index >= 0); // the empty name included
    QVERIFY(f.acDelete->enabled()); // the rule decides the button, not the action
}

// The folder picker opens where the chosen installation lies (else in the
// prefix's drive_c), lists hidden folders, carries the instruction above its
// folders and speaks German in Qt's own texts.
void TestInstallations::picker_data()
{
    QTest::addColumn<QString>("installation"); // "@" stands for the sandbox
    QTest::addColumn<QString>("startFolder");  // below the sandbox

    QTest::newRow("the installation's Unix folder") << "@/spiele/Gold" << "spiele/Gold";
    // The stored spelling is "anno 1503" but the folder on disk is "ANNO 1503". The picker has to
    // open the real folder, so C: must be mapped and the name matched without regard to letter
    // case.
    QTest::newRow("the installation's Windows folder") << "C:\\Games\\anno 1503" << "wine/drive_c/Games/ANNO 1503";
    QTest::newRow("folder missing: drive_c") << "@/spiele/Weg" << "wine/drive_c";
}

void TestInstallations::picker()
{
    QFETCH(QString, installation);
    QFETCH(QString, startFolder);

    Sandbox sandbox;
    // Making the hidden folder also makes its parents. Each of the three possible start folders
    // gets one, so the check for hidden folders has something to find in every row.
    for (const char *folder : {"/spiele/Gold/.versteckt", "/wine/drive_c/.versteckt",
                               "/wine/drive_c/Games/ANNO 1503/.versteckt", "/wine/dosdevices"})
        QVERIFY(QDir().mkpath(sandbox.path() + folder));
    // The link's target is relative to the folder it lies in: from wine/dosdevices, ../drive_c
    // leads to wine/drive_c. This is how the prefix maps the drive C:.
    QVERIFY(QFile::link("../drive_c", sandbox.path() + "/wine/dosdevices/c:"));
    installation.replace("@", sandbox.path());
    // The installation is a plain path, so its backslashes are doubled for the registry file.
    // replace() changes the string it is called on, hence the copy.
    sandbox.writeUserReg(userHive("\"LastInstallation\"=\"Gold\"",
                                  {"\"Gold\"=\"" + QString(installation).replace("\\", "\\\\") + "\""}));
    Forms forms;
    TMainForm &f = *forms.main;
    f.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f));

    // Captured by reference in the lambda below. That works because the click does not return
    // before the dialog is closed, so these locals outlive every use.
    QString seenFolder, seenInstruction, cancelText;
    QStringList listed;
    bool instructionAbove = false;
    whenModal([&](QWidget *w) {
        auto *dialog = qobject_cast<QFileDialog *>(w);
        if (!dialog) {
            w->close();
            return;
        }
        seenFolder = dialog->directory().absolutePath();
        // Found by the object name that Qt gives the detail view in its own file dialog. If it is
        // missing, the checks on `view` skip the rest and the comparisons after the click fail.
        auto *view = dialog->findChild<QTreeView *>(QStringLiteral("treeView"));
        for (QLabel *label : dialog->findChildren<QLabel *>()) {
            if (label->isVisible() && label->text() == INSTRUCTION && view) {
                seenInstruction = label->text();
                // Both points are converted to the dialog's coordinates, then the label's bottom
                // edge is compared with the view's top edge. Equal values pass, as the two may
                // touch.
                instructionAbove = label->mapTo(dialog, QPoint(0, label->height())).y()
                                   <= view->mapTo(dialog, QPoint(0, 0)).y();
            }
        }
        // The folder model is filled from a thread of its own. The dialog
        // is closed whatever is seen, so that a failure ends its loop.
        QElapsedTimer clock;
        clock.start();
        // Waits in slices of 20 ms, for about 3 seconds at most, and stops as soon as the folder
        // shown has a row. qWait() keeps events running, without which the rows found by the
        // thread would not arrive in the model.
        while (view && view->model()->rowCount(view->rootIndex()) == 0 && clock.elapsed() < 3000)
            QTest::qWait(20);
        for (int row = 0; view && row < view->model()->rowCount(view->rootIndex()); ++row)
            listed << view->model()->index(row, 0, view->rootIndex()).data().toString();
        auto *buttons = dialog->findChild<QDialogButtonBox *>();
        // Read before the click, while the dialog and its buttons certainly still exist.
        cancelText = buttons->button(QDialogButtonBox::Cancel)->text();
        buttons->button(QDialogButtonBox::Cancel)->click();
    });
    f.btInstEdit->click();

    // Canonical paths resolve symbolic links, so the folder compares equal whether the dialog
    // reached it through dosdevices/c: or through drive_c.
    QCOMPARE(QFileInfo(seenFolder).canonicalFilePath(),
             QFileInfo(sandbox.path() + '/' + startFolder).canonicalFilePath());
    QVERIFY2(listed.contains(".versteckt"), qPrintable(listed.join(", ")));
    QCOMPARE(seenInstruction, INSTRUCTION);
    QVERIFY(instructionAbove);
    QCOMPARE(cancelText, QStringLiteral("Abbrechen"));
    QCOMPARE(listEntries(f.cbInstallation), QStringList{"Gold"}); // cancelled: nothing changed
}

// Qt's German translation is loaded, yet the boxes keep their own captions.
void TestInstallations::boxTextsUnderQtsTranslation()
{
    Sandbox sandbox;
    Forms forms;
    // The premise of the test: if the German texts were not loaded, the English captions expected
    // below would prove nothing.
    QCOMPARE(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("Abbrechen"));

    QStringList seen;
    whenModal([&](QWidget *w) {
        auto *box = qobject_cast<QMessageBox *>(w);
        QVERIFY(box);
        seen << box->button(QMessageBox::Ok)->text() + '|' + box->button(QMessageBox::Cancel)->text();
        box->button(QMessageBox::Cancel)->click();
    });
    // Blocks until the answerer armed above has clicked Cancel, and has to return false for it.
    // The following boxes use the same pattern, each with its own answerer armed first.
    QVERIFY(!MessageDlgConfirm(QUESTION));
    whenModal([&](QWidget *w) {
        auto *dialog = qobject_cast<QInputDialog *>(w);
        QVERIFY(dialog);
        auto *buttons = dialog->findChild<QDialogButtonBox *>();
        seen << buttons->button(QDialogButtonBox::Ok)->text() + '|' + buttons->button(QDialogButtonBox::Cancel)->text();
        buttons->button(QDialogButtonBox::Cancel)->click();
    });
    QString name;
    QVERIFY(!InputQuery("Titel", PROMPT, name));
    whenModal([&](QWidget *w) {
        auto *box = qobject_cast<QMessageBox *>(w);
        QVERIFY(box);
        seen << box->button(QMessageBox::Ok)->text();
        box->button(QMessageBox::Ok)->click();
    });
    ShowMessage("Nachricht");
    // The extra parentheses keep the preprocessor from splitting the braced list at its commas
    // into several macro arguments.
    QCOMPARE(seen, (QStringList{"OK|Cancel", "OK|Cancel", "OK"}));
}

void TestInstallations::addedFolderWithoutGame_data()
{
    QTest::addColumn<QString>("file"); // what the folder holds; empty: nothing
    QTest::addColumn<QString>("notice"); // empty: none shows
    QTest::newRow("the game") << "1503Startup.exe" << QString();
    // The file is looked for as on Windows, so on a case-sensitive file system this spelling still
    // has to count as the game.
    QTest::newRow("the game, other letter case") << "1503STARTUP.EXE" << QString();
    QTest::newRow("nothing") << QString()
                             << QStringLiteral("Hier wurde Anno 1503 nicht gefunden (kein 1503Startup.exe).");
    QTest::newRow("the History Edition")
        << "Anno1503.exe" << QStringLiteral("Hier liegt die History Edition, die Keelstart nicht startet.");
}

// A folder without the game is taken as it is; the window says, under the
// folder and to assistive tools, that the game is not there.
void TestInstallations::addedFolderWithoutGame()
{
    QFETCH(QString, file);
    QFETCH(QString, notice);
    Sandbox sandbox;
    const QString folder = sandbox.path() + QStringLiteral("/spiele/Anno");
    QVERIFY(QDir().mkpath(folder));
    if (!file.isEmpty())
        QVERIFY(writeFile(folder + u'/' + file, peProgram(0x14c), PlainFile));
    Forms forms;
    TMainForm &f = *forms.main;
    f.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f));
    // Kept alive by the answerers, though its content is not compared here: this test looks at the
    // window afterwards, and the texts of the boxes are covered by edit().
    Log log = std::make_shared<QStringList>();
    // The two flags mean that the name is set at once and that the query is confirmed, not
    // cancelled.
    answerPicker(log, folder, [log] { answerName(log, QStringLiteral("Neu"), false, false); });
    f.btInstEdit->click();
    cancelAnswerers();
    QCOMPARE(f.cbInstallation->currentText(), QStringLiteral("Neu"));
    QCOMPARE(f.edPath->text(), folder);
    // With the game present there is nothing to say, and the label has to be hidden itself.
    // isHidden() asks for exactly that, while isVisible() would also be false if only the window
    // were not shown.
    if (notice.isEmpty()) {
        QVERIFY(f.lbNotice->isHidden());
        return;
    }
    QVERIFY(f.lbNotice->isVisible());
    // The accessible name is expected to carry the full notice, while the visible text can be
    // shortened to fit; with texts of this length both are the same.
    QCOMPARE(f.lbNotice->accessibleName(), notice);
    QCOMPARE(f.lbNotice->text(), notice); // short enough to show whole
}

// Supplies main() with an application object and runs the class. The moc output is included after
// it because a class with Q_OBJECT defined in a .cpp file needs its generated code in the same
// translation unit.
QTEST_MAIN(TestInstallations)
#include "tst_installations.moc"

#include "advice.h"

#include <sys/wait.h>

namespace keelstart {

// German quotation marks, low before and high after the value. They set a path with blanks apart
// from the sentence around it.
QString quoted(const QString &value)
{
    return QStringLiteral("\u201e") + value + QStringLiteral("\u201c");
}

QString adviceNoWine()
{
    return QStringLiteral("Wine wurde nicht gefunden. Bitte Wine installieren (Debian: apt-get install wine).");
}

QString adviceNo32Bit()
{
    // Also appended as a paragraph of its own by advicePrefixWithout32Bit() and adviceWineEnded(),
    // so it has to stay understandable without a sentence before it.
    return QStringLiteral(
        "Diesem Wine fehlt die 32-Bit-Unterst\u00fctzung, die Anno 1503 braucht. Bitte wine32 installieren "
        "(Debian und Ubuntu: sudo dpkg --add-architecture i386 && sudo apt update && sudo apt install "
        "wine32:i386).");
}

QString adviceWineNamesNothing(const QString &value)
{
    // The messages about WINE differ by cause: nothing there, a folder, not executable, or not
    // found on PATH. Choosing the one that applies is up to the caller.
    return QStringLiteral("Die Umgebungsvariable WINE nennt %1, das es nicht gibt.").arg(quoted(value));
}

QString adviceWineNamesFolder(const QString &value)
{
    return QStringLiteral("Die Umgebungsvariable WINE nennt den Ordner %1 statt des Programms Wine.")
        .arg(quoted(value));
}

QString adviceWineNotExecutable(const QString &value)
{
    return QStringLiteral("Die Umgebungsvariable WINE nennt %1, das kein ausf\u00fchrbares Programm ist.")
        .arg(quoted(value));
}

QString adviceWineNotOnPath(const QString &value)
{
    return QStringLiteral("Die Umgebungsvariable WINE nennt %1, das im Suchpfad (PATH) nicht gefunden wurde.")
        .arg(quoted(value));
}

QString adviceRelativePrefix(const QString &value)
{
    return QStringLiteral("Die Umgebungsvariable WINEPREFIX muss ein absoluter Pfad sein (mit / am Anfang); "
                          "gesetzt ist %1.")
        .arg(quoted(value));
}

QString advicePrefixIs32Bit(const QString &prefix)
{
    // The reverse of advicePrefixWithout32Bit(): here the prefix cannot run 64-bit programs, there
    // it cannot run 32-bit ones.
    return QStringLiteral("Das Spiel ist ein 64-Bit-Programm, das Wine-Pr\u00e4fix %1 aber ein "
                          "32-Bit-Pr\u00e4fix (WINEARCH=win32), in dem 64-Bit-Programme nicht laufen. "
                          "Bitte das Spiel in einem 64-Bit-Pr\u00e4fix installieren.")
        .arg(quoted(prefix));
}

QString advicePrefixWithout32Bit(const QString &prefix, bool no32BitLoader)
{
    QString cause = QStringLiteral("Das Wine-Pr\u00e4fix %1 wurde ohne 32-Bit-Unterst\u00fctzung angelegt "
                                   "(sein Ordner windows\\syswow64 ist leer); 32-Bit-Programme wie Anno 1503 "
                                   "laufen darin nicht.")
                        .arg(quoted(prefix));
    // The step of installing wine32 comes before the advice to create the prefix anew, which takes
    // it as done.
    if (no32BitLoader)
        cause += u'\n' + adviceNo32Bit();
    // arg() applies to this new text only, so a "%1" inside the path inserted above is not
    // replaced. The prefix stands here without quotation marks because it is part of a command,
    // where they would become part of the path.
    cause += QStringLiteral("\nBitte, sobald wine32 installiert ist, das Pr\u00e4fix neu anlegen (das alte "
                            "vorher umbenennen, dann: WINEPREFIX=%1 wineboot -i) und das Spiel darin "
                            "installieren.")
                 .arg(prefix);
    return cause;
}

// Kept apart from the explanation so that the bare command can be had on its own.
QString openGL32InstallCommand()
{
    return QStringLiteral("sudo apt install libgl1:i386 libgl1-mesa-dri:i386");
}

QString adviceNoOpenGL32()
{
    // The command comes last, with no full stop after it that could be copied along.
    return QStringLiteral("Dem System fehlt der 32-Bit-OpenGL-Treiber. Ohne ihn beendet sich Anno 1503 unter "
                          "Wine gleich nach dem Start wieder, ohne eine Meldung. Bitte installieren (Debian und "
                          "Ubuntu): ")
           + openGL32InstallCommand();
}

QString adviceDamagedProgram(const QString &programPath)
{
    return QStringLiteral("Die Datei %1 ist besch\u00e4digt oder kein Windows-Programm dieses Spiels.")
        .arg(quoted(programPath));
}

QString adviceNameWineCannotShow(const QString &name)
{
    // The quotation marks also make a blank at the end of the name visible, which is one of the
    // cases this message is about.
    return QStringLiteral("Wine kann den Ordnernamen %1 nicht verwenden: Namen mit \\ : * ? \" < > | "
                          "oder mit einem Punkt oder Leerzeichen am Ende zeigt Wine nicht. Bitte den "
                          "Ordner umbenennen.")
        .arg(quoted(name));
}

QString adviceHelperMissing(const QString &helper)
{
    return QStringLiteral("Der Starthelfer %1 fehlt.").arg(quoted(helper))
           + QStringLiteral(" Bitte Keelstart neu installieren.");
}

QString adviceHelperUnreadable(const QString &helper)
{
    return QStringLiteral("Der Starthelfer %1 kann nicht gelesen werden.").arg(quoted(helper))
           + QStringLiteral(" Bitte Keelstart neu installieren.");
}

QString adviceCommandLineTooLong()
{
    // The point in 32.767 is the German thousands separator. Windows limits the command line of a
    // new process to 32,767 characters.
    return QStringLiteral("Die Befehlszeile ist l\u00e4nger als die 32.767 Zeichen, die Windows "
                          "annimmt. Bitte eine k\u00fcrzere Server-Adresse eingeben.");
}

QString adviceWineEnded(int waitStatus, bool no32Bit, const QString &telling)
{
    QString cause;
    // waitStatus is the raw status from a wait call, not an exit code: on Linux, exit code 3
    // arrives as 768, and WEXITSTATUS gets the 3 back. That macro is valid only after WIFEXITED.
    // The other branch takes the process as killed by a signal, so the status of a merely stopped
    // process must not be passed in.
    if (WIFEXITED(waitStatus))
        cause = QStringLiteral("Wine hat sich beendet, ohne das Spiel zu starten (Exit-Code %1).")
                    .arg(WEXITSTATUS(waitStatus));
    else
        cause = QStringLiteral("Wine wurde beendet, ohne das Spiel zu starten (Signal %1).").arg(WTERMSIG(waitStatus));
    if (no32Bit)
        cause += u'\n' + adviceNo32Bit();
    // Wine's own words are appended rather than inserted with arg(), so percent signs in them stay
    // as they are. If there are none, the heading is left out too.
    if (!telling.isEmpty())
        cause += QStringLiteral("\nMeldung von Wine: ") + telling;
    return cause;
}

QString adviceNoFolderEntered()
{
    return QStringLiteral("F\u00fcr diese Installation ist kein Ordner eingetragen.");
}

QString adviceFolderMissing(const QString &folder)
{
    return QStringLiteral("Den Ordner %1 gibt es nicht.").arg(quoted(folder));
}

QString adviceHistoryEdition()
{
    return QStringLiteral(
        "In diesem Ordner liegt die History Edition von Anno 1503 (Anno1503.exe). Sie startet \u00fcber Ubisoft "
        "Connect und kann nicht mit der klassischen Ausgabe im Netzwerk spielen; Keelstart startet sie nicht.");
}

QString adviceNoGameInFolder(const QString &folder)
{
    // The text names 1503Startup.exe itself, so it fits only where that very file was looked for.
    return QStringLiteral("Im Ordner %1 liegt kein 1503Startup.exe: Dort ist Anno 1503 nicht installiert.")
        .arg(quoted(folder));
}

QString adviceFolderNotWritable(const QString &hostFolder)
{
    // Unlike the other messages, this one ends in a question, so it has to be shown where the user
    // can answer yes or no.
    return QStringLiteral("In den Ordner %1 darf Anno 1503 nicht schreiben. Das Spiel legt dort seine "
                          "Spielst\u00e4nde und Zwischenspeicher ab: Speichern wird nicht gelingen. Bitte die "
                          "Schreibrechte geben (oder das Spiel in einen eigenen Ordner installieren).\n"
                          "Trotzdem starten?")
        .arg(quoted(hostFolder));
}

} // namespace keelstart

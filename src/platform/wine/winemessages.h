#pragma once

#include <QByteArray>
#include <QString>

namespace keelstart {

// Wine's messages (its standard output and standard error) during a start,
// weighed line by line so that a start Wine ended without an answer can say
// why: the most telling line, and whether Wine said it cannot run a 32-bit
// program.
class WineMessages
{
public:
    // Takes the next bytes as they come; lines end with '\n'. A line without
    // end is kept only in its first 4096 bytes.
    void take(const QByteArray &bytes);
    // Wine's most telling line so far (the one that reports a failure, else
    // any other but blanks and Wine's "fixme", "warn" and "trace" notes; of
    // equal ones the latest), in at most 200 characters. A line still
    // without its end counts too.
    QString telling();
    // Whether a line said that a 32-bit program cannot run: Wine's WoW64
    // mode without the 32-bit DLLs, Debian's wrapper missing wine32, the
    // 32-bit loader's refusal of a 64-bit-only set-up.
    bool saw32BitSign() const { return m_saw32BitSign; }

    // How much a line of Wine's tells a player: 0 for nothing (blank, or one
    // of Wine's "fixme", "warn" and "trace" notes, which a working start
    // prints by the dozen), 2 for a line that reports a failure, 1 for any
    // other.
    static int weight(const QByteArray &line);

private:
    void takeLine(const QByteArray &line);

    QByteArray m_partial; // the line Wine is writing
    QByteArray m_telling;
    int m_tellingWeight = 0;
    bool m_saw32BitSign = false;
};

} // namespace keelstart

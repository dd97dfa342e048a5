/*
 * Boils chunks of output down to one line and one flag. take() collects bytes and hands each
 * finished line to takeLine(), which weighs it and keeps or discards it. telling() also consumes
 * the unfinished rest, so bytes arriving later would count as a new line, and a 32-bit sign in
 * that rest shows in saw32BitSign() only afterwards.
 */
#include "winemessages.h"

namespace keelstart {

namespace {

bool tells32BitMissing(const QByteArray &line)
{
    const QByteArray lower = line.toLower();
    for (const char *sign : {"wow64", "wine32", "32-bit", "bad exe format"}) {
        if (lower.contains(sign))
            return true;
    }
    return false;
}

} // namespace

void WineMessages::take(const QByteArray &bytes)
{
    m_partial.append(bytes);
    for (qsizetype end; (end = m_partial.indexOf('\n')) >= 0;) {
        takeLine(m_partial.left(end));
        m_partial.remove(0, end + 1);
    }
    // A line without end is kept only in part: its head is all that shows.
    if (m_partial.size() > 4096)
        m_partial.truncate(4096);
}

int WineMessages::weight(const QByteArray &line)
{
    if (line.isEmpty())
        return 0;
    const QByteArray lower = line.toLower();
    for (const char *note : {"fixme:", "warn:", "trace:"}) {
        const qsizetype at = lower.indexOf(note);
        // "fixme:..." or "0024:fixme:...": the channel follows a thread id.
        if (at == 0 || (at > 0 && lower.at(at - 1) == ':' && at <= 9))
            return 0;
    }
    for (const char *failure : {"fail", "error", "cannot", "could not", "not found", "missing", "unable",
                                "bad exe"}) {
        if (lower.contains(failure))
            return 2;
    }
    return 1;
}

void WineMessages::takeLine(const QByteArray &raw)
{
    const QByteArray line = raw.trimmed();
    const int lineWeight = weight(line);
    if (lineWeight == 0)
        return;
    if (tells32BitMissing(line))
        m_saw32BitSign = true;
    // The heaviest, and of equal ones the latest.
    if (lineWeight >= m_tellingWeight) {
        m_tellingWeight = lineWeight;
        m_telling = line;
    }
}

QString WineMessages::telling()
{
    if (!m_partial.isEmpty()) {
        takeLine(m_partial);
        m_partial.clear();
    }
    // Decoded before the cut, so the limit cannot split a multi-byte sequence.
    QString line = QString::fromLocal8Bit(m_telling);
    if (line.size() > 200)
        line.truncate(200);
    return line;
}

} // namespace keelstart

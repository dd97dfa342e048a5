/*
 * Converts between HelperInput and the helper's byte layout, and sorts one answer line into a
 * HelperAnswer. Encoding writes three 32-bit words (program length, argument length, flags) and
 * then both texts as UTF-16 code units, low byte first. Decoding checks the total length against
 * the two counts before it reads any text, since the readers below do no length checks of their
 * own. The functions share no mutable state.
 */
#include "helperwire.h"

#include "platform/wine/winestart/wire.h"

#include <QList>

namespace keelstart {

namespace {

void putWord(QByteArray &out, quint32 n)
{
    for (int i = 0; i < 4; ++i)
        out += char((n >> (8 * i)) & 0xff);
}

void putText(QByteArray &out, const QString &text)
{
    for (const QChar c : text) {
        out += char(c.unicode() & 0xff);
        out += char(c.unicode() >> 8);
    }
}

quint32 word(const QByteArray &bytes, qsizetype at)
{
    // Goes from the highest byte down, undoing putWord: 02 01 00 00 gives 0x102. The quint8 cast
    // keeps a byte above 0x7f from being sign-extended over the others.
    quint32 n = 0;
    for (int i = 3; i >= 0; --i)
        n = n << 8 | quint8(bytes.at(at + i));
    return n;
}

QString text(const QByteArray &bytes, qsizetype at, quint32 units)
{
    QString out;
    out.reserve(units);
    for (quint32 i = 0; i < units; ++i)
        out += QChar(char16_t(quint8(bytes.at(at + 2 * i)) | quint8(bytes.at(at + 2 * i + 1)) << 8));
    return out;
}

// The keyword and its blank, as the line begins with it.
QByteArray head(const char *keyword)
{
    // With the blank included, a longer word that merely begins with the keyword does not match.
    return QByteArray(keyword) + ' ';
}

} // namespace

QByteArray encodeHelperInput(const HelperInput &input)
{
    const std::optional<QString> &argument = input.argument;
    QByteArray out;
    out.reserve(KEELSTART_WIRE_HEADER_BYTES + 2 * (input.program.size() + (argument ? argument->size() : 0)));
    putWord(out, quint32(input.program.size()));
    // An empty argument is written as count 0, an absent one as the marker, so decoding can tell
    // them apart.
    putWord(out, argument ? quint32(argument->size()) : KEELSTART_WIRE_NO_ARGUMENT);
    putWord(out, input.flags);
    putText(out, input.program);
    if (argument)
        putText(out, *argument);
    return out;
}

std::optional<HelperInput> decodeHelperInput(const QByteArray &bytes)
{
    if (bytes.size() < KEELSTART_WIRE_HEADER_BYTES)
        return std::nullopt;
    const quint32 programUnits = word(bytes, 0);
    const quint32 argumentUnits = word(bytes, 4);
    const bool hasArgument = argumentUnits != KEELSTART_WIRE_NO_ARGUMENT;
    // Summed in 64 bits: in 32 bits a count of 0x80000000 would double to 0 and pass. Equality
    // also refuses trailing bytes.
    if (KEELSTART_WIRE_HEADER_BYTES + 2 * (qint64(programUnits) + (hasArgument ? argumentUnits : 0)) != bytes.size())
        return std::nullopt;
    HelperInput decoded{text(bytes, KEELSTART_WIRE_HEADER_BYTES, programUnits), std::nullopt, word(bytes, 8)};
    if (hasArgument)
        decoded.argument = text(bytes, KEELSTART_WIRE_HEADER_BYTES + 2 * qsizetype(programUnits), argumentUnits);
    return decoded;
}

HelperAnswer parseHelperAnswer(const QByteArray &raw)
{
    const QByteArray line = raw.trimmed();
    HelperAnswer answer;
    if (line == KEELSTART_WIRE_STARTED) {
        answer.kind = HelperAnswer::Started;
        return answer;
    }
    static const QByteArray command = head(KEELSTART_WIRE_COMMAND);
    if (line.startsWith(command)) {
        answer.kind = HelperAnswer::Command;
        answer.text = QString::fromUtf8(line.mid(command.size()));
        return answer;
    }
    static const QByteArray error = head(KEELSTART_WIRE_ERROR);
    if (line.startsWith(error)) {
        bool ok = false;
        answer.code = line.mid(error.size()).toUInt(&ok);
        answer.kind = ok ? HelperAnswer::Error : HelperAnswer::Other;
        if (!ok)
            answer.code = 0;
        return answer;
    }
    // Two blanks in a row yield an empty field, hence four fields and Other.
    const QList<QByteArray> fields = line.split(' ');
    if (fields.size() == 3 && fields.at(0) == KEELSTART_WIRE_ENDED) {
        bool codeOk = false;
        bool msOk = false;
        const quint32 code = fields.at(1).toUInt(&codeOk);
        const qint64 ms = fields.at(2).toLongLong(&msOk);
        // Both numbers must parse before anything is stored, so a half-valid line leaves the
        // defaults.
        if (codeOk && msOk) {
            answer.kind = HelperAnswer::Ended;
            answer.code = code;
            answer.ms = ms;
        }
    }
    return answer;
}

} // namespace keelstart

#include "installationtable.h"

#include <algorithm>

namespace keelstart {

namespace {

// Maps a UTF-16 code unit so that comparing mapped units gives code point
// order, which is the byte order of the UTF-8 form: surrogates (the units of
// code points above U+FFFF) move above U+E000..U+FFFF.
inline char16_t codePointOrder(char16_t u)
{
    if (u >= 0xE000)
        return char16_t(u - 0x800);
    if (u >= 0xD800)
        return char16_t(u + 0x2000);
    return u;
}

} // namespace

bool InstallationTable::Utf8Less::operator()(const QString &a, const QString &b) const
{
    // Compares without converting: UTF-16 order differs from UTF-8 byte order
    // only where a surrogate meets a unit of U+E000..U+FFFF, which the mapping
    // above puts right. A shorter text that begins the other sorts first.
    const qsizetype n = std::min(a.size(), b.size());
    const QChar *pa = a.constData();
    const QChar *pb = b.constData();
    for (qsizetype i = 0; i < n; ++i) {
        if (pa[i] != pb[i])
            return codePointOrder(pa[i].unicode()) < codePointOrder(pb[i].unicode());
    }
    return a.size() < b.size();
}

void InstallationTable::insert(const QString &name, const QString &folder)
{
    m_entries.try_emplace(name, folder);
}

QString &InstallationTable::operator[](const QString &name)
{
    return m_entries[name];
}

void InstallationTable::erase(const QString &name)
{
    m_entries.erase(name);
}

bool InstallationTable::contains(const QString &name) const
{
    return m_entries.find(name) != m_entries.end();
}

int InstallationTable::size() const
{
    return int(m_entries.size());
}

void InstallationTable::clear()
{
    m_entries.clear();
}

QStringList InstallationTable::names() const
{
    QStringList result;
    result.reserve(qsizetype(m_entries.size()));
    for (const auto &entry : m_entries)
        result.append(entry.first);
    return result;
}

} // namespace keelstart

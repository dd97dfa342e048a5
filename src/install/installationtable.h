#pragma once

#include <QString>
#include <QStringList>
#include <map>

namespace keelstart {

// The installation table: installation name -> installation folder.
// Names are ordered by plain byte comparison of their UTF-8 form, so letter
// case matters and no locale takes part. The order is never shown; the table
// only finds a folder by its name.
class InstallationTable
{
public:
    // Adds the pair unless the name is present; an existing folder stays.
    void insert(const QString &name, const QString &folder);
    // The folder stored under `name`; a missing name is first added with an
    // empty folder.
    QString &operator[](const QString &name);
    void erase(const QString &name);
    bool contains(const QString &name) const;
    int size() const;
    void clear();
    // The names in table order (byte order of their UTF-8 form).
    QStringList names() const;

private:
    struct Utf8Less
    {
        bool operator()(const QString &a, const QString &b) const;
    };
    std::map<QString, QString, Utf8Less> m_entries;
};

} // namespace keelstart

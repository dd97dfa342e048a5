#pragma once

#include <QByteArray>

#include <optional>

namespace keelstart::test {

// Sets or unsets one environment variable for the life of the object.
class EnvSetting
{
public:
    EnvSetting(const char *name, const std::optional<QByteArray> &value)
        : m_name(name), m_wasSet(qEnvironmentVariableIsSet(name)), m_old(qgetenv(name))
    {
        if (value)
            qputenv(name, *value);
        else
            qunsetenv(name);
    }
    ~EnvSetting()
    {
        if (m_wasSet)
            qputenv(m_name, m_old);
        else
            qunsetenv(m_name);
    }
    EnvSetting(const EnvSetting &) = delete;
    EnvSetting &operator=(const EnvSetting &) = delete;

private:
    const char *m_name;
    bool m_wasSet;
    QByteArray m_old;
};

} // namespace keelstart::test

#pragma once

#include <QString>
#include <stdexcept>

namespace keelstart {

// The system's error type. Handlers let it travel up to the one guard through
// which every event enters the window (src/ui/guard.h), which shows its text in
// the application's error box. The text is UTF-8.
class Error : public std::runtime_error
{
public:
    explicit Error(const QString &text);
    ~Error() override;
    QString text() const;
};

// Errors of the settings store: "Failed to get data for '%s'",
// "Invalid data type for '%s'", "Failed to set data for '%s'".
class RegistryError : public Error
{
public:
    using Error::Error;
    ~RegistryError() override;
};

// Errors of the UDP component: "Host Lookup Canceled", "Null Remote Address",
// or the system's text when no socket can be made.
class UDPSockError : public Error
{
public:
    using Error::Error;
    ~UDPSockError() override;
};

} // namespace keelstart

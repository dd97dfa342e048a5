#include "error.h"

namespace keelstart {

// The destructors are defined here, once, so that each class's type
// information and virtual table exist in this file alone, and an error
// thrown in one room is caught by its type in another.
Error::Error(const QString &text) : std::runtime_error(text.toStdString()) {}
Error::~Error() = default;
QString Error::text() const { return QString::fromUtf8(what()); }

RegistryError::~RegistryError() = default;
UDPSockError::~UDPSockError() = default;

} // namespace keelstart

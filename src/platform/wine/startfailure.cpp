#include "startfailure.h"

#include <cerrno>

namespace keelstart {

QString reasonForWindowsError(quint32 code)
{
    switch (code & 0xffff) {
    case 1: // ERROR_INVALID_FUNCTION
        return kInvalidArgument;
    case 8: // ERROR_NOT_ENOUGH_MEMORY
        return kNotEnoughMemory;
    case 89: // ERROR_NO_PROC_SLOTS
        return kTryAgain;
    default: // access denied, no valid program, ...
        return kExecFormat;
    }
}

std::optional<QString> reasonForErrno(int error)
{
    switch (error) {
    case 0:
        return std::nullopt;
    case EINVAL:
        return kInvalidArgument;
    case ENOMEM:
        return kNotEnoughMemory;
    case EAGAIN:
        return kTryAgain;
    default:
        // Permission denied, a file that is no program, a missing interpreter:
        // the file exists but cannot be run.
        return kExecFormat;
    }
}

std::optional<StartFailure> failureForErrno(int error)
{
    const std::optional<QString> reason = reasonForErrno(error);
    if (!reason)
        return std::nullopt;
    return StartFailure{*reason, QString()};
}

} // namespace keelstart

#pragma once

#include <QString>

#include <optional>

namespace keelstart {

// Why a start failed: the reason line ("No such file or directory", "Exec
// format error", ...), the system's own words for the failure, and where a
// cause can be named (see advice.h) one or more lines in German that name it
// and say what to do.
struct StartFailure
{
    QString reason;
    QString advice;
};

// The reason lines a start can end with.
inline const QString kNoSuchFile = QStringLiteral("No such file or directory");
inline const QString kNotEnoughMemory = QStringLiteral("Not enough memory");
inline const QString kInvalidArgument = QStringLiteral("Invalid argument");
inline const QString kTryAgain = QStringLiteral("Resource temporarily unavailable");
inline const QString kExecFormat = QStringLiteral("Exec format error");
inline const QString kNoWine = QStringLiteral("wine: No such file or directory");

// The reason for a Windows error code of process creation, compared by its
// low 16 bits: 1 "Invalid argument", 8 "Not enough memory", 89 "Resource
// temporarily unavailable", any other "Exec format error".
QString reasonForWindowsError(quint32 code);

// The errno of a Linux program's start (or of a system call on the way to
// one) in the same words: nothing for 0, EINVAL "Invalid argument", ENOMEM
// "Not enough memory", EAGAIN "Resource temporarily unavailable", any other
// "Exec format error" (the file exists but cannot be run).
std::optional<QString> reasonForErrno(int error);

// The outcome of such a start by its errno: started on 0, else the failure
// with its reason and no advice.
std::optional<StartFailure> failureForErrno(int error);

} // namespace keelstart

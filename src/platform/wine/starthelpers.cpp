/*
 * Holds the paths of the helper programs in function-local statics: the first getter or setter
 * call fills them by lookup, and later calls share that one value.
 */
#include "starthelpers.h"

#include "platform/process/helperprogram.h"

namespace keelstart {

namespace {

// A null name, from a macro the build left undefined, gives an empty path without a lookup.
QString helperLookup(const char *name)
{
    return name ? helperProgramPath(QLatin1String(name)) : QString();
}

#ifdef KEELSTART_WINESTART32_NAME
constexpr const char *kHelper32 = KEELSTART_WINESTART32_NAME;
#else
constexpr const char *kHelper32 = nullptr;
#endif
#ifdef KEELSTART_WINESTART64_NAME
constexpr const char *kHelper64 = KEELSTART_WINESTART64_NAME;
#else
constexpr const char *kHelper64 = nullptr;
#endif

#ifdef KEELSTART_WATCH_NAME
constexpr const char *kWatch = KEELSTART_WATCH_NAME;
#else
constexpr const char *kWatch = nullptr;
#endif

QString &watchSetting()
{
    static QString watch = helperLookup(kWatch);
    return watch;
}

// Every value but Amd64 lands on the 32-bit path, so callers must sort out Invalid first. The
// first call looks up both helpers, whichever is asked for.
QString &helperSetting(WindowsMachine machine)
{
    static QString helper32 = helperLookup(kHelper32);
    static QString helper64 = helperLookup(kHelper64);
    return machine == WindowsMachine::Amd64 ? helper64 : helper32;
}

} // namespace

QString watchProgram()
{
    return watchSetting();
}

void setWatchProgram(const QString &path)
{
    // The reference is to the static itself, so the new path replaces the looked-up one for good.
    watchSetting() = path;
}

QString startHelper(WindowsMachine machine)
{
    return machine == WindowsMachine::Invalid ? QString() : helperSetting(machine);
}

void setStartHelper(WindowsMachine machine, const QString &path)
{
    if (machine != WindowsMachine::Invalid)
        helperSetting(machine) = path;
}

} // namespace keelstart

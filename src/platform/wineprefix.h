#pragma once

#include <QString>

namespace keelstart {

// The user's home folder: $HOME, else the one the password database names.
QString homeFolder();

// The Wine prefix as Wine finds it: $WINEPREFIX without trailing slashes, or
// ~/.wine when the variable is unset or empty. Empty text when the variable
// holds a relative path, which Wine refuses as well. Read afresh at each call.
QString winePrefix();

} // namespace keelstart

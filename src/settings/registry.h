#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>
#include <memory>

namespace keelstart {

enum class RootKey { CurrentUser, LocalMachine };

// The registry object: a root key, and at most one open key, its current key.
//
// Here the registry lives in hive files in Wine's text format:
//   HKEY_CURRENT_USER   $XDG_CONFIG_HOME/keelstart/user.reg (~/.config/... when unset),
//                       created with its folder on the first write;
//   HKEY_LOCAL_MACHINE  $WINEPREFIX/system.reg (~/.wine when unset), only ever read;
//                       in a "#arch=win64" prefix Software\... is looked up under
//                       Software\Wow6432Node\... first.
// The environment is consulted each time a key is opened.
//
// It behaves as the Windows registry does: key and value names compare without
// regard to case and keep the spelling of their creation; values enumerate in
// creation order; every read sees the file as it is now; every write reads the
// latest file under an exclusive lock and replaces it atomically. A hive that
// does not parse is never written; its keys fail to open. The user's hive is
// parsed once per change of the file, not once per read; of the machine hive
// only the sections of the opened key are read.
class TRegistry
{
public:
    TRegistry(); // root HKEY_CURRENT_USER, full access, no current key
    ~TRegistry();
    TRegistry(const TRegistry &) = delete;
    TRegistry &operator=(const TRegistry &) = delete;

    RootKey rootKey() const;
    // Makes `root` the root; closes the current key if the root changes.
    void setRootKey(RootKey root);

    // A path with a leading backslash is taken from the root, any other one
    // relative to the current key if one is open, else to the root. With
    // `create`, missing keys along the path are made. On success the key
    // becomes the current key; on failure the result is false, nothing is
    // raised and the current key stays.
    bool openKey(const QString &path, bool create);
    void closeKey();
    bool hasCurrentKey() const;
    // The current key's full path below the root, or empty text without one.
    QString currentPath() const;

    // REG_DWORD only. Missing, longer than 4 bytes or unreadable:
    // RegistryError "Failed to get data for '%s'"; another type of 4 bytes or
    // less: "Invalid data type for '%s'".
    std::int32_t readInteger(const QString &name) const;
    // Missing or without data: empty text. REG_SZ and REG_EXPAND_SZ up to the
    // first NUL, unexpanded. Another type with data: "Invalid data type for '%s'".
    QString readString(const QString &name) const;
    // Both replace a value of that name of any type; failure (no current key,
    // hive or folder not writable): "Failed to set data for '%s'". When the
    // user's hive cannot be read (it does not parse, is no regular file, is a
    // link to nothing or is larger than 16 MiB), when its lock file cannot be
    // used, or when the change would make it larger than 16 MiB, a second
    // line names the file (and the line) and says that the file was left as
    // it was.
    void writeInteger(const QString &name, std::int32_t value);
    void writeString(const QString &name, const QString &value);
    // Empties `list`, then adds the current key's value names in enumeration order.
    void getValueNames(QStringList &list) const;
    // True exactly when the value was deleted.
    bool deleteValue(const QString &name);

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace keelstart

#pragma once

#include "platform/process/fd.h"

#include <QByteArray>
#include <QString>
#include <sys/stat.h>
#include <sys/types.h>

// Replacing a file as one step that no reader sees half done and no crash
// undoes, made under a lock that every writer of that file takes: the lock
// is held, the latest file read and the new one written by the caller in
// between (see hivefile::update()).
namespace keelstart::atomicfile {

// The file that a replace puts in place: a symbolic link is followed, so the
// link stays and its target is replaced; the folder is the real one, so that
// every path to the file finds the same lock beside it.
struct Target
{
    QByteArray path;
    QByteArray dir;
    QByteArray name;
    bool exists = false;
    mode_t mode = 0; // of the file there, if it exists

    QByteArray lock() const { return dir + '/' + name + ".lock"; }
};

// Finds the target that `path` names now. False for a path that names no
// regular file nor a free place for one in an existing folder (a link to
// nothing or to something other than a regular file, a folder, a device):
// nothing may be locked, made or written there.
bool resolve(const QString &path, Target *target);

// The exclusive lock of one target, released when the object goes. The lock
// is a flock on "<file>.lock" beside the file, created there if need be,
// opened without following a link (a link put in its place must not make us
// create or lock a file elsewhere), and never removed: removing it would let
// two writers lock different files.
class Lock
{
public:
    // Takes the lock, waiting for whoever holds it, and then removes the
    // temporary files that an interrupted writer left beside the file. Not
    // held() when the lock file cannot be opened (`why` then gets a line for
    // the player: which file, and what is wrong) or locked.
    static Lock take(const Target &target, QString *why);

    bool held() const { return m_fd.ok(); }

private:
    Fd m_fd;
};

// The line for the player on why the target's lock file cannot be opened,
// as Lock::take() gives it; empty when it can or does not exist yet. Creates
// nothing.
QString lockProblem(const Target &target);

// Replaces the target by a file holding `bytes`, with the lock held: checks
// that this user may write the file there (the rename itself needs only the
// folder's permission), writes a temporary file in the same folder that has
// a name only once it is complete and flushed to disk, renames it over the
// file and flushes the folder. A new file gets the permissions the umask
// allows, a replaced one keeps its own. False on any failure of the system
// calls: before the rename the file is then as before and no temporary file
// is left; a folder that cannot be flushed after the rename also gives false
// (the new file is in place then, but not known to be durable). `written`
// receives the new file's status.
bool replace(const Target &target, const QByteArray &bytes, struct stat *written);

} // namespace keelstart::atomicfile

// Linked into the static gateway build only. Debian's libsqlite3.a registers
// its full-text search, R*Tree, dbstat and sqlite_stmt extensions at every
// open, which pulls about 450 KB of them into a static binary although the
// history uses none. Defining their registration functions here as no-ops
// keeps the archive's members out (an archive member is linked only for a
// symbol nothing else defines); the core of SQLite is untouched.
#include <sqlite3.h>

extern "C" {
int sqlite3Fts3Init(sqlite3 *) { return SQLITE_OK; }
int sqlite3Fts5Init(sqlite3 *) { return SQLITE_OK; }
int sqlite3RtreeInit(sqlite3 *) { return SQLITE_OK; }
int sqlite3DbstatRegister(sqlite3 *) { return SQLITE_OK; }
int sqlite3StmtVtabInit(sqlite3 *) { return SQLITE_OK; }
}

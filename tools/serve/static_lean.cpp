// Linked into the static gateway build only, as an object, so that its
// definitions come before the archives' and keep their members out of the
// binary (an archive member is linked only for a symbol nothing else
// defines). About 160 KB of a 2.4 MB binary:
//
// - Where the static build links Debian's libsqlite3.a (its own SQLite
//   could not be made: sqlite.cmake), that archive registers its
//   full-text search, R*Tree, dbstat, sqlite_stmt and JSON functions at
//   every open; the history uses none of them, so their registration
//   functions are no-ops here; nor does it ask SQL for a date (dates are
//   the program's own), so date(), time() and strftime() are not
//   registered either. The core of SQLite is untouched.
// - libstdc++'s default terminate handler demangles the type of an uncaught
//   exception, which links the whole demangler; this one says less.
#include <cstdlib>
#include <sqlite3.h>
#include <unistd.h>

#ifndef QUORVANE_OWN_SQLITE
extern "C" {
int sqlite3Fts3Init(sqlite3 *) { return SQLITE_OK; }
int sqlite3Fts5Init(sqlite3 *) { return SQLITE_OK; }
int sqlite3RtreeInit(sqlite3 *) { return SQLITE_OK; }
int sqlite3DbstatRegister(sqlite3 *) { return SQLITE_OK; }
int sqlite3StmtVtabInit(sqlite3 *) { return SQLITE_OK; }
int sqlite3JsonTableFunctions(sqlite3 *) { return SQLITE_OK; }
void sqlite3RegisterJsonFunctions(void) {}
void sqlite3RegisterDateTimeFunctions(void) {}
}
#endif

namespace __gnu_cxx {
void __verbose_terminate_handler()
{
	static const char msg[] = "quorvane: terminated by an uncaught exception\n";
	ssize_t ignored = write(2, msg, sizeof msg - 1);
	(void)ignored;
	std::abort();
}
} // namespace __gnu_cxx

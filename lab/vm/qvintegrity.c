/*
 * qvintegrity FILE
 *
 * Opens the SQLite file FILE as serve would after a power cut (recovering
 * its write-ahead log) and prints what PRAGMA integrity_check says: "ok"
 * alone for a whole file. Exits 1 when it cannot open or read it.
 */
#include <sqlite3.h>
#include <stdio.h>

int main(int argc, char **argv)
{
	sqlite3 *db;
	sqlite3_stmt *st;
	int rc;

	if (argc != 2) {
		fprintf(stderr, "usage: qvintegrity FILE\n");
		return 2;
	}
	if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE, NULL) != SQLITE_OK ||
	    sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, NULL) != SQLITE_OK) {
		printf("cannot open %s: %s\n", argv[1], sqlite3_errmsg(db));
		return 1;
	}
	while ((rc = sqlite3_step(st)) == SQLITE_ROW)
		printf("%s\n", (const char *)sqlite3_column_text(st, 0));
	sqlite3_finalize(st);
	sqlite3_close(db);
	return rc == SQLITE_DONE ? 0 : 1;
}

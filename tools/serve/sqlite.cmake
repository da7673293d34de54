# SQLite for the static build: Debian's own source of it (fetch-sqlite.sh),
# made into an amalgamation without the parts the history never uses and
# compiled with the program's own flags (size, link-time optimisation,
# MIPS16e). Sets sqlite_library to the target to link; when the source
# cannot be had, warns and leaves the system's library in place.
#
# The history uses: tables WITHOUT ROWID with their indexes, INSERT ... ON
# CONFLICT DO UPDATE and INSERT OR REPLACE, INSERT ... SELECT, DELETE,
# ALTER TABLE ADD COLUMN and RENAME TO, DROP TABLE and DROP INDEX,
# sqlite_master, BEGIN IMMEDIATE, the WAL journal, PRAGMA user_version,
# journal_mode and synchronous, a busy timeout, in-memory databases: all
# kept. Everything below it does not use.
set(sqlite_features
  # left out of the parser and keyword table as well
  SQLITE_OMIT_ANALYZE SQLITE_OMIT_AUTHORIZATION
  SQLITE_OMIT_AUTOINCREMENT SQLITE_OMIT_AUTOVACUUM SQLITE_OMIT_BLOB_LITERAL
  SQLITE_OMIT_CAST SQLITE_OMIT_CHECK SQLITE_OMIT_COMPOUND_SELECT SQLITE_OMIT_CTE
  SQLITE_OMIT_EXPLAIN SQLITE_OMIT_FOREIGN_KEY SQLITE_OMIT_GENERATED_COLUMNS
  SQLITE_OMIT_REINDEX SQLITE_OMIT_TCL_VARIABLE
  SQLITE_OMIT_TRIGGER SQLITE_OMIT_VIEW
  SQLITE_OMIT_WINDOWFUNC
  # functions, pragmas and interfaces
  SQLITE_OMIT_AUTOMATIC_INDEX SQLITE_OMIT_CASE_SENSITIVE_LIKE_PRAGMA
  SQLITE_OMIT_COMPILEOPTION_DIAGS SQLITE_OMIT_COMPLETE SQLITE_OMIT_DATETIME_FUNCS
  SQLITE_OMIT_DECLTYPE SQLITE_OMIT_DEPRECATED SQLITE_OMIT_DESERIALIZE
  SQLITE_OMIT_FLAG_PRAGMAS SQLITE_OMIT_GET_TABLE SQLITE_OMIT_INCRBLOB
  SQLITE_OMIT_INTEGRITY_CHECK SQLITE_OMIT_INTROSPECTION_PRAGMAS SQLITE_OMIT_JSON
  SQLITE_OMIT_LOAD_EXTENSION SQLITE_OMIT_LOCALTIME SQLITE_OMIT_LOOKASIDE
  SQLITE_OMIT_PROGRESS_CALLBACK SQLITE_OMIT_SCHEMA_PRAGMAS SQLITE_OMIT_SHARED_CACHE
  SQLITE_OMIT_TRACE SQLITE_OMIT_UTF16 SQLITE_OMIT_XFER_OPT SQLITE_UNTESTABLE)
# One thread uses SQLite; as Debian builds it otherwise (deleted content
# overwritten, LIKE never matching a blob), with this C library's functions.
set(sqlite_defines ${sqlite_features}
  SQLITE_THREADSAFE=0 SQLITE_DEFAULT_MEMSTATUS=0 SQLITE_MAX_EXPR_DEPTH=0
  SQLITE_SECURE_DELETE SQLITE_LIKE_DOESNT_MATCH_BLOBS
  HAVE_FDATASYNC HAVE_GMTIME_R HAVE_LOCALTIME_R HAVE_ISNAN HAVE_USLEEP
  HAVE_STRCHRNUL HAVE_UTIME HAVE_STDINT_H HAVE_INTTYPES_H HAVE_UNISTD_H)

set(sqlite_library SQLite::SQLite3)
option(QUORVANE_OWN_SQLITE "Build SQLite for the static program from Debian's source package" ON)
if(NOT QUORVANE_OWN_SQLITE)
  return()
endif()
set(amalgamation ${CMAKE_BINARY_DIR}/sqlite3)
list(TRANSFORM sqlite_features PREPEND -D OUTPUT_VARIABLE feature_flags)
string(SHA1 stamp "${feature_flags}")
if(NOT EXISTS ${amalgamation}/sqlite3.c OR NOT EXISTS ${amalgamation}/${stamp}.stamp)
  file(REMOVE_RECURSE ${amalgamation})
  execute_process(COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/fetch-sqlite.sh ${amalgamation} ${feature_flags}
    RESULT_VARIABLE made OUTPUT_VARIABLE version ERROR_VARIABLE why
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT made EQUAL 0)
    message(WARNING "${why}SQLite is linked from the system's library instead "
      "(the program is larger; QUORVANE_OWN_SQLITE=OFF says so without trying)")
    return()
  endif()
  file(WRITE ${amalgamation}/${stamp}.stamp "${version}\n")
  file(REMOVE_RECURSE ${amalgamation}/src ${amalgamation}/gen)
endif()
file(STRINGS ${amalgamation}/${stamp}.stamp version)
message(STATUS "SQLite ${version}, Debian's source, built for the static program")
enable_language(C)
add_library(quorvane_sqlite3 STATIC ${amalgamation}/sqlite3.c)
target_include_directories(quorvane_sqlite3 SYSTEM PUBLIC ${amalgamation})
target_compile_definitions(quorvane_sqlite3 PRIVATE ${sqlite_defines})
# its own code's warnings are not ours to fix
target_compile_options(quorvane_sqlite3 PRIVATE -w -Wno-error)
target_compile_definitions(quorvane_sqlite3 INTERFACE QUORVANE_OWN_SQLITE)
set(sqlite_library quorvane_sqlite3)

"""An empty history file as quorvane serve makes it (schema version 2), for
the tests and benches that fill one with rows of their own."""
import sqlite3

SCHEMA = """
CREATE TABLE hourly (mac TEXT NOT NULL, hour INTEGER NOT NULL, down INTEGER NOT NULL,
 up INTEGER NOT NULL, PRIMARY KEY (mac, hour)) WITHOUT ROWID;
CREATE TABLE daily (mac TEXT NOT NULL, day TEXT NOT NULL, down INTEGER NOT NULL,
 up INTEGER NOT NULL, PRIMARY KEY (mac, day)) WITHOUT ROWID;
CREATE TABLE state (key TEXT PRIMARY KEY, value) WITHOUT ROWID;
CREATE TABLE last (mac TEXT PRIMARY KEY, rx INTEGER NOT NULL, tx INTEGER NOT NULL,
 online INTEGER NOT NULL, seen INTEGER NOT NULL, mono INTEGER, boot TEXT, name TEXT) WITHOUT ROWID;
PRAGMA user_version=2;"""


def create(path):
    """The new history file at path, open."""
    db = sqlite3.connect(path)
    db.executescript(SCHEMA)
    return db

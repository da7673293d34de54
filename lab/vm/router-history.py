#!/usr/bin/env python3
"""router-history.py FILE HOSTS DAYS [MAC...]

Writes a history file as serve keeps it after DAYS days of every one of
HOSTS hosts (qvframes' MACs 02:51:00:00:00:01 on, and each MAC given) being
on line every hour up to the last one: the hourly table as large as the
router's will be, so that what a commit writes to the disk is measured on
a file of its steady size, not on a new one.
"""
import sqlite3
import sys
import time

path, hosts, days = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
macs = ["02:51:00:%02X:%02X:%02X" % (i >> 16 & 255, i >> 8 & 255, i & 255) for i in range(1, hosts + 1)]
macs += [m.upper() for m in sys.argv[4:]]
db = sqlite3.connect(path)
db.executescript("""
PRAGMA journal_mode=WAL;
CREATE TABLE hourly (mac TEXT NOT NULL, hour INTEGER NOT NULL, down INTEGER NOT NULL, up INTEGER NOT NULL, PRIMARY KEY (hour, mac)) WITHOUT ROWID;
CREATE INDEX hourly_by_hour ON hourly (hour);
CREATE TABLE daily (mac TEXT NOT NULL, day TEXT NOT NULL, down INTEGER NOT NULL, up INTEGER NOT NULL, PRIMARY KEY (day, mac)) WITHOUT ROWID;
CREATE INDEX daily_by_day ON daily (day, mac, down, up);
CREATE TABLE state (key TEXT PRIMARY KEY, value) WITHOUT ROWID;
CREATE TABLE last (mac TEXT PRIMARY KEY, rx INTEGER NOT NULL, tx INTEGER NOT NULL, online INTEGER NOT NULL, seen INTEGER NOT NULL, mono INTEGER, boot TEXT, name TEXT) WITHOUT ROWID;
PRAGMA user_version=2;
""")
now = int(time.time()) // 3600 * 3600
db.executemany("INSERT INTO hourly VALUES (?, ?, ?, ?)",
               ((m, now - h * 3600, 123456789, 12345678) for m in macs for h in range(1, days * 24 + 1)))
db.commit()
db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
db.close()

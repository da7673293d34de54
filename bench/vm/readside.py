#!/usr/bin/env python3
"""The read side's costs in a QEMU guest, through its gdb stub.

  readside.py PORT ARCH N SAMPLER BASE SIZE STEXT LOCK UNLOCK TABLE

SAMPLER: the sampler run's entry; BASE, SIZE: where the module lies; STEXT:
the kernel's text (MIPS: the exception vectors lie below it); LOCK, UNLOCK:
the glue's entries of the table lock's taking and release; TABLE: the
address of the module's pointer to its chain heads. The table holds N
records and is still.

First the sampler: two runs, each single-stepped from its entry to its
return, the instructions inside the module ("own") and outside it (the
kernel's functions it calls, the TLB refills); prints
"sampler own O kernel K hosts N" for the second run.

Then the listing: a read watchpoint on the MAC of every record (found by
walking the chains), breakpoints at the lock's taking and release, and the
guest's reader let go: between a taking and its release, software
interrupts are off; every record whose MAC is read in that span is counted
in it. Prints "bhoff max_records M sections S records R hosts N" once the
spans held all N records (or nothing came for a minute).
"""
import socket
import sys

from gdbstub import Stub

port, arch, n = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
sampler, base, size, stext, lock, unlock, table = (int(x, 16) for x in sys.argv[4:11])


def vector(pc):
    return arch == "mips" and 0x80000000 <= pc < stext


stub = Stub(port, arch)
stub.breakpoint(sampler)
for run in range(2):
    stub.cmd("c")
    own, kernel = stub.count_to_return(lambda pc: base <= pc < base + size, vector)
    print("run %d own %d kernel %d" % (run, own, kernel), file=sys.stderr, flush=True)
stub.breakpoint(sampler, False)
print("sampler own %d kernel %d hosts %d" % (own, kernel, n), flush=True)

# the records, in chain order: the MAC follows the chain link and the index link
mac_offset = 3 * stub.ptr_size
heads = stub.ptr(table)
print("table at %#x, its chain heads at %#x" % (table, heads), file=sys.stderr, flush=True)
records = []
for b in range(16):
    e = stub.ptr(heads + b * stub.ptr_size)
    while e:
        records.append(e)
        e = stub.ptr(e)
if len(records) != n:
    sys.exit("readside.py: the table holds %d records, not %d" % (len(records), n))
by_mac = {e + mac_offset: e for e in records}
for a in by_mac:
    r = stub.cmd("Z3,%x,1" % a)
    if r != "OK":
        sys.exit("readside.py: cannot watch %#x: %r" % (a, r))
stub.breakpoint(lock)
stub.breakpoint(unlock)

inside = False
stops = 0
span = set()
seen = set()
widest = sections = 0
stub.s.settimeout(60)
try:
    while len(seen) < n or inside:
        r = stub.cmd("c")
        stops += 1
        if stops % 2000 == 0:
            print("%d stops, %d sections, %d records seen" % (stops, sections, len(seen)),
                  file=sys.stderr, flush=True)
        # a watchpoint's stop names the address: "T05rwatch:ADDR;..."
        hit = None
        for part in r[3:].split(";"):
            key, _, value = part.partition(":")
            if key in ("watch", "rwatch", "awatch"):
                hit = int(value, 16)
        if hit is not None:
            e = by_mac.get(hit)
            if inside and e is not None:
                span.add(e)
            # the stub reports the same access again on a continue: step
            # over it with its watchpoint out
            stub.cmd("z3,%x,1" % hit)
            stub.step()
            stub.cmd("Z3,%x,1" % hit)
            pc = stub.reg("pc")
            if pc not in (lock, unlock):
                continue
        else:
            pc = stub.reg("pc")
        if pc == lock:
            inside, span = True, set()
        elif pc == unlock and inside:
            inside = False
            if span:
                sections += 1
                widest = max(widest, len(span))
                seen |= span
except socket.timeout:
    print("readside.py: nothing for a minute; %d of %d records seen, %d stops" % (len(seen), n, stops),
          file=sys.stderr, flush=True)
    stub.s.settimeout(None)
    stub.s.sendall(b"\x03")
    stub._packet()
stub.s.settimeout(None)
stub.breakpoint(lock, False)
stub.breakpoint(unlock, False)
for a in by_mac:
    stub.cmd("z3,%x,1" % a)
stub.cmd("D", reply=False)
print("bhoff max_records %d sections %d records %d hosts %d" % (widest, sections, len(seen), n),
      flush=True)

#!/usr/bin/env python3
"""The read side's costs in a QEMU guest, through its gdb stub.

  readside.py PORT ARCH N SAMPLER BASE SIZE STEXT OFF,OFF,ON,ON TABLE

SAMPLER: the sampler run's entry; BASE, SIZE: where the module lies; STEXT:
the kernel's text (MIPS: the exception vectors lie below it); OFF, ON: the
kernel functions the module holds software interrupts off with (the table
lock's taking, local_bh_disable) and lets them on again with (0 for one the
kernel does not have); TABLE: the address of the module's pointer to its
chain heads. The table holds N records and is still.

First the sampler: two runs, each single-stepped from its entry to its
return, the instructions inside the module ("own") and outside it (the
kernel's functions it calls, the TLB refills); prints
"sampler own O kernel K hosts N" for the second run.

Then, with BHOFF=1 in the environment, the listing: a read watchpoint on the first byte of every record's MAC
(the records found by walking the chains), and the guest's reader let go;
at the first MAC read, which the reader makes holding the table, breakpoints
at the OFF and ON functions. Between a call of an OFF function
from the module and the module's matching call of an ON function, software
interrupts are off; every record whose MAC is read in that span is counted
in it. Prints "bhoff max_records M sections S records R hosts N" once the
spans held all N records; nothing when a minute passed without a stop
before.
"""
import os
import socket
import sys

from gdbstub import Stub

port, arch, n = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
sampler, base, size, stext = (int(x, 16) for x in sys.argv[4:8])
offs = [int(x, 16) for x in sys.argv[8].split(",")]
off_fns, on_fns = {a for a in offs[:2] if a}, {a for a in offs[2:] if a}
table = int(sys.argv[9], 16)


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

if os.environ.get("BHOFF") != "1":
    stub.cmd("D", reply=False)
    sys.exit(0)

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
# the functions' breakpoints are armed at the first MAC read: the kernel
# calls them all the time, and a stop costs the guest a millisecond
armed = False


def from_module():
    """At a function's entry: whether the module called it."""
    ret = stub.ptr(stub.reg("sp")) if arch == "x86_64" else stub.reg("ra")
    return base <= ret < base + size


depth = 0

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
            if not armed:
                # the reader's first read of a record, which it holds the
                # table for: in a span already
                print("first MAC read at pc %#x" % stub.reg("pc"), file=sys.stderr, flush=True)
                for a in off_fns | on_fns:
                    stub.breakpoint(a)
                armed, inside, depth, span = True, True, 1, set()
            if inside and e is not None:
                span.add(e)
            # the stub reports the same access again on a continue: step
            # over it with its watchpoint out
            stub.cmd("z3,%x,1" % hit)
            stub.step()
            stub.cmd("Z3,%x,1" % hit)
            pc = stub.reg("pc")
            if pc not in off_fns | on_fns:
                continue
        else:
            pc = stub.reg("pc")
        if pc in off_fns and from_module():
            depth += 1
            if depth == 1:
                inside, span = True, set()
        elif pc in on_fns and from_module() and depth:
            depth -= 1
            if depth == 0:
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
for a in off_fns | on_fns if armed else ():
    stub.breakpoint(a, False)
for a in by_mac:
    stub.cmd("z3,%x,1" % a)
stub.cmd("D", reply=False)
# a watch that did not see every record gives no figure
if len(seen) == n:
    print("bhoff max_records %d sections %d records %d hosts %d" % (widest, sections, len(seen), n),
          flush=True)

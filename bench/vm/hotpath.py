#!/usr/bin/env python3
"""Counts the instructions of each hot path by single-stepping a QEMU guest.

bench/hotpath.sh runs this against the VM's gdb stub (gdbstub.py). It breaks at the two hook entries and single-steps every hit
from the entry to its return, counting the instructions executed inside the
module (its own code) and outside it (the kernel functions the hook calls,
and on MIPS the TLB refills of the kernel's exception vectors). It stops once each of four paths was seen once:

  ingress    PRE_ROUTING, input device br-lan (a known host's counted packet)
  other      PRE_ROUTING, another input device (the fast exit)
  egress     POST_ROUTING, output device br-lan (a counted packet)
  other_out  POST_ROUTING, another output device

and prints "path NAME own N kernel K in DEV out DEV" for each. With SUFFIX
(the IPv6 hooks: "6") it waits for ingress and egress only and names them
with the suffix (ingress6, egress6).

  hotpath.py PORT ARCH PRE POST BASE SIZE STEXT ETEXT [PROTO [SUFFIX]]
"""
import sys

from gdbstub import Stub

port, arch = int(sys.argv[1]), sys.argv[2]
pre, post, base, size, stext, etext = (int(x, 16) for x in sys.argv[3:9])
# "state": the hooks get the devices in the hook state (third argument);
# "args" (before 4.4): as the third and fourth arguments
proto = sys.argv[9] if len(sys.argv) > 9 else "state"
suffix = sys.argv[10] if len(sys.argv) > 10 else ""
wanted = {"ingress", "egress"} if suffix else {"ingress", "other", "egress", "other_out"}


def vector(pc):
    """MIPS: the exception vectors, below the kernel's text in KSEG0."""
    return 0x80000000 <= pc < stext


def dev_name(stub, dev):
    if dev == 0:
        return ""
    return stub.mem(dev, 16).split(b"\0")[0].decode("latin-1")


stub = Stub(port, arch)
for addr in (pre, post):
    stub.breakpoint(addr)
seen = {}
for _ in range(40):
    r = stub.cmd("c")
    pc = stub.reg("pc")
    if proto == "args":
        indev = dev_name(stub, stub.reg("state"))
        outdev = dev_name(stub, stub.reg("out"))
    else:
        state = stub.reg("state")
        indev = dev_name(stub, stub.ptr(state + stub.ptr_size))
        outdev = dev_name(stub, stub.ptr(state + 2 * stub.ptr_size))
    if pc == pre:
        path = "ingress" if indev == "br-lan" else "other"
    elif pc == post:
        path = "egress" if outdev == "br-lan" else "other_out"
    else:
        continue
    own, kernel = stub.count_to_return(lambda pc: base <= pc < base + size, vector)
    # every hit, for the log: a packet other than the measured one shows here
    print("hit %s own %d kernel %d in %s out %s" % (path, own, kernel, indev or "-", outdev or "-"),
          file=sys.stderr, flush=True)
    if path in wanted and path not in seen:
        seen[path] = (own, kernel)
        print("path %s%s own %d kernel %d in %s out %s" % (path, suffix, own, kernel, indev or "-",
              outdev or "-"), flush=True)
    if len(seen) == len(wanted):
        break
for addr in (pre, post):
    stub.breakpoint(addr, False)
stub.cmd("D")

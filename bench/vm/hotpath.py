#!/usr/bin/env python3
"""Counts the instructions of each hot path by single-stepping a QEMU guest.

bench/hotpath.sh runs this against the VM's gdb stub (the GDB remote serial
protocol, spoken directly: gdb itself would read the instruction at every
step, which QEMU's MIPS stub cannot do for module addresses whose TLB entry
is not loaded). It breaks at the two hook entries and single-steps every hit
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
import os
import socket
import sys

debug = int(os.environ.get("QV_DEBUG", "0"))

port, arch = int(sys.argv[1]), sys.argv[2]
pre, post, base, size, stext, etext = (int(x, 16) for x in sys.argv[3:9])
# "state": the hooks get the devices in the hook state (third argument);
# "args" (before 4.4): as the third and fourth arguments
proto = sys.argv[9] if len(sys.argv) > 9 else "state"
suffix = sys.argv[10] if len(sys.argv) > 10 else ""
wanted = {"ingress", "egress"} if suffix else {"ingress", "other", "egress", "other_out"}

if arch == "x86_64":
    PTR, REG = 8, {"pc": 16, "sp": 7, "state": 3, "out": 2}  # rip, rsp, rdx, rcx
    BP_KIND = 1
elif arch == "mips":
    PTR, REG = 4, {"pc": 37, "sp": 29, "ra": 31, "state": 6, "out": 7}  # pc, sp, ra, a2, a3
    BP_KIND = 4
else:
    sys.exit("hotpath.py: ARCH is x86_64 or mips")


def vector(pc):
    """MIPS: the exception vectors, below the kernel's text in KSEG0."""
    return 0x80000000 <= pc < stext


class Stub:
    def __init__(self, port):
        self.s = socket.create_connection(("127.0.0.1", port))
        # one small packet each way per step: no waiting for more to send
        self.s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""
        self.ack = True
        # the stub stops the guest on connection and may report it at
        # once: let that report go before the first command
        self.s.settimeout(1.0)
        try:
            while self.s.recv(65536):
                pass
        except socket.timeout:
            pass
        self.s.settimeout(None)
        self.s.sendall(b"+")
        if self.cmd("QStartNoAckMode") == "OK":
            self.ack = False

    def _byte(self):
        while not self.buf:
            data = self.s.recv(65536)
            if not data:
                raise EOFError("the gdb stub closed the connection")
            self.buf += data
        b, self.buf = self.buf[:1], self.buf[1:]
        return b

    def _packet(self):
        while self._byte() != b"$":
            pass
        body = b""
        while True:
            b = self._byte()
            if b == b"#":
                break
            body += b
        self._byte(), self._byte()  # checksum
        if self.ack:
            self.s.sendall(b"+")
        return body.decode("latin-1")

    def cmd(self, text, reply=True):
        data = text.encode("latin-1")
        self.s.sendall(b"$%s#%02x" % (data, sum(data) & 0xFF))
        if not reply:
            return None
        while True:
            r = self._packet()
            if debug > 0:
                globals()["debug"] -= 1
                print("%s -> %s" % (text, r), file=sys.stderr, flush=True)
            if r == "OK" or not r.startswith("O"):  # "O...": console output
                return r

    def reg(self, n):
        # the whole register file ('g'): QEMU answers 'p' only to a client
        # that read its register description
        r = self.cmd("g")
        return int.from_bytes(bytes.fromhex(r[2 * PTR * n : 2 * PTR * (n + 1)]), "little")

    def mem(self, addr, n):
        r = self.cmd("m%x,%x" % (addr, n))
        if r.startswith("E"):
            raise IOError("cannot read %#x" % addr)
        return bytes.fromhex(r)

    def ptr(self, addr):
        return int.from_bytes(self.mem(addr, PTR), "little")

    def step(self):
        r = self.cmd("s")
        if not (r.startswith("T") or r.startswith("S")):
            raise RuntimeError("unexpected stop reply " + r)


def dev_name(stub, dev):
    if dev == 0:
        return ""
    return stub.mem(dev, 16).split(b"\0")[0].decode("latin-1")


def count_hit(stub):
    """Single-steps from the entry to the return: (own, kernel) instructions."""
    sp0 = stub.reg(REG["sp"])
    ret = stub.ptr(sp0) if arch == "x86_64" else stub.reg(REG["ra"])
    own = kernel = 0
    pc = stub.reg(REG["pc"])
    while True:
        stub.step()
        new = stub.reg(REG["pc"])
        n = 1
        if arch == "mips":
            if vector(new) and not vector(pc):
                n = 0  # an exception taken: the instruction runs again after it
            elif not (vector(pc) and not vector(new)) and new != pc + 4:
                # QEMU's MIPS stub runs a branch and its delay slot as one
                # step: a step that did not end at the next word ran both
                # (an eret, leaving the vectors, has no delay slot)
                n = 2
        if base <= pc < base + size:
            own += n
        else:
            kernel += n
        pc = new
        if pc == ret:
            sp = stub.reg(REG["sp"])
            if (sp > sp0) if arch == "x86_64" else (sp >= sp0):
                return own, kernel


stub = Stub(port)
for addr in (pre, post):
    r = stub.cmd("Z0,%x,%d" % (addr, BP_KIND))
    if r != "OK":
        sys.exit("hotpath.py: cannot set a breakpoint at %#x: %r" % (addr, r))
seen = {}
for _ in range(40):
    r = stub.cmd("c")
    pc = stub.reg(REG["pc"])
    if proto == "args":
        indev = dev_name(stub, stub.reg(REG["state"]))
        outdev = dev_name(stub, stub.reg(REG["out"]))
    else:
        state = stub.reg(REG["state"])
        indev = dev_name(stub, stub.ptr(state + PTR))
        outdev = dev_name(stub, stub.ptr(state + 2 * PTR))
    if pc == pre:
        path = "ingress" if indev == "br-lan" else "other"
    elif pc == post:
        path = "egress" if outdev == "br-lan" else "other_out"
    else:
        continue
    own, kernel = count_hit(stub)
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
    stub.cmd("z0,%x,%d" % (addr, BP_KIND))
stub.cmd("D")

"""The GDB remote serial protocol against QEMU's gdb stub, spoken directly.

gdb itself would read the instruction at every step, which QEMU's MIPS stub
cannot do for module addresses whose TLB entry is not loaded. Used by
bench/vm/hotpath.py and bench/vm/readside.py.
"""
import os
import socket
import sys

debug = int(os.environ.get("QV_DEBUG", "0"))

# per architecture: pointer size, register numbers in the 'g' reply, the
# breakpoint kind
ARCHES = {
    "x86_64": (8, {"pc": 16, "sp": 7, "a0": 5, "state": 3, "out": 2}, 1),  # rip, rsp, rdi, rdx, rcx
    "mips": (4, {"pc": 37, "sp": 29, "ra": 31, "a0": 4, "state": 6, "out": 7}, 4),  # a0, a2, a3
}


class Stub:
    def __init__(self, port, arch):
        if arch not in ARCHES:
            sys.exit("gdbstub: ARCH is x86_64 or mips")
        self.arch = arch
        self.ptr_size, self.regs, self.bp_kind = ARCHES[arch]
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
        global debug
        data = text.encode("latin-1")
        self.s.sendall(b"$%s#%02x" % (data, sum(data) & 0xFF))
        if not reply:
            return None
        while True:
            r = self._packet()
            if debug > 0:
                debug -= 1
                print("%s -> %s" % (text, r), file=sys.stderr, flush=True)
            if r == "OK" or not r.startswith("O"):  # "O...": console output
                return r

    def reg(self, name):
        # the whole register file ('g'): QEMU answers 'p' only to a client
        # that read its register description
        n, size = self.regs[name], self.ptr_size
        r = self.cmd("g")
        return int.from_bytes(bytes.fromhex(r[2 * size * n : 2 * size * (n + 1)]), "little")

    def mem(self, addr, n):
        r = self.cmd("m%x,%x" % (addr, n))
        if r.startswith("E"):
            raise IOError("cannot read %#x" % addr)
        return bytes.fromhex(r)

    def ptr(self, addr):
        return int.from_bytes(self.mem(addr, self.ptr_size), "little")

    def step(self):
        r = self.cmd("s")
        if not (r.startswith("T") or r.startswith("S")):
            raise RuntimeError("unexpected stop reply " + r)

    def breakpoint(self, addr, on=True):
        r = self.cmd("%s0,%x,%d" % ("Z" if on else "z", addr, self.bp_kind))
        if on and r != "OK":
            sys.exit("gdbstub: cannot set a breakpoint at %#x: %r" % (addr, r))

    def count_to_return(self, inside, vector=lambda pc: False):
        """Single-steps from a function's entry to its return: the
        instructions executed where inside(pc) holds, and elsewhere."""
        sp0 = self.reg("sp")
        ret = self.ptr(sp0) if self.arch == "x86_64" else self.reg("ra")
        own = other = 0
        pc = self.reg("pc")
        while True:
            self.step()
            new = self.reg("pc")
            n = 1
            if self.arch == "mips":
                if vector(new) and not vector(pc):
                    n = 0  # an exception taken: the instruction runs again after it
                elif not (vector(pc) and not vector(new)) and new != pc + 4:
                    # QEMU's MIPS stub runs a branch and its delay slot as one
                    # step: a step that did not end at the next word ran both
                    # (an eret, leaving the vectors, has no delay slot)
                    n = 2
            if inside(pc):
                own += n
            else:
                other += n
            pc = new
            if pc == ret:
                sp = self.reg("sp")
                if (sp > sp0) if self.arch == "x86_64" else (sp >= sp0):
                    return own, other

# gdb (gdb-multiarch) script of bench/hotpath.sh: attached to the VM's gdb
# stub, breaks at the two hook entries and single-steps every hit from the
# entry to its return, counting the instructions executed inside the
# kernel's text (the kernel functions the hook calls) and outside it (the
# module's own code). Stops once each of the four paths was seen once:
#   ingress  PRE_ROUTING hook, input br-lan (a known host's counted packet)
#   other    PRE_ROUTING hook, another input device (the fast exit)
#   egress   POST_ROUTING hook, output br-lan (a counted packet)
#   other_out POST_ROUTING hook, another output device
# Prints "path NAME own N kernel K" lines.
#
# Set before sourcing: qv_args = "PRE POST STEXT ETEXT ARCH" (hex addresses).
import gdb

pre, post, stext, etext = (int(x, 16) for x in qv_args.split()[:4])
arch = qv_args.split()[4]
inferior = gdb.selected_inferior()
ptr = 8 if arch == "x86_64" else 4


def reg(name):
    return int(gdb.parse_and_eval("$" + name)) & ((1 << (8 * ptr)) - 1)


def read_ptr(addr):
    return int.from_bytes(inferior.read_memory(addr, ptr).tobytes(), "little")


def dev_name(dev):
    if dev == 0:
        return ""
    raw = inferior.read_memory(dev, 16).tobytes()
    return raw.split(b"\0")[0].decode("latin-1")


def state_devices():
    # the hook's third argument, struct nf_hook_state: u8 hook, u8 pf,
    # then the input and output device pointers
    state = reg("rdx") if arch == "x86_64" else reg("a2")
    return dev_name(read_ptr(state + ptr)), dev_name(read_ptr(state + 2 * ptr))


def count_hit():
    """Single-steps from the entry to the return; (own, kernel) instructions."""
    if arch == "x86_64":
        sp0 = reg("rsp")
        ret = read_ptr(sp0)
    else:
        sp0 = reg("sp")
        ret = reg("ra")
    own = kernel = 0
    while True:
        pc = reg("pc")
        sp = reg("rsp") if arch == "x86_64" else reg("sp")
        if pc == ret and (sp > sp0 if arch == "x86_64" else sp >= sp0):
            break
        gdb.execute("stepi", to_string=True)
        # QEMU's MIPS stub runs a branch and its delay slot as one step: a
        # step that did not end at the next word ran both
        n = 2 if arch != "x86_64" and reg("pc") != pc + 4 else 1
        if stext <= pc < etext:
            kernel += n
        else:
            own += n
    return own, kernel


gdb.execute("set pagination off")
gdb.execute("break *%#x" % pre, to_string=True)
gdb.execute("break *%#x" % post, to_string=True)
seen = {}
for _ in range(40):
    gdb.execute("continue", to_string=True)
    pc = reg("pc")
    indev, outdev = state_devices()
    if pc == pre:
        path = "ingress" if indev == "br-lan" else "other"
    elif pc == post:
        path = "egress" if outdev == "br-lan" else "other_out"
    else:
        continue
    own, kernel = count_hit()
    if path not in seen:
        seen[path] = (own, kernel)
        print("path %s own %d kernel %d in %s out %s" % (path, own, kernel, indev, outdev), flush=True)
    if len(seen) == 4:
        break
gdb.execute("delete", to_string=True)
gdb.execute("detach", to_string=True)

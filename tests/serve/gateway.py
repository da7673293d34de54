#!/usr/bin/env python3
"""A simulated gateway's files, rewritten every 2 s of real time: DIR/quorvane
(the listing), DIR/arp and DIR/dhcp.leases, each through a temporary file and
a rename, as the module's sampler would change them.

Hosts: a busy downloader at a constant 250000 bytes/s down and 5000 up, a
steady uploader, an idle host, a host behind the wireless port, and one whose
name is HTML. The busy host's name and rate are what the tests look for."""
import os
import sys
import time

HOSTS = [
    # mac, ip, name, ifname, is_ap, down bytes/s, up bytes/s
    ("02:00:00:00:00:01", "192.168.1.10", "busy-pc", "br-lan", 0, 250000, 5000),
    ("02:00:00:00:00:02", "192.168.1.11", "uploader", "br-lan", 0, 2000, 60000),
    ("02:00:00:00:00:03", "192.168.1.12", "printer", "br-lan", 0, 0, 0),
    ("02:00:00:00:00:04", "192.168.1.13", "phone", "ra0", 1, 12000, 3000),
    ("02:00:00:00:00:05", "192.168.1.14", "<img src=x onerror=alert(1)>", "br-lan", 0, 100, 100),
]
HEADER = ("mac:  ifname  is_ap  assoc  online_timer  ageing_timer  rx_bytes  tx_bytes  "
          "rx_rate  tx_rate  max_rx_rate  max_tx_rate  \n")


def put(path, text):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.rename(tmp, path)


def write(d, n):
    """The files after n sampler periods."""
    lines = [HEADER]
    for mac, _, _, ifname, is_ap, down, up in HOSTS:
        rx, tx = down * 2 * n, up * 2 * n
        idle = 0 if up else n
        lines.append(f"{mac}  {ifname}  {is_ap}  1  {2 * n}  {idle}  {rx}  {tx}  "
                     f"{down if n else 0}  {up if n else 0}  {down if n else 0}  {up if n else 0}  \n")
    put(os.path.join(d, "quorvane"), "".join(lines))
    arp = ["IP address       HW type     Flags       HW address            Mask     Device\n"]
    for mac, ip, *_ in HOSTS:
        arp.append(f"{ip:<16} 0x1         0x2         {mac.lower()}     *        br-lan\n")
    put(os.path.join(d, "arp"), "".join(arp))
    # dnsmasq names hold no blanks: the HTML name comes from the alias file.
    leases = [f"{int(time.time()) + 43200} {mac.lower()} {ip} {name if ' ' not in name else '*'} *\n"
              for mac, ip, name, *_ in HOSTS]
    put(os.path.join(d, "dhcp.leases"), "".join(leases))
    put(os.path.join(d, "aliases"),
        "".join(f"{mac} {name}\n" for mac, _, name, *_ in HOSTS if " " in name))


def main():
    d = sys.argv[1]
    os.makedirs(d, exist_ok=True)
    n = 0
    start = time.monotonic()
    while True:
        write(d, n)
        n += 1
        time.sleep(max(0.0, start + 2 * n - time.monotonic()))


if __name__ == "__main__":
    main()

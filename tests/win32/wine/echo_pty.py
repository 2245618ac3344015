#!/usr/bin/env python3
"""Echo peer for the platform tests under Wine: opens a pseudo-terminal, writes
the path of its slave side into the file named by the first argument, and
sends back every byte that arrives until it is terminated."""
import os
import select
import signal
import sys
import tty

master, slave = os.openpty()
tty.setraw(slave)
path = os.ttyname(slave)
with open(sys.argv[1] + ".tmp", "w") as out:
    out.write(path + "\n")
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
while True:
    ready, _, _ = select.select([master], [], [], 1.0)
    if master in ready:
        try:
            data = os.read(master, 4096)
        except OSError:
            continue
        if data:
            os.write(master, data)

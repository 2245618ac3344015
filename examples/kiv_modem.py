#!/usr/bin/env python3
"""A modem line in Python: the library dials through a Hayes modem when the
line opens, runs the jobs over the connection and hangs up when it closes.

    kiv_modem.py DEVICE [STATION]

DEVICE is the modem's serial device. The modem commands are the library's
defaults (AT&FE0X3, ATD with the number the library was built with, ATH);
kiv_modem.c shows how a host sets its own dial command through the C
interface. Against a simulated station behind a modem:  kivsim --pty --modem
"""

import sys

import kiv


def main(argv):
    if len(argv) < 2:
        print("usage: %s DEVICE [STATION]" % argv[0], file=sys.stderr)
        return 2
    device = argv[1]
    station = int(argv[2]) if len(argv) > 2 else 2
    try:
        # Entering the block initialises the modem and dials; leaving it hangs up.
        with kiv.Manager(port=device, station=station, modem=True,
                         timing={"poll_interval": 5}) as m:
            print("connected through the modem")
            if not m.ping():
                print("station %d does not answer" % station, file=sys.stderr)
                return 1
            print("station %d answers, FDL status 0x%02X" % (station, m.fdl_status()))
    except kiv.KivError as error:
        print(error, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

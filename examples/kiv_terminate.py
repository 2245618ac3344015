#!/usr/bin/env python3
"""A terminated transfer in Python: uploads a block and ends the transfer from
the progress function once it passes a percentage, as a Cancel button does
(Manager.terminate() from another thread ends it the same way). The call
raises KivError with result class 8 (terminated) and code 1; the library
resets the line after a terminated job, and the next job runs as usual.

    kiv_terminate.py DEVICE [STATION [BLOCK [PERCENT]]]

Against a simulated station with a block long enough to watch:
    kivsim --pty --pace 19200 --block BIG=some-file
"""

import sys

import kiv


def main(argv):
    if len(argv) < 2:
        print("usage: %s DEVICE [STATION [BLOCK [PERCENT]]]" % argv[0], file=sys.stderr)
        return 2
    device = argv[1]
    station = int(argv[2]) if len(argv) > 2 else 2
    block = argv[3] if len(argv) > 3 else "BIG"
    stop_at = int(argv[4]) if len(argv) > 4 else 30

    def progress(percent):
        print("\rupload %3d %%" % percent, end="", file=sys.stderr)
        return percent >= stop_at  # True terminates the transfer

    with kiv.Manager(port=device, station=station, timing={"poll_interval": 5}) as m:
        try:
            m.upload(block, progress=progress)
            print("\nthe upload ended before %d %%" % stop_at, file=sys.stderr)
            return 1
        except kiv.KivError as error:
            print(file=sys.stderr)
            print(error)
            if error.result != kiv.RESULT_TERMINATED:
                return 1
        if not m.ping():
            print("the station does not answer after the termination", file=sys.stderr)
            return 1
        print("the station answers after the termination")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

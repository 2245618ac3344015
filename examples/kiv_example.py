#!/usr/bin/env python3
"""An example host of the kiv library in Python: connects to a station, reads
two variables, uploads a block with a progress line, downloads it back under
another name and reports a failure with its code and text.

    kiv_example.py DEVICE [STATION [BLOCK]]
"""

import sys

import kiv


def main(argv):
    if len(argv) < 2 or argv[1] == "--help":
        print("usage: %s DEVICE [STATION [BLOCK]]" % argv[0])
        return 2 if len(argv) < 2 else 0
    device = argv[1]
    station = int(argv[2]) if len(argv) > 2 else 2
    block = argv[3] if len(argv) > 3 else "DEMO"

    def progress(percent):
        print("\rprogress %3d %%" % percent, end="\n" if percent == 100 else "", file=sys.stderr)
        return False  # True would terminate the transfer

    try:
        with kiv.Manager(port=device, station=station, timing={"poll_interval": 5}) as m:
            items = ["10 08 00 01 00 00 00 00 00 00", "10 08 00 02 00 00 00 00 00 00"]
            for number, value in enumerate(m.read_vars(items), 1):
                print("variable %d: return code 0x%02X, %s" % (number, value.return_code,
                                                               value.hex(" ")))
            data = m.upload(block, progress=progress)
            print("uploaded block %s: %d bytes" % (block, len(data)))
            m.download(block + "COPY", data)
            print("downloaded it back as %sCOPY" % block)
    except kiv.KivError as error:
        print(error)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

#!/usr/bin/env python3
"""A download in Python: sends a file into a block of the station
(master-driven, with the block's length announced), shows the progress,
uploads the block back and compares it with the file.

    kiv_download.py DEVICE FILE [STATION [BLOCK]]

Against a simulated station:  kivsim --pty  (it prints DEVICE).
"""

import sys

import kiv


def main(argv):
    if len(argv) < 3:
        print("usage: %s DEVICE FILE [STATION [BLOCK]]" % argv[0], file=sys.stderr)
        return 2
    device, path = argv[1], argv[2]
    station = int(argv[3]) if len(argv) > 3 else 2
    block = argv[4] if len(argv) > 4 else "DEMO"
    with open(path, "rb") as f:
        expected = f.read()

    def progress(percent):
        print("\rdownload %3d %%" % percent, end="", file=sys.stderr)
        return False  # True would terminate the transfer

    try:
        with kiv.Manager(port=device, station=station, timing={"poll_interval": 5}) as m:
            m.download_file(block, path, length_text=True, progress=progress)
            print(file=sys.stderr)
            if m.upload(block) != expected:
                print("block %s holds other bytes than %s" % (block, path), file=sys.stderr)
                return 1
            print("downloaded %s into block %s: %d bytes, read back the same"
                  % (path, block, len(expected)))
    except kiv.KivError as error:
        print(error, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

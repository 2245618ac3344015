"""Fixtures: the kivsim station simulator on a fresh pseudo-terminal.

KIVSIM names the simulator program (default: the release build's), and
KIV_LIBRARY the library when the module is not installed next to it."""

import os
import signal
import subprocess

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
KIVSIM = os.environ.get("KIVSIM", os.path.join(ROOT, "build", "release", "tools", "kivsim",
                                               "kivsim"))

# Small timing values, so that the tests run fast.
FAST = {"idle_sleep": 5, "ack_timeout": 200, "response_timeout": 200, "poll_interval": 2,
        "body_timeout": 200, "send_timeout": 200, "status_timeout": 200}


class Station:
    def __init__(self, options):
        if not os.access(KIVSIM, os.X_OK):
            pytest.fail("kivsim not found at %s (set KIVSIM)" % KIVSIM)
        self.process = subprocess.Popen([KIVSIM, "--pty", "--strict", "--quiet"] + options,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                        stdin=subprocess.DEVNULL, text=True)
        self.path = self.process.stdout.readline().strip()
        if not self.path.startswith("/dev/"):
            rest = self.process.communicate(timeout=10)[0]
            pytest.fail("kivsim did not start: %s %s" % (self.path, rest))

    def stop(self):
        """Ends the simulator; its closing line and whether it saw a broken rule."""
        self.process.send_signal(signal.SIGTERM)
        output = self.process.communicate(timeout=10)[0]
        return self.process.returncode, output


@pytest.fixture
def station_factory():
    stations = []

    def start(*options):
        station = Station(list(options))
        stations.append(station)
        return station

    yield start
    for station in stations:
        status, output = station.stop()
        assert status == 0 and " 0 violation(s)" in output, output

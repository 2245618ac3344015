"""The Python module against kivsim on a pseudo-terminal."""

import errno
import importlib.metadata
import os
import signal
import threading
import subprocess
import sys

import pytest

import kiv
from kiv import _native
from conftest import FAST

KNOWN = "12 08 10 02 00 01 00 00 84 00"  # item spec, address length, address
MISSING = "12 08 10 02 00 07 00 00 84 00"


@pytest.fixture
def vars_file(tmp_path):
    path = tmp_path / "vars.txt"
    path.write_text(KNOWN.replace(" ", "") + " 12345678\n")
    return str(path)


def manager(station, **options):
    return kiv.Manager(port=station.path, station=2, master=0, timing=FAST, **options)


def test_reads_and_writes_variables(station_factory, vars_file):
    station = station_factory("--vars", vars_file)
    with manager(station) as m:
        known, missing = m.read_vars([KNOWN, bytes.fromhex(MISSING)])
        assert known == b"\x12\x34\x56\x78" and known.ok and known.length == 32
        assert missing == b"" and not missing.ok
        assert m.write_vars([(KNOWN, b"\xca\xfe")]) == b"\xff"
        assert m.read_vars([KNOWN]) == [b"\xca\xfe"]


def test_uploads_and_downloads_bytes_and_files(station_factory, tmp_path):
    block = bytes(range(256)) * 3
    source = tmp_path / "block.bin"
    source.write_bytes(block)
    station = station_factory("--block", "DEMO=%s" % source)
    with manager(station) as m:
        assert m.upload("DEMO") == block
        m.download("COPY", block[:100])
        assert m.upload("COPY") == block[:100]
        m.download("TD", b"target-driven", target_driven=True)
        assert m.upload("TD") == b"target-driven"
        m.download("EMPTY", b"")
        assert m.upload("EMPTY") == b""

        target = tmp_path / "up.bin"
        m.upload_file("DEMO", target)
        assert target.read_bytes() == block
        m.download_file("FILECOPY", target, target_driven=True)
        assert m.upload("FILECOPY") == block


def test_progress_reaches_python_and_a_true_return_terminates(station_factory, tmp_path):
    source = tmp_path / "big.bin"
    source.write_bytes(b"K" * 4000)
    station = station_factory("--block", "BIG=%s" % source, "--pace", "38400")
    seen = []
    with manager(station, progress=seen.append) as m:
        assert len(m.upload("BIG")) == 4000
        assert seen[-1] == 100 and any(0 < p < 100 for p in seen)

        with pytest.raises(kiv.KivError) as failure:
            m.upload("BIG", progress=lambda percent: percent > 0)
        error = failure.value
        assert (error.result, error.code) == (kiv.RESULT_TERMINATED, 1)
        assert error.text == "the job was terminated on request"
        assert "result class 8" in str(error)
        assert m.ping()


def test_a_callback_exception_ends_the_job_and_reaches_the_caller(station_factory, tmp_path):
    source = tmp_path / "big.bin"
    source.write_bytes(b"K" * 2000)
    station = station_factory("--block", "BIG=%s" % source, "--pace", "38400")

    def broken(percent):
        raise RuntimeError("host failure at %d" % percent)

    with manager(station) as m:
        with pytest.raises(RuntimeError, match="host failure"):
            m.upload("BIG", progress=broken)
        assert m.ping()


def test_failures_carry_the_result_class_the_code_and_the_station_bytes(station_factory):
    station = station_factory()
    m = manager(station)
    with pytest.raises(kiv.KivError) as failure:
        m.read_vars([KNOWN])  # the line is not open yet
    assert (failure.value.result, failure.value.code) == (kiv.RESULT_FAILED, 0x503)
    assert failure.value.name == "NOT_CONNECTED"
    with m:
        with pytest.raises(kiv.KivError) as failure:
            m.upload("NOSUCHBLOCK")
        error = failure.value
        assert error.result == kiv.RESULT_REFUSED
        assert (error.error_class, error.error_code) == (0x81, 0x04)
        assert "error class 0x81, error code 0x04" in str(error)


def test_the_with_block_closes_the_line_and_the_manager_opens_again(station_factory):
    station = station_factory()
    m = manager(station)
    with m:
        assert m.ping()
        # The device is opened exclusively while the first manager holds it.
        with pytest.raises(kiv.KivError) as failure:
            manager(station).open()
        assert failure.value.result == kiv.RESULT_FAILED
    with manager(station) as other:
        assert other.ping()
    with m:
        assert m.ping()
    m.open()
    assert m.ping()
    m.close()


def test_each_manager_maps_its_device_at_open_to_a_port_number_of_its_own(station_factory,
                                                                            tmp_path):
    station = station_factory()
    notices = []
    kiv.set_notice_handler(lambda caption, text: notices.append(caption))
    try:
        missing = kiv.Manager(port=str(tmp_path / "missing"), timing=FAST)
        present = manager(station)
        # Before, the later Manager's device took the earlier one's port number.
        with pytest.raises(kiv.KivError) as failure:
            missing.open()
        assert failure.value.result == kiv.Result.FAILED
        assert notices == ["Error COM-Port: Create()"]
        with present:
            assert present.ping()
            with pytest.raises(kiv.KivError):
                missing.open()
            assert present.ping()
    finally:
        kiv.set_notice_handler(None)


def test_ctrl_c_during_a_job_terminates_it_and_reaches_the_caller(station_factory, tmp_path):
    source = tmp_path / "big.bin"
    source.write_bytes(b"K" * 6000)
    station = station_factory("--block", "BIG=%s" % source, "--pace", "19200")
    sent = []

    def interrupt(percent):
        if percent > 0 and not sent:
            sent.append(percent)
            os.kill(os.getpid(), signal.SIGINT)

    with manager(station) as m:
        with pytest.raises(KeyboardInterrupt):
            m.upload("BIG", progress=interrupt)
        assert m.last_error == kiv.ERR_TERMINATED
        assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
        assert m.ping()


def test_program_setup_universal_de2_and_status(station_factory):
    station = station_factory("--status", "33")
    with manager(station) as m:
        assert m.stop() == 0xFF
        assert m.start() == 0xFF
        assert m.associate(1, 2, 3, 4) == (1, 2, 3, 4)
        assert m.universal(b"\x31\x01\x02", b"\xaa\xbb") == b"\x31\x01\x02\xaa\xbb"
        assert m.de2(b"\x05\x01") == b"\x00\x05\x01"
        assert m.fdl_status() == 0x33


def test_version_of_the_package_and_the_library():
    assert kiv.library_version() == importlib.metadata.version("kiv")


def test_library_lookup_order(tmp_path, monkeypatch):
    beside = tmp_path / "libkiv.so.1"
    beside.write_bytes(b"")
    found = _native.candidates(str(tmp_path), {"KIV_LIBRARY": "/opt/kiv/libkiv.so"})
    assert found[0] == "/opt/kiv/libkiv.so"
    assert found[1] == str(beside)
    assert "libkiv.so.1" in found[2:]  # the loader's search path
    assert _native.candidates(str(tmp_path), {})[0] == str(beside)

    # An explicit library that does not load is not silently replaced.
    with pytest.raises(OSError, match="missing.so"):
        _native.load(str(tmp_path), {"KIV_LIBRARY": str(tmp_path / "missing.so")})


def test_the_example_script_runs_against_a_station(station_factory, tmp_path):
    source = tmp_path / "demo.bin"
    source.write_bytes(bytes(range(200)))
    variables = tmp_path / "vars.txt"
    variables.write_text("10080001000000000000 1234\n10080002000000000000 6B6976 9\n")
    station = station_factory("--vars", str(variables), "--block", "DEMO=%s" % source)
    script = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "kiv_example.py")
    done = subprocess.run([sys.executable, script, station.path], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "variable 1: return code 0xFF, 12 34" in done.stdout
    assert "uploaded block DEMO: 200 bytes" in done.stdout


def test_defaults_are_the_c_interfaces():
    m = kiv.Manager(port="COM3")
    config = m.config()
    assert (config["baud"], config["parity"], config["data_bits"], config["stop_bits"]) == (
        115200, "even", 8, 1)
    assert config["port_number"] == m.port_number == 2
    m.destroy()


def test_line_settings_as_values(station_factory):
    station = station_factory()
    with manager(station, baud=19200, parity="odd") as m:
        assert m.ping()
        m.set_line(baud=38400, parity="none", data_bits=7, stop_bits=2)
        config = m.config()
        assert (config["baud"], config["parity"], config["data_bits"], config["stop_bits"]) == (
            38400, "none", 7, 2)
        assert m.ping()
        with pytest.raises(kiv.KivError) as failure:
            m.set_line(baud=4800)
        assert failure.value.code == kiv.ErrorCode.ERR_LINE_SETTING
        assert failure.value.name == "LINE_SETTING"


def test_a_failed_open_and_a_failed_reopen_say_why(tmp_path):
    kiv.set_notice_handler(lambda caption, text: None)
    try:
        with pytest.raises(kiv.KivError) as failure:
            kiv.Manager(port=str(tmp_path / "missing"), timing=FAST).open()
        assert failure.value.code == kiv.ERR_OPEN_FAILED
        assert failure.value.open_error == errno.ENOENT
        assert os.strerror(errno.ENOENT) in str(failure.value)
        # A line whose device goes away: the change of settings cannot reopen
        # it, says so, and leaves it closed with the settings it had.
        master, slave = os.openpty()
        path = os.ttyname(slave)
        os.close(slave)
        with kiv.Manager(port=path, timing=FAST) as m:
            os.close(master)
            with pytest.raises(kiv.KivError) as failure:
                m.set_line(baud=19200, parity="none")
            assert failure.value.code == kiv.ERR_REOPEN_FAILED
            assert failure.value.open_error in (errno.ENOENT, errno.EIO)
            assert m.open_error == failure.value.open_error
            assert m.config()["baud"] == 115200 and m.config()["parity"] == "even"
            with pytest.raises(kiv.KivError) as failure:
                m.fdl_status()
            assert failure.value.code == kiv.ERR_NOT_CONNECTED
    finally:
        kiv.set_notice_handler(None)


def test_a_system_code_is_never_taken_for_a_library_code():
    failure = kiv.KivError("job", kiv.Result.SYSTEM, 1)
    assert failure.system and failure.code == 1 and not isinstance(failure.code, kiv.ErrorCode)
    assert failure.name == "" and failure.text == os.strerror(1)
    assert kiv.system_error_text(1) == os.strerror(1) != kiv.error_text(kiv.ERR_TERMINATED)


def test_codes_and_result_classes_are_named():
    assert kiv.ERR_NOT_CONNECTED == 0x503 and kiv.ErrorCode(0x102).name == "ERR_FCS"
    assert kiv.Result(4) is kiv.Result.REFUSED and kiv.RESULT_TERMINATED == 8
    for code in kiv.ErrorCode:
        if code != kiv.ERR_NONE:
            assert "ERR_" + kiv.error_name(code) == code.name
    assert kiv.result_text(kiv.Result.NO_ANSWER) != kiv.result_text(-1)


def test_hmi_calls_and_the_download_type(station_factory, tmp_path):
    station = station_factory()
    block = bytes(range(200))
    with manager(station) as m:
        assert m.hmi_ping() == 0
        m.hmi_download("HMI", block)
        assert m.hmi_upload("HMI") == block
        m.set_download_type(kiv.DownloadType.TARGET_DRIVEN)
        m.hmi_download("HMI2", block[:50])
        assert m.upload("HMI2") == block[:50]
        path = tmp_path / "hmi.bin"
        m.hmi_upload_file("HMI", path)
        assert path.read_bytes() == block
        m.hmi_download_file("HMI3", path)
        assert m.upload("HMI3") == block
        with pytest.raises(kiv.KivError) as failure:
            m.hmi_upload("NOSUCHBLOCK")
        assert failure.value.result == kiv.Result.REFUSED
        assert failure.value.code == kiv.ERR_STATION_REFUSED
        assert m.station_error == (0x81, 0x04)
        with pytest.raises(kiv.KivError):
            m.set_download_type(2)  # type: ignore[arg-type]
    assert m.hmi_ping() == (1 << 16) | kiv.ERR_NOT_CONNECTED


def test_message_handler_and_frame_trace(station_factory):
    station = station_factory()
    messages = []
    frames = []
    with manager(station, message_handler=messages.append) as m:
        kiv.set_frame_trace(lambda from_master, data: frames.append((from_master, data)))
        try:
            assert m.fdl_status() == 0
        finally:
            kiv.set_frame_trace(None)
        assert messages and isinstance(messages[0], kiv.HostMessage)
        assert any(master and data[:1] == b"\x10" for master, data in frames)
        assert any(not master for master, _ in frames)
        count = len(frames)
        m.set_message_handler(None)
        assert m.ping() and len(frames) == count


def test_modem_line_dials_the_number_and_a_dial_can_be_abandoned(station_factory):
    station = station_factory("--modem")
    m = kiv.Manager(port=station.path, modem=True, dial_number="0123", timing=dict(
        FAST, modem_connect_timeout=5000, modem_hangup_timeout=500))
    assert m.config()["modem_texts"]["dial_command"] == "ATD0123\r"
    with m:
        assert m.ping()

    silent = station_factory("--modem", "--dial", "silent")
    waiting = kiv.Manager(port=silent.path, modem=True, timing=dict(
        FAST, modem_connect_timeout=20000, modem_hangup_timeout=500))
    timer = threading.Timer(0.3, kiv.abandon_dial)
    timer.start()
    try:
        with pytest.raises(kiv.KivError) as failure:
            waiting.open()
    finally:
        timer.cancel()
    assert failure.value.result == kiv.Result.MODEM_ABANDONED
    waiting.destroy()


def test_every_public_call_has_a_docstring():
    for name in kiv.__all__:
        assert getattr(kiv, name).__doc__, name
    for name, member in vars(kiv.Manager).items():
        if not name.startswith("_") and callable(member):
            assert member.__doc__, name

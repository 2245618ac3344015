"""The kiv library from Python: the master side of a serial link to controller
stations, through the library's C interface (ctypes, no compiled extension).

    with kiv.Manager(port="/dev/ttyUSB0", station=2) as m:
        values = m.read_vars(["12 08 10 02 00 01 00 00 84 00"])
        block = m.upload("DEMO", progress=lambda percent: print(percent))

Every call blocks until its job has ended. A failure raises KivError with the
result class, the detailed code and their texts.
"""

import ctypes
import os
import threading

from . import _native
from ._native import EVENT_DONE, EVENT_PROGRESS

__all__ = ["Manager", "KivError", "VarValue", "library", "library_version", "RESULT_TERMINATED"]

RESULT_OK = 0
RESULT_FAILED = 1
RESULT_SYSTEM = 2
RESULT_TIMEOUT = 3
RESULT_REFUSED = 4
RESULT_BODY_TIMEOUT = 5
RESULT_TERMINATED = 8
RESULT_MODEM_ABANDONED = 16

BAUD_RATES = (9600, 19200, 38400, 57600, 115200)
PARITIES = ("none", "odd", "even")

_lib = None
_lib_lock = threading.Lock()


def library():
    """The loaded shared library (loaded on first use)."""
    global _lib
    with _lib_lock:
        if _lib is None:
            _lib = _native.load()
        return _lib


def library_version():
    """The version of the loaded library, e.g. "1.0.0"."""
    return library().kiv_version().decode()


def _text(raw):
    return raw.decode("utf-8", "replace") if raw else ""


class KivError(Exception):
    """A call that did not succeed. result: the result class; code: the
    detailed code (for result class 2 the system's); error_class and
    error_code: the station's bytes after result class 4."""

    def __init__(self, operation, result, code, error_class=0, error_code=0):
        lib = library()
        self.operation = operation
        self.result = result
        self.code = code
        self.error_class = error_class
        self.error_code = error_code
        self.result_text = _text(lib.kiv_result_text(result))
        self.text = _text(lib.kiv_error_text(code))
        self.name = _text(lib.kiv_error_name(code))
        if result == RESULT_REFUSED:
            detail = "the station refused with error class 0x%02X, error code 0x%02X" % (
                error_class, error_code)
        else:
            detail = "code %d (0x%X%s): %s" % (code, code, ", " + self.name if self.name else "",
                                                self.text)
        super().__init__("%s: result class %d (%s); %s" % (operation, result, self.result_text,
                                                          detail))


class VarValue(bytes):
    """A variable's value as bytes, with the station's item answer:
    return_code (0xFF: delivered), transport_size and length as on the wire."""

    def __new__(cls, data=b"", return_code=0xFF, transport_size=4, length=None):
        value = super().__new__(cls, data)
        value.return_code = return_code
        value.transport_size = transport_size
        if length is None:
            length = len(data) * 8 if transport_size == 4 else len(data)
        value.length = length
        return value

    @property
    def ok(self):
        return self.return_code == 0xFF


def _item(item):
    """An item as bytes: item spec, address length, address; given as bytes or
    as hex text ("12 08 10 02 ...")."""
    if isinstance(item, str):
        item = bytes.fromhex(item.replace(":", " ").replace("-", " "))
    item = bytes(item)
    if len(item) < 2 or len(item) > 12:
        raise ValueError("an item is 2 to 12 bytes: item spec, address length, address")
    out = _native.VarItem()
    out.item_spec = item[0]
    out.address_length = item[1]
    out.address[: len(item) - 2] = list(item[2:])
    return out


def _bytes_arg(data):
    data = bytes(data)
    return (ctypes.c_uint8 * max(1, len(data))).from_buffer_copy(data.ljust(1, b"\0")), len(data)


_KIV_CREATE_SHARED = 0x1  # kiv_c.h


class Manager:
    """One manager with its own line.

    port: a device path (mapped to COM port_number + 1, process-wide) or a
    name "COMn". baud 9600..115200, parity "none"/"odd"/"even", data_bits 7/8,
    stop_bits 1/2. timing: values by name of the C record (e.g.
    {"poll_interval": 2}). progress: a function of the percent, called on the
    waiting thread about every 50 ms while a job runs; a true return
    terminates the job. The line opens with open() or on entering a with
    block. independent (the default): the Manager's calls run beside those of
    every other Manager of the process, one line each at the same time; False
    makes it shared, so that only one call of all shared managers waits at a
    time.
    """

    def __init__(self, port=None, station=2, master=0, baud=9600, parity="none", data_bits=8,
                 stop_bits=1, port_number=0, timing=None, modem=False, progress=None,
                 independent=True):
        self._lib = library()
        self.station = station
        self.master = master
        self.progress = progress
        self._active_progress = None
        self._callback_error = None
        self._handle = ctypes.c_void_p()
        flags = 0 if independent else _KIV_CREATE_SHARED
        if self._lib.kiv_create_ex(ctypes.byref(self._handle), flags) != 0:
            raise MemoryError("kiv_create_ex failed")
        self._callback = _native.Callback(self._on_event)
        self._lib.kiv_set_callback(self._handle, self._callback, None)

        config = _native.Config()
        self._lib.kiv_default_config(ctypes.byref(config))
        if port is not None and str(port).upper().startswith("COM") and str(port)[3:].isdigit():
            port_number = int(str(port)[3:]) - 1
        elif port is not None:
            if self._lib.kiv_map_com_port(port_number, os.fsencode(port)) != 0:
                raise ValueError("port number %d cannot be mapped" % port_number)
        config.port_number = port_number
        config.baud_rate_index = BAUD_RATES.index(baud)
        config.parity_index = PARITIES.index(parity)
        config.byte_size_index = {7: 0, 8: 1}[data_bits]
        config.stop_bits_index = {1: 0, 2: 1}[stop_bits]
        config.modem = 1 if modem else 0
        for name, value in (timing or {}).items():
            if not hasattr(config.timing, name):
                raise ValueError("no timing value " + name)
            setattr(config.timing, name, value)
        self._config = config

    # --- lifecycle -------------------------------------------------------
    def open(self):
        self._check("open", self._lib.kiv_open(self._handle, ctypes.byref(self._config)))
        return self

    def close(self):
        """Closes the line when it is open."""
        if self._handle:
            self._lib.kiv_close(self._handle)

    def destroy(self):
        if self._handle:
            self._lib.kiv_destroy(self._handle)
            self._handle = ctypes.c_void_p()

    def __enter__(self):
        return self.open()

    def __exit__(self, *exc):
        self.destroy()
        return False

    def __del__(self):
        try:
            self.destroy()
        except Exception:  # interpreter shutdown
            pass

    # --- status ------------------------------------------------------------
    @property
    def last_error(self):
        return self._lib.kiv_last_error(self._handle)

    @property
    def file_progress(self):
        return self._lib.kiv_file_progress(self._handle)

    def terminate(self):
        """Ends the running job (result class 8); any thread may call it."""
        self._lib.kiv_terminate(self._handle)

    def set_timeout(self, total_ms):
        self._check("set_timeout", self._lib.kiv_set_timeout(self._handle, total_ms))

    def set_timing(self, **values):
        """Changes timing values in place, also while the line is open."""
        config = _native.Config()
        self._check("get_config", self._lib.kiv_get_config(self._handle, ctypes.byref(config)))
        for name, value in values.items():
            if not hasattr(config.timing, name):
                raise ValueError("no timing value " + name)
            setattr(config.timing, name, value)
        self._check("set_timing", self._lib.kiv_set_timing(self._handle,
                                                           ctypes.byref(config.timing)))

    def _on_event(self, _user, event, value):
        try:
            if event == EVENT_PROGRESS and self._active_progress is not None:
                return 1 if self._active_progress(value) else 0
        except Exception as error:  # kept for the caller: it must not cross the C boundary
            self._callback_error = error
            return 1  # ends the job
        return 0

    def _check(self, operation, result):
        if result != RESULT_OK:
            error_class, error_code = ctypes.c_uint8(), ctypes.c_uint8()
            self._lib.kiv_station_error(self._handle, ctypes.byref(error_class),
                                        ctypes.byref(error_code))
            raise KivError(operation, result, self._lib.kiv_last_error(self._handle),
                           error_class.value, error_code.value)

    def _job(self, operation, call, progress=None):
        self._active_progress = progress if progress is not None else self.progress
        self._callback_error = None
        try:
            result = call()
        finally:
            self._active_progress = None
        if self._callback_error is not None:
            error, self._callback_error = self._callback_error, None
            raise error
        self._check(operation, result)

    def _addresses(self, station, master):
        return (self.station if station is None else station,
                self.master if master is None else master)

    # --- jobs --------------------------------------------------------------
    def read_vars(self, items, station=None, master=None):
        """Reads variables; returns one VarValue per item (empty, with the
        station's return code, for an item it did not deliver)."""
        items = list(items)
        addresses = (_native.VarItem * max(1, len(items)))(*[_item(i) for i in items])
        values = (_native.VarValue * max(1, len(items)))()
        st, ma = self._addresses(station, master)
        self._job("read_vars", lambda: self._lib.kiv_read_vars(
            self._handle, st, ma, addresses, len(items), values))
        return [VarValue(bytes(v.data[: v.byte_count]), v.return_code, v.transport_size, v.length)
                for v in values[: len(items)]]

    def write_vars(self, pairs, station=None, master=None):
        """Writes (item, value) pairs; a value is bytes (transport size 4, the
        length in bits) or a VarValue. Returns the station's answer bytes."""
        pairs = list(pairs)
        count = len(pairs)
        addresses = (_native.VarItem * max(1, count))()
        values = (_native.VarValue * max(1, count))()
        for i, (item, value) in enumerate(pairs):
            addresses[i] = _item(item)
            if not isinstance(value, VarValue):
                value = VarValue(bytes(value))
            if len(value) > _native.VALUE_SIZE - 1:
                raise ValueError("a value is at most %d bytes" % (_native.VALUE_SIZE - 1))
            values[i].return_code = 0
            values[i].transport_size = value.transport_size
            values[i].length = value.length
            values[i].byte_count = len(value)
            values[i].data[: len(value)] = list(value)
        answers = (ctypes.c_uint8 * max(1, count))()
        answer_count = ctypes.c_uint32()
        st, ma = self._addresses(station, master)
        self._job("write_vars", lambda: self._lib.kiv_write_vars(
            self._handle, st, ma, addresses, values, count, answers, ctypes.byref(answer_count)))
        return bytes(answers[: min(count, answer_count.value)])

    def upload(self, name, progress=None, station=None, master=None):
        """Uploads a block; returns its bytes."""
        data = ctypes.POINTER(ctypes.c_uint8)()
        length = ctypes.c_uint32()
        st, ma = self._addresses(station, master)
        try:
            self._job("upload", lambda: self._lib.kiv_upload(
                self._handle, st, ma, _name(name), ctypes.byref(data), ctypes.byref(length)),
                progress)
            return ctypes.string_at(data, length.value)
        finally:
            self._lib.kiv_free(data)

    def download(self, name, data, target_driven=False, length_text=b"", progress=None,
                 station=None, master=None):
        """Downloads bytes into a block, master-driven or target-driven; the
        begin request carries length_text."""
        buffer, size = _bytes_arg(data)
        text, text_size = _bytes_arg(length_text)
        call = self._lib.kiv_download_target if target_driven else self._lib.kiv_download_master
        st, ma = self._addresses(station, master)
        self._job("download", lambda: call(self._handle, st, ma, _name(name), buffer, size, text,
                                           text_size), progress)

    def upload_file(self, name, path, progress=None, station=None, master=None):
        st, ma = self._addresses(station, master)
        self._job("upload_file", lambda: self._lib.kiv_file_upload(
            self._handle, st, ma, _name(name), os.fsencode(path)), progress)

    def download_file(self, name, path, target_driven=False, length_text=True, progress=None,
                      station=None, master=None):
        call = (self._lib.kiv_file_download_target if target_driven
                else self._lib.kiv_file_download_master)
        st, ma = self._addresses(station, master)
        self._job("download_file", lambda: call(self._handle, st, ma, _name(name),
                                                os.fsencode(path), 1 if length_text else 0),
                  progress)

    def start(self, station=None, master=None):
        """Starts the station's program; returns 0xFF (confirmed)."""
        return self._program("start", self._lib.kiv_start, station, master)

    def stop(self, station=None, master=None):
        return self._program("stop", self._lib.kiv_stop, station, master)

    def _program(self, operation, call, station, master):
        result = ctypes.c_uint8()
        st, ma = self._addresses(station, master)
        self._job(operation, lambda: call(self._handle, st, ma, ctypes.byref(result)))
        return result.value

    def universal(self, parameters, data=b"", station=None, master=None):
        """A universal request; returns the answer's bytes."""
        return self._bytes_request("universal", self._lib.kiv_universal, parameters, data,
                                   station, master)

    def de2(self, parameters, data=b"", station=None, master=None):
        """A DE2 request (the library puts 0x00 in front of parameters)."""
        return self._bytes_request("de2", self._lib.kiv_de2, parameters, data, station, master)

    def _bytes_request(self, operation, call, parameters, data, station, master):
        params, params_size = _bytes_arg(parameters)
        body, body_size = _bytes_arg(data)
        answer = (ctypes.c_uint8 * _native.ANSWER_SIZE)()
        length = ctypes.c_uint32()
        st, ma = self._addresses(station, master)
        self._job(operation, lambda: call(self._handle, st, ma, params, params_size, body,
                                          body_size, answer, len(answer), ctypes.byref(length)))
        return bytes(answer[: length.value])

    def associate(self, setup_byte, value1, value2, value3, station=None, master=None):
        """The setup exchange; returns the station's (setup_byte, v1, v2, v3)."""
        setup = _native.Association(setup_byte, 0, value1, value2, value3)
        st, ma = self._addresses(station, master)
        self._job("associate", lambda: self._lib.kiv_associate(self._handle, st, ma,
                                                               ctypes.byref(setup)))
        return setup.setup_byte, setup.value1, setup.value2, setup.value3

    def fdl_status(self, station=None, master=None):
        """The station's link status byte."""
        status = ctypes.c_uint8()
        st, ma = self._addresses(station, master)
        self._job("fdl_status", lambda: self._lib.kiv_fdl_status(self._handle, st, ma,
                                                                 ctypes.byref(status)))
        return status.value

    def ping(self, station=None, master=None):
        """True when the station answered its link status."""
        st, ma = self._addresses(station, master)
        return self._lib.kiv_hmi_ping(self._handle, st, ma) == 0


def _name(name):
    return name.encode() if isinstance(name, str) else bytes(name)

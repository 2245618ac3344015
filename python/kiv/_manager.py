"""Manager: one line and its calls."""

import ctypes
import os
import signal
import threading
from types import FrameType, TracebackType
from typing import Any, Callable, Dict, Iterable, List, Optional, Set, Tuple, Type, Union

from . import _native
from ._codes import ErrorCode, KivError, Result
from ._library import _text, library
from ._native import EVENT_PROGRESS
from ._types import (_PARITY_CHARS, BAUD_RATES, PARITIES, DownloadType, HostMessage, Item,
                     VarValue, _bytes_arg, _item, _name, _parity_index, _set_timing)


class _PortNumbers:
    """The COM port numbers this module maps devices to: one per open line,
    so that no two lines of the process share one. They are handed out from
    the highest the library takes (98, COM99) downwards, as far as LOWEST,
    which keeps them clear of the low numbers a host gives its own lines."""

    HIGHEST, LOWEST = 98, 50

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._used: Set[int] = set()

    def take(self) -> int:
        with self._lock:
            for number in range(self.HIGHEST, self.LOWEST - 1, -1):
                if number not in self._used:
                    self._used.add(number)
                    return number
        raise RuntimeError("every port number of the module is in use")

    def give_back(self, number: int) -> None:
        with self._lock:
            self._used.discard(number)


_port_numbers = _PortNumbers()

SignalHandler = Union[Callable[[int, Optional[FrameType]], Any], int, signal.Handlers, None]


class _InterruptGuard:
    """While a job call waits on the main thread, Ctrl-C terminates the job
    instead of raising inside the library's callback (where it would be lost);
    once the call has returned, the interrupt is raised (or handed to the
    handler that was installed)."""

    def __init__(self, terminate: Callable[[], None]) -> None:
        self._terminate = terminate
        self._previous: SignalHandler = None
        self._installed = False
        self.interrupted = False

    def __enter__(self) -> "_InterruptGuard":
        if threading.current_thread() is threading.main_thread():
            previous = signal.getsignal(signal.SIGINT)
            if callable(previous):
                self._previous = previous
                signal.signal(signal.SIGINT, self._on_interrupt)
                self._installed = True
        return self

    def _on_interrupt(self, _signum: int, _frame: Optional[FrameType]) -> None:
        self.interrupted = True
        self._terminate()

    def __exit__(self, kind: Optional[Type[BaseException]], value: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> None:
        if not self._installed:
            return
        signal.signal(signal.SIGINT, self._previous)
        if self.interrupted and kind is None:
            previous = self._previous
            if previous is signal.default_int_handler or not callable(previous):
                raise KeyboardInterrupt
            previous(signal.SIGINT, None)


_KIV_CREATE_SHARED = 0x1  # kiv_c.h


class Manager:
    """One manager with its own line.

    port: a device path, or a device server's "tcp://HOST:PORT" or
    "rfc2217://HOST:PORT", mapped at open() to a COM port number of this
    manager's own; or a name "COMn". baud 9600..115200, parity "none"/"odd"/
    "even", data_bits 7/8, stop_bits 1/2 (the defaults are the library's:
    115200 baud, 8 data bits, even parity, one stop bit). timing: values by
    name of the C record (e.g. {"poll_interval": 2}). modem: the line runs
    over a Hayes modem, dialling dial_number (put into "ATD<number>\\r"), with
    modem_texts by name of the C record (commands end with "\\r") and
    link_mode. progress: a function of the percent, called on the waiting
    thread about every 50 ms while a job runs; a true return terminates the
    job. message_handler: a function of each HostMessage while a call waits.
    The line opens with open() or on entering a with block, and closes with
    close() or on leaving it; the manager can be opened again.
    independent (the default): the Manager's calls run beside those of every
    other Manager of the process, one line each at the same time; False makes
    it shared, so that only one call of all shared managers waits at a time.
    """

    def __init__(self, port: Optional[Union[str, "os.PathLike[str]"]] = None, station: int = 2,
                 master: int = 0, baud: int = 115200, parity: str = "even", data_bits: int = 8,
                 stop_bits: int = 1, port_number: int = 0,
                 timing: Optional[Dict[str, int]] = None, modem: bool = False,
                 dial_number: Optional[str] = None,
                 modem_texts: Optional[Dict[str, str]] = None,
                 link_mode: Optional[int] = None,
                 progress: Optional[Callable[[int], Any]] = None,
                 message_handler: Optional[Callable[[HostMessage], None]] = None,
                 independent: bool = True) -> None:
        self._lib = library()
        self.station = station
        self.master = master
        self.progress = progress
        self._active_progress: Optional[Callable[[int], Any]] = None
        self._callback_error: Optional[BaseException] = None
        self._message_hook: Any = None
        self._device: Optional[bytes] = None
        self._mapped: Optional[int] = None
        self._handle = ctypes.c_void_p()
        flags = 0 if independent else _KIV_CREATE_SHARED
        if self._lib.kiv_create_ex(ctypes.byref(self._handle), flags) != 0:
            raise MemoryError("kiv_create_ex failed")
        self._callback = _native.Callback(self._on_event)
        self._lib.kiv_set_callback(self._handle, self._callback, None)

        config = _native.Config()
        self._lib.kiv_default_config(ctypes.byref(config))
        name = os.fspath(port) if port is not None else None
        if name is not None and name.upper().startswith("COM") and name[3:].isdigit():
            port_number = int(name[3:]) - 1
        elif name is not None:
            self._device = os.fsencode(name)
        config.port_number = port_number
        if baud not in BAUD_RATES:
            raise ValueError("baud is one of %s" % (BAUD_RATES,))
        config.baud_rate_index = BAUD_RATES.index(baud)
        config.parity_index = _parity_index(parity)
        if data_bits not in (7, 8) or stop_bits not in (1, 2):
            raise ValueError("data_bits is 7 or 8, stop_bits 1 or 2")
        config.byte_size_index = data_bits - 7
        config.stop_bits_index = stop_bits - 1
        config.modem = 1 if modem else 0
        _set_timing(config.timing, timing or {})
        texts = dict(modem_texts or {})
        if dial_number is not None:
            texts["dial_command"] = "ATD%s\r" % dial_number
        for text_name, text in texts.items():
            if text_name not in _native.MODEM_TEXT_NAMES:
                raise ValueError("no modem text " + text_name)
            raw = text.encode()
            if len(raw) >= _native.MODEM_TEXT_SIZE:
                raise ValueError("a modem text holds at most %d characters"
                                 % (_native.MODEM_TEXT_SIZE - 1))
            setattr(config.modem_config, text_name, raw)
        if link_mode is not None:
            config.modem_config.link_mode = int(link_mode)
        self._config = config
        # The library holds the settings from here on (config() shows them);
        # open() applies them once more with the port number of that moment.
        self._check("set_config", self._lib.kiv_set_config(self._handle, ctypes.byref(config)))
        if message_handler is not None:
            self.set_message_handler(message_handler)

    # --- lifecycle -------------------------------------------------------
    def open(self) -> "Manager":
        """Opens the line (dialling on a modem line); returns the manager. A
        port that cannot be opened raises KivError with ERR_OPEN_FAILED and
        the system's code of why in its open_error."""
        self._require_handle()
        if self._device is not None and self._mapped is None:
            number = _port_numbers.take()
            if self._lib.kiv_map_com_port(number, self._device) != 0:
                _port_numbers.give_back(number)
                raise ValueError("port number %d cannot be mapped" % number)
            self._mapped = number
            self._config.port_number = number
        result = self._lib.kiv_open(self._handle, ctypes.byref(self._config))
        if result != Result.OK:
            self._unmap()
            self._check("open", result)
        return self

    def close(self) -> None:
        """Closes the line when it is open; the manager can be opened again."""
        if self._handle:
            self._lib.kiv_close(self._handle)
        self._unmap()

    def destroy(self) -> None:
        """Closes the line and releases the manager; it cannot be used again."""
        if self._handle:
            self._lib.kiv_destroy(self._handle)
            self._handle = ctypes.c_void_p()
        self._unmap()

    def _unmap(self) -> None:
        if self._mapped is not None:
            self._lib.kiv_map_com_port(self._mapped, None)
            _port_numbers.give_back(self._mapped)
            self._mapped = None

    def _require_handle(self) -> None:
        if not self._handle:
            raise ValueError("the manager has been destroyed")

    def __enter__(self) -> "Manager":
        return self.open()

    def __exit__(self, kind: Optional[Type[BaseException]], value: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.destroy()
        except Exception:  # interpreter shutdown
            pass

    # --- configuration -----------------------------------------------------
    @property
    def port_number(self) -> int:
        """The COM port number the line opens (COM<port_number + 1>); for a
        device path the manager's own number while the line is open."""
        return int(self._config.port_number)

    def config(self) -> Dict[str, Any]:
        """The manager's configuration as the library holds it: the line
        settings as values, the timing values, the modem texts and link mode."""
        self._require_handle()
        config = _native.Config()
        self._check("get_config", self._lib.kiv_get_config(self._handle, ctypes.byref(config)))
        return {
            "port_number": config.port_number,
            "baud": BAUD_RATES[config.baud_rate_index],
            "parity": PARITIES[config.parity_index],
            "data_bits": config.byte_size_index + 7,
            "stop_bits": config.stop_bits_index + 1,
            "modem": bool(config.modem),
            "timing": {name: getattr(config.timing, name) for name in _native.TIMING_NAMES},
            "modem_texts": {name: _text(getattr(config.modem_config, name))
                            for name in _native.MODEM_TEXT_NAMES},
            "link_mode": config.modem_config.link_mode,
        }

    def set_line(self, baud: int = 115200, parity: str = "even", data_bits: int = 8,
                 stop_bits: int = 1, modem: Optional[bool] = None) -> None:
        """Changes the line settings, given as values; an open line is
        reopened with them. A value the line cannot take raises KivError
        (ERR_LINE_SETTING), nothing changed. An open line that cannot be
        reopened with them is left closed with the settings it had, and
        KivError tells why: ERR_REOPEN_FAILED with open_error when the port
        could not be opened, the system's code after result class 2."""
        self._require_handle()
        use_modem = bool(self._config.modem) if modem is None else modem
        parity_char = _PARITY_CHARS.get(parity.lower(), "?")
        self._check("set_line", self._lib.kiv_set_line(
            self._handle, self._config.port_number, baud, ord(parity_char), data_bits, stop_bits,
            1 if use_modem else 0))
        self._config.baud_rate_index = BAUD_RATES.index(baud)
        self._config.parity_index = _parity_index(parity)
        self._config.byte_size_index = data_bits - 7
        self._config.stop_bits_index = stop_bits - 1
        self._config.modem = 1 if use_modem else 0

    def set_timeout(self, total_ms: int) -> None:
        """Turns one overall answer time (ms) into the poll answer timeout and
        the silent polls tolerated; -1 changes nothing."""
        self._require_handle()
        self._check("set_timeout", self._lib.kiv_set_timeout(self._handle, total_ms))

    def set_timing(self, **values: int) -> None:
        """Changes timing values in place, also while the line is open."""
        self._require_handle()
        config = _native.Config()
        self._check("get_config", self._lib.kiv_get_config(self._handle, ctypes.byref(config)))
        _set_timing(config.timing, values)
        _set_timing(self._config.timing, values)
        self._check("set_timing", self._lib.kiv_set_timing(self._handle,
                                                           ctypes.byref(config.timing)))

    def set_download_type(self, download_type: DownloadType) -> None:
        """How hmi_download and hmi_download_file download (master-driven by
        default)."""
        self._require_handle()
        self._check("set_download_type",
                    self._lib.kiv_set_download_type(self._handle, int(download_type)))

    def set_message_handler(self, handler: Optional[Callable[[HostMessage], None]]) -> None:
        """Installs the message handler (None: none): handler(message) on the
        waiting thread with each message a waiting call takes."""
        self._require_handle()
        if handler is None:
            self._lib.kiv_set_message_handler(self._handle, _native.MessageHandler(), None)
            self._message_hook = None
            return
        handler_fn = handler

        def call(_user: Any, message: Any) -> None:
            try:
                m = message.contents
                handler_fn(HostMessage(m.window, m.message, m.w_param, m.l_param, m.time, m.x,
                                       m.y))
            except BaseException as error:  # kept for the caller, like the progress callback's
                self._callback_error = self._callback_error or error
                self._lib.kiv_terminate(self._handle)

        hook = _native.MessageHandler(call)
        self._lib.kiv_set_message_handler(self._handle, hook, None)
        self._message_hook = hook

    # --- status ------------------------------------------------------------
    @property
    def last_error(self) -> int:
        """The detailed code of the last call (0 after success)."""
        return int(self._lib.kiv_last_error(self._handle))

    @property
    def open_error(self) -> int:
        """Why the port could not be opened at the last attempt (open(), the
        reopen of set_line, the line reset after a failed job): the system's
        code (system_error_text gives its text); 0 when it opened."""
        return int(self._lib.kiv_open_error(self._handle))

    @property
    def station_error(self) -> Tuple[int, int]:
        """The station's error class and error code of the last job call (both
        0 unless it returned result class 4)."""
        error_class, error_code = ctypes.c_uint8(), ctypes.c_uint8()
        self._lib.kiv_station_error(self._handle, ctypes.byref(error_class),
                                    ctypes.byref(error_code))
        return error_class.value, error_code.value

    @property
    def file_progress(self) -> int:
        """Percent of the running transfer."""
        return int(self._lib.kiv_file_progress(self._handle))

    def terminate(self) -> None:
        """Ends the running job (result class 8); any thread may call it."""
        self._lib.kiv_terminate(self._handle)

    def _on_event(self, _user: Any, event: int, value: int) -> int:
        try:
            if event == EVENT_PROGRESS and self._active_progress is not None:
                return 1 if self._active_progress(value) else 0
        except BaseException as error:  # kept for the caller: it must not cross the C boundary
            self._callback_error = error
            return 1  # ends the job
        return 0

    def _check(self, operation: str, result: int) -> None:
        if result != Result.OK:
            error_class, error_code = self.station_error
            code = self.last_error
            open_error = (self.open_error
                          if code in (ErrorCode.ERR_OPEN_FAILED, ErrorCode.ERR_REOPEN_FAILED)
                          else 0)
            raise KivError(operation, result, code, error_class, error_code, open_error)

    def _check_packed(self, operation: str, word: int) -> None:
        if word != 0:
            self._check(operation, word >> 16)

    def _job(self, operation: str, call: Callable[[], Any],
             progress: Optional[Callable[[int], Any]] = None) -> int:
        self._require_handle()
        self._active_progress = progress if progress is not None else self.progress
        self._callback_error = None
        try:
            with _InterruptGuard(self.terminate):
                result = int(call())
                if self._callback_error is not None:
                    error, self._callback_error = self._callback_error, None
                    raise error
        finally:
            self._active_progress = None
        return result

    def _addresses(self, station: Optional[int], master: Optional[int]) -> Tuple[int, int]:
        return (self.station if station is None else station,
                self.master if master is None else master)

    # --- jobs --------------------------------------------------------------
    def read_vars(self, items: Iterable[Item], station: Optional[int] = None,
                  master: Optional[int] = None) -> List[VarValue]:
        """Reads variables; returns one VarValue per item (empty, with the
        station's return code, for an item it did not deliver)."""
        listed = list(items)
        addresses = (_native.VarItem * max(1, len(listed)))(*[_item(i) for i in listed])
        values = (_native.VarValue * max(1, len(listed)))()
        st, ma = self._addresses(station, master)
        self._check("read_vars", self._job("read_vars", lambda: self._lib.kiv_read_vars(
            self._handle, st, ma, addresses, len(listed), values)))
        return [VarValue(bytes(v.data[: v.byte_count]), v.return_code, v.transport_size, v.length)
                for v in values[: len(listed)]]

    def write_vars(self, pairs: Iterable[Tuple[Item, bytes]], station: Optional[int] = None,
                   master: Optional[int] = None) -> bytes:
        """Writes (item, value) pairs; a value is bytes (transport size 4, the
        length in bits) or a VarValue. Returns the station's answer bytes."""
        listed = list(pairs)
        count = len(listed)
        addresses = (_native.VarItem * max(1, count))()
        values = (_native.VarValue * max(1, count))()
        for i, (item, data) in enumerate(listed):
            addresses[i] = _item(item)
            value = data if isinstance(data, VarValue) else VarValue(bytes(data))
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
        self._check("write_vars", self._job("write_vars", lambda: self._lib.kiv_write_vars(
            self._handle, st, ma, addresses, values, count, answers, ctypes.byref(answer_count))))
        return bytes(answers[: min(count, answer_count.value)])

    def upload(self, name: Union[str, bytes], progress: Optional[Callable[[int], Any]] = None,
               station: Optional[int] = None, master: Optional[int] = None) -> bytes:
        """Uploads a block; returns its bytes."""
        data = ctypes.POINTER(ctypes.c_uint8)()
        length = ctypes.c_uint32()
        st, ma = self._addresses(station, master)
        try:
            self._check("upload", self._job("upload", lambda: self._lib.kiv_upload(
                self._handle, st, ma, _name(name), ctypes.byref(data), ctypes.byref(length)),
                progress))
            return ctypes.string_at(data, length.value)
        finally:
            self._lib.kiv_free(data)

    def download(self, name: Union[str, bytes], data: bytes, target_driven: bool = False,
                 length_text: bytes = b"", progress: Optional[Callable[[int], Any]] = None,
                 station: Optional[int] = None, master: Optional[int] = None) -> None:
        """Downloads bytes into a block, master-driven or target-driven; the
        begin request carries length_text unchanged (none by default)."""
        buffer, size = _bytes_arg(data)
        text, text_size = _bytes_arg(length_text)
        call = self._lib.kiv_download_target if target_driven else self._lib.kiv_download_master
        st, ma = self._addresses(station, master)
        self._check("download", self._job("download", lambda: call(
            self._handle, st, ma, _name(name), buffer, size, text, text_size), progress))

    def upload_file(self, name: Union[str, bytes], path: Union[str, "os.PathLike[str]"],
                    progress: Optional[Callable[[int], Any]] = None,
                    station: Optional[int] = None, master: Optional[int] = None) -> None:
        """Uploads a block into the file at path (replaced)."""
        st, ma = self._addresses(station, master)
        self._check("upload_file", self._job("upload_file", lambda: self._lib.kiv_file_upload(
            self._handle, st, ma, _name(name), os.fsencode(path)), progress))

    def download_file(self, name: Union[str, bytes], path: Union[str, "os.PathLike[str]"],
                      target_driven: bool = False, length_text: bool = True,
                      progress: Optional[Callable[[int], Any]] = None,
                      station: Optional[int] = None, master: Optional[int] = None) -> None:
        """Downloads the file at path into a block; length_text sends the
        file's size as the 13-byte text of the file calls."""
        call = (self._lib.kiv_file_download_target if target_driven
                else self._lib.kiv_file_download_master)
        st, ma = self._addresses(station, master)
        self._check("download_file", self._job("download_file", lambda: call(
            self._handle, st, ma, _name(name), os.fsencode(path), 1 if length_text else 0),
            progress))

    def start(self, station: Optional[int] = None, master: Optional[int] = None) -> int:
        """Starts the station's program; returns 0xFF (confirmed)."""
        return self._program("start", self._lib.kiv_start, station, master)

    def stop(self, station: Optional[int] = None, master: Optional[int] = None) -> int:
        """Stops the station's program; returns 0xFF (confirmed)."""
        return self._program("stop", self._lib.kiv_stop, station, master)

    def _program(self, operation: str, call: Any, station: Optional[int],
                 master: Optional[int]) -> int:
        result = ctypes.c_uint8()
        st, ma = self._addresses(station, master)
        self._check(operation, self._job(operation, lambda: call(
            self._handle, st, ma, ctypes.byref(result))))
        return result.value

    def universal(self, parameters: bytes, data: bytes = b"", station: Optional[int] = None,
                  master: Optional[int] = None) -> bytes:
        """A universal request; returns the answer's bytes."""
        return self._bytes_request("universal", self._lib.kiv_universal, parameters, data,
                                   station, master)

    def de2(self, parameters: bytes, data: bytes = b"", station: Optional[int] = None,
            master: Optional[int] = None) -> bytes:
        """A DE2 request (the library puts 0x00 in front of parameters)."""
        return self._bytes_request("de2", self._lib.kiv_de2, parameters, data, station, master)

    def _bytes_request(self, operation: str, call: Any, parameters: bytes, data: bytes,
                       station: Optional[int], master: Optional[int]) -> bytes:
        params, params_size = _bytes_arg(parameters)
        body, body_size = _bytes_arg(data)
        answer = (ctypes.c_uint8 * _native.ANSWER_SIZE)()
        length = ctypes.c_uint32()
        st, ma = self._addresses(station, master)
        self._check(operation, self._job(operation, lambda: call(
            self._handle, st, ma, params, params_size, body, body_size, answer, len(answer),
            ctypes.byref(length))))
        return bytes(answer[: length.value])

    def associate(self, setup_byte: int, value1: int, value2: int, value3: int,
                  station: Optional[int] = None,
                  master: Optional[int] = None) -> Tuple[int, int, int, int]:
        """The setup exchange; returns the station's (setup_byte, v1, v2, v3)."""
        setup = _native.Association(setup_byte, 0, value1, value2, value3)
        st, ma = self._addresses(station, master)
        self._check("associate", self._job("associate", lambda: self._lib.kiv_associate(
            self._handle, st, ma, ctypes.byref(setup))))
        return setup.setup_byte, setup.value1, setup.value2, setup.value3

    def fdl_status(self, station: Optional[int] = None, master: Optional[int] = None) -> int:
        """The station's link status byte."""
        status = ctypes.c_uint8()
        st, ma = self._addresses(station, master)
        self._check("fdl_status", self._job("fdl_status", lambda: self._lib.kiv_fdl_status(
            self._handle, st, ma, ctypes.byref(status))))
        return status.value

    def ping(self, station: Optional[int] = None, master: Optional[int] = None) -> bool:
        """True when the station answered its link status."""
        return self.hmi_ping(station, master) == 0

    # --- HMI calls: the packed word (result class << 16 | code) -----------------
    def hmi_ping(self, station: Optional[int] = None, master: Optional[int] = None) -> int:
        """The packed word of a link-status ping: 0 when the station answered,
        else result class << 16 | code (the code also in last_error)."""
        st, ma = self._addresses(station, master)
        word = self._job("hmi_ping", lambda: self._lib.kiv_hmi_ping(self._handle, st, ma))
        return int(word)

    def hmi_upload(self, name: Union[str, bytes], progress: Optional[Callable[[int], Any]] = None,
                   station: Optional[int] = None, master: Optional[int] = None) -> bytes:
        """Uploads a block by the HMI call; a failed upload other than a
        station's refusal raises KivError with ERR_NO_BLOCK."""
        data = ctypes.POINTER(ctypes.c_uint8)()
        length = ctypes.c_uint32()
        st, ma = self._addresses(station, master)
        try:
            self._check_packed("hmi_upload", self._job(
                "hmi_upload", lambda: self._lib.kiv_hmi_buffer_upload(
                    self._handle, st, ma, _name(name), ctypes.byref(data), ctypes.byref(length)),
                progress))
            return ctypes.string_at(data, length.value)
        finally:
            self._lib.kiv_free(data)

    def hmi_download(self, name: Union[str, bytes], data: bytes,
                     progress: Optional[Callable[[int], Any]] = None,
                     station: Optional[int] = None, master: Optional[int] = None) -> None:
        """Downloads bytes by the HMI call: by the download type
        (set_download_type), with the 13-byte length text of the HMI calls."""
        buffer, size = _bytes_arg(data)
        st, ma = self._addresses(station, master)
        self._check_packed("hmi_download", self._job(
            "hmi_download", lambda: self._lib.kiv_hmi_buffer_download(
                self._handle, st, ma, _name(name), buffer, size), progress))

    def hmi_upload_file(self, name: Union[str, bytes], path: Union[str, "os.PathLike[str]"],
                        progress: Optional[Callable[[int], Any]] = None,
                        station: Optional[int] = None, master: Optional[int] = None) -> None:
        """Uploads a block into the file at path by the HMI call."""
        st, ma = self._addresses(station, master)
        self._check_packed("hmi_upload_file", self._job(
            "hmi_upload_file", lambda: self._lib.kiv_hmi_file_upload(
                self._handle, st, ma, _name(name), os.fsencode(path)), progress))

    def hmi_download_file(self, name: Union[str, bytes], path: Union[str, "os.PathLike[str]"],
                          progress: Optional[Callable[[int], Any]] = None,
                          station: Optional[int] = None, master: Optional[int] = None) -> None:
        """Downloads the file at path by the HMI call (see hmi_download)."""
        st, ma = self._addresses(station, master)
        self._check_packed("hmi_download_file", self._job(
            "hmi_download_file", lambda: self._lib.kiv_hmi_file_download(
                self._handle, st, ma, _name(name), os.fsencode(path)), progress))

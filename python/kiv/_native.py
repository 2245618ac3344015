"""The C interface of the kiv library (kiv_c.h) declared through ctypes."""

import ctypes
import ctypes.util
import glob
import os
import struct
import sys
from typing import Any, Dict, List, Mapping, Optional, Tuple

_WINDOWS = sys.platform == "win32"
# 32-bit Windows: the library's functions and callbacks are __stdcall.
_STDCALL = _WINDOWS and struct.calcsize("P") == 4

MODEM_TEXT_SIZE = 100
VALUE_SIZE = 256
ANSWER_SIZE = 255
EVENT_PROGRESS = 1
EVENT_DONE = 2

u8, u16, u32, i32 = ctypes.c_uint8, ctypes.c_uint16, ctypes.c_uint32, ctypes.c_int32
i64, u64 = ctypes.c_int64, ctypes.c_uint64
P = ctypes.POINTER

TIMING_NAMES = (
    "idle_sleep", "lock_timeout", "ack_timeout", "response_timeout", "poll_interval",
    "max_polls", "max_poll_timeouts", "max_request_repeats", "max_response_repeats",
    "body_timeout", "spare_timeout", "send_timeout", "status_timeout",
    "max_status_timeouts", "modem_status_timeout", "modem_response_timeout",
    "modem_poll_interval", "modem_connect_timeout", "modem_hangup_timeout")

MODEM_TEXT_NAMES = (
    "init_command", "dial_command", "hangup_command", "escape_sequence",
    "connect_response", "ok_response", "no_carrier_response", "spare_text")


class Timing(ctypes.Structure):
    _fields_ = [(name, i32) for name in TIMING_NAMES]


class Modem(ctypes.Structure):
    _fields_ = [("link_mode", i32)] + [(name, ctypes.c_char * MODEM_TEXT_SIZE)
                                       for name in MODEM_TEXT_NAMES]


class Config(ctypes.Structure):
    _fields_ = [("port_number", i32), ("baud_rate_index", i32), ("stop_bits_index", i32),
                ("byte_size_index", i32), ("parity_index", i32), ("modem", i32),
                ("timing", Timing), ("modem_config", Modem)]


class VarItem(ctypes.Structure):
    _fields_ = [("item_spec", u8), ("address_length", u8), ("address", u8 * 10)]


class VarValue(ctypes.Structure):
    _fields_ = [("return_code", u8), ("transport_size", u8), ("length", u16),
                ("byte_count", u32), ("data", u8 * VALUE_SIZE)]


class Association(ctypes.Structure):
    _fields_ = [("setup_byte", u8), ("reserved", u8), ("value1", u16), ("value2", u16),
                ("value3", u16)]


class HostMessage(ctypes.Structure):
    _fields_ = [("window", u64), ("w_param", u64), ("l_param", i64), ("message", u32),
                ("time", u32), ("x", i32), ("y", i32)]


_FUNCTYPE: Any = ctypes.WINFUNCTYPE if _STDCALL else ctypes.CFUNCTYPE  # type: ignore[attr-defined]
Callback: Any = _FUNCTYPE(i32, ctypes.c_void_p, i32, i32)
MessageHandler: Any = _FUNCTYPE(None, ctypes.c_void_p, P(HostMessage))
FrameTrace: Any = _FUNCTYPE(None, ctypes.c_void_p, i32, P(u8), u32)
NoticeHandler: Any = _FUNCTYPE(None, ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p)

_H = ctypes.c_void_p  # kiv_manager_t*
_S = ctypes.c_char_p

# name: (result type, argument types)
_FUNCTIONS: Dict[str, Tuple[Any, List[Any]]] = {
    "kiv_version": (_S, []),
    "kiv_result_text": (_S, [i32]),
    "kiv_error_text": (_S, [u32]),
    "kiv_error_name": (_S, [u32]),
    "kiv_system_error_text": (_S, [u32]),
    "kiv_free": (None, [ctypes.c_void_p]),
    "kiv_map_com_port": (i32, [i32, _S]),
    "kiv_abandon_dial": (None, []),
    "kiv_set_frame_trace": (None, [FrameTrace, ctypes.c_void_p]),
    "kiv_set_notice_handler": (None, [NoticeHandler, ctypes.c_void_p]),
    "kiv_default_config": (i32, [P(Config)]),
    "kiv_create": (i32, [P(_H)]),
    "kiv_create_ex": (i32, [P(_H), u32]),
    "kiv_destroy": (None, [_H]),
    "kiv_open": (i32, [_H, P(Config)]),
    "kiv_close": (i32, [_H]),
    "kiv_set_com_config": (i32, [_H, i32, i32, i32, i32, i32, i32]),
    "kiv_set_line": (i32, [_H, i32, u32, i32, i32, i32, i32]),
    "kiv_get_config": (i32, [_H, P(Config)]),
    "kiv_set_config": (i32, [_H, P(Config)]),
    "kiv_set_timing": (i32, [_H, P(Timing)]),
    "kiv_set_timeout": (i32, [_H, i32]),
    "kiv_set_download_type": (i32, [_H, i32]),
    "kiv_last_error": (u32, [_H]),
    "kiv_open_error": (u32, [_H]),
    "kiv_station_error": (i32, [_H, P(u8), P(u8)]),
    "kiv_file_progress": (i32, [_H]),
    "kiv_terminate": (i32, [_H]),
    "kiv_set_callback": (i32, [_H, Callback, ctypes.c_void_p]),
    "kiv_set_message_handler": (i32, [_H, MessageHandler, ctypes.c_void_p]),
    "kiv_read_vars": (i32, [_H, u8, u8, P(VarItem), u32, P(VarValue)]),
    "kiv_write_vars": (i32, [_H, u8, u8, P(VarItem), P(VarValue), u32, P(u8), P(u32)]),
    "kiv_upload": (i32, [_H, u8, u8, _S, P(P(u8)), P(u32)]),
    "kiv_download_target": (i32, [_H, u8, u8, _S, P(u8), u32, P(u8), u32]),
    "kiv_download_master": (i32, [_H, u8, u8, _S, P(u8), u32, P(u8), u32]),
    "kiv_file_upload": (i32, [_H, u8, u8, _S, _S]),
    "kiv_file_download_target": (i32, [_H, u8, u8, _S, _S, i32]),
    "kiv_file_download_master": (i32, [_H, u8, u8, _S, _S, i32]),
    "kiv_start": (i32, [_H, u8, u8, P(u8)]),
    "kiv_stop": (i32, [_H, u8, u8, P(u8)]),
    "kiv_universal": (i32, [_H, u8, u8, P(u8), u32, P(u8), u32, P(u8), u32, P(u32)]),
    "kiv_de2": (i32, [_H, u8, u8, P(u8), u32, P(u8), u32, P(u8), u32, P(u32)]),
    "kiv_associate": (i32, [_H, u8, u8, P(Association)]),
    "kiv_fdl_status": (i32, [_H, u8, u8, P(u8)]),
    "kiv_hmi_buffer_upload": (u32, [_H, u8, u8, _S, P(P(u8)), P(u32)]),
    "kiv_hmi_buffer_download": (u32, [_H, u8, u8, _S, P(u8), u32]),
    "kiv_hmi_file_upload": (u32, [_H, u8, u8, _S, _S]),
    "kiv_hmi_file_download": (u32, [_H, u8, u8, _S, _S]),
    "kiv_hmi_ping": (u32, [_H, u8, u8]),
}


def _names() -> List[str]:
    return ["kiv.dll"] if _WINDOWS else ["libkiv.so.1", "libkiv.so"]


def candidates(module_dir: Optional[str] = None,
               environ: Optional[Mapping[str, str]] = None) -> List[str]:
    """The places the library is looked for, in order: $KIV_LIBRARY, the
    module's own folder, the loader path."""
    environ = os.environ if environ is None else environ
    module_dir = os.path.dirname(os.path.abspath(__file__)) if module_dir is None else module_dir
    found = []
    if environ.get("KIV_LIBRARY"):
        found.append(environ["KIV_LIBRARY"])
    for name in _names():
        path = os.path.join(module_dir, name)
        if os.path.exists(path):
            found.append(path)
    if not _WINDOWS:
        found.extend(sorted(glob.glob(os.path.join(module_dir, "libkiv.so.*")), reverse=True))
    found.extend(_names())
    system = ctypes.util.find_library("kiv")
    if system:
        found.append(system)
    return found


def load(module_dir: Optional[str] = None,
         environ: Optional[Mapping[str, str]] = None) -> Any:
    """Loads the library from the first candidate that loads; raises OSError
    naming every place tried."""
    loader: Any = ctypes.WinDLL if _STDCALL else ctypes.CDLL  # type: ignore[attr-defined]
    tried = []
    environ = os.environ if environ is None else environ
    for path in candidates(module_dir, environ):
        try:
            lib = loader(path)
        except OSError as error:
            tried.append("%s (%s)" % (path, error))
            if path == environ.get("KIV_LIBRARY"):
                break  # an explicit choice that does not load is not replaced
            continue
        _declare(lib)
        return lib
    raise OSError("the kiv library was not found; tried: " + "; ".join(tried))


def _declare(lib: Any) -> None:
    for name, (restype, argtypes) in _FUNCTIONS.items():
        function = getattr(lib, name)
        function.restype = restype
        function.argtypes = argtypes

"""The loaded library and its process-wide calls: version, frame trace,
notice handler, abandoning a modem dial."""

import ctypes
import threading
from typing import Any, Callable, Dict, Optional

from . import _native

_lib: Any = None
_lib_lock = threading.Lock()


def library() -> Any:
    """The loaded shared library (loaded on first use)."""
    global _lib
    with _lib_lock:
        if _lib is None:
            _lib = _native.load()
        return _lib


def library_version() -> str:
    """The version of the loaded library, e.g. "1.0.0"."""
    return _text(library().kiv_version())


def _text(raw: Optional[bytes]) -> str:
    return raw.decode("utf-8", "replace") if raw else ""


def abandon_dial() -> None:
    """Ends a modem dial in progress in any manager of the process: its open()
    raises KivError with result class 16. Any thread may call it."""
    library().kiv_abandon_dial()


_hooks: Dict[str, Any] = {}  # the C functions of the process-wide handlers, kept alive


def set_frame_trace(trace: Optional[Callable[[bool, bytes], None]]) -> None:
    """Installs a frame trace for every line of the process (None: off):
    trace(from_master, data) for every byte string written (from_master True:
    whole frames) and read. It runs on the line's worker thread inside the
    running job, so it must be quick; what it raises is dropped."""
    def call(_user: Any, from_master: int, data: Any, count: int) -> None:
        try:
            trace_fn(from_master != 0, ctypes.string_at(data, count))
        except BaseException:  # nothing may cross into the library's worker thread
            pass

    if trace is None:
        library().kiv_set_frame_trace(_native.FrameTrace(), None)
        _hooks.pop("trace", None)
        return
    trace_fn = trace
    hook = _native.FrameTrace(call)
    library().kiv_set_frame_trace(hook, None)
    _hooks["trace"] = hook


def set_notice_handler(handler: Optional[Callable[[str, str], None]]) -> None:
    """Installs a receiver of the library's notices for the whole process:
    handler(caption, text), e.g. ("Error COM-Port: Create()", the system's
    text) when a port cannot be opened. None restores the default (standard
    error; a message box on Windows). What it raises is dropped."""
    def call(_user: Any, caption: Optional[bytes], text: Optional[bytes]) -> None:
        try:
            handler_fn(_text(caption), _text(text))
        except BaseException:  # nothing may cross into the library
            pass

    if handler is None:
        library().kiv_set_notice_handler(_native.NoticeHandler(), None)
        _hooks.pop("notice", None)
        return
    handler_fn = handler
    hook = _native.NoticeHandler(call)
    library().kiv_set_notice_handler(hook, None)
    _hooks["notice"] = hook

"""The kiv library from Python: the master side of a serial link to controller
stations, through the library's C interface (ctypes, no compiled extension).

    with kiv.Manager(port="/dev/ttyUSB0", station=2) as m:
        values = m.read_vars(["10 08 00 01 00 00 00 00 00 00"])
        block = m.upload("DEMO", progress=lambda percent: print(percent))

Every call blocks until its job has ended. A failure raises KivError with the
result class, the detailed code and their texts. Ctrl-C during a job
terminates the job and raises KeyboardInterrupt in the caller.
"""

from ._codes import *  # noqa: F401,F403  (the codes' constants)
from ._codes import (ErrorCode, KivError, Result, error_name, error_text, result_text,
                     system_error_text)
from ._library import abandon_dial, library, library_version, set_frame_trace, set_notice_handler
from ._manager import Manager, SignalHandler
from ._native import EVENT_DONE, EVENT_PROGRESS
from ._types import BAUD_RATES, PARITIES, DownloadType, HostMessage, Item, LinkMode, VarValue

__all__ = ["Manager", "KivError", "VarValue", "HostMessage", "Result", "ErrorCode",
           "DownloadType", "LinkMode", "library", "library_version", "abandon_dial",
           "set_frame_trace", "set_notice_handler", "result_text", "error_text", "error_name",
           "system_error_text"]


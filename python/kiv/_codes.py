"""Result classes, detailed codes, their texts, and KivError."""

import enum
from typing import Any, Union

from ._library import _text, library

class Result(enum.IntEnum):
    """Result classes: what a call returns (KIV_RESULT_* of kiv_c.h)."""
    OK = 0
    FAILED = 1
    SYSTEM = 2
    TIMEOUT = 3
    REFUSED = 4
    BODY_TIMEOUT = 5
    SHORT_ACK = 6
    NO_ANSWER = 7
    TERMINATED = 8
    MODEM_ABANDONED = 16


RESULT_OK = Result.OK
RESULT_FAILED = Result.FAILED
RESULT_SYSTEM = Result.SYSTEM
RESULT_TIMEOUT = Result.TIMEOUT
RESULT_REFUSED = Result.REFUSED
RESULT_BODY_TIMEOUT = Result.BODY_TIMEOUT
RESULT_TERMINATED = Result.TERMINATED
RESULT_MODEM_ABANDONED = Result.MODEM_ABANDONED


class ErrorCode(enum.IntEnum):
    """Detailed codes (KivError.code, Manager.last_error): the KIV_ERR_* codes
    of kiv_c.h. After result class 2 the code is the system's, which has no
    member here."""
    ERR_NONE = 0x000
    ERR_TERMINATED = 0x001
    ERR_READ_EXCEPTION = 0x100
    ERR_LINK_STATUS_FAILED = 0x101
    ERR_FCS = 0x102
    ERR_END_DELIMITER = 0x103
    ERR_PDU_REFERENCE = 0x104
    ERR_MAX_POLLS = 0x106
    ERR_MAX_POLL_TIMEOUTS = 0x107
    ERR_FUNCTION_CODE = 0x10A
    ERR_BUILD_EXCEPTION = 0x10D
    ERR_SEND_EXCEPTION = 0x10E
    ERR_ITEM_EXCEPTION = 0x10F
    ERR_NO_SHORT_ACK = 0x111
    ERR_ERROR_BYTES_EXCEPTION = 0x112
    ERR_PROTOCOL_ID = 0x113
    ERR_ANSWER_FC = 0x114
    ERR_ACK_EXCEPTION = 0x115
    ERR_ADDRESS = 0x116
    ERR_BODY_TIMEOUT = 0x117
    ERR_POLL_EXCEPTION = 0x118
    ERR_SEGMENT_PDU_TYPE = 0x119
    ERR_REQUEST_REPEATS = 0x11A
    ERR_DATA_MARKER = 0x11B
    ERR_UPLOAD_LENGTH = 0x11C
    ERR_ANSWER_TYPE = 0x11D
    ERR_PARAMETER_LENGTH = 0x11E
    ERR_DATA_LENGTH = 0x11F
    ERR_ITEM_LENGTH = 0x120
    ERR_WRITE_WAIT = 0x201
    ERR_WRITE_TIMEOUT = 0x202
    ERR_READ_WAIT = 0x203
    ERR_READ_TIMEOUT = 0x204
    ERR_CRC = 0x206
    ERR_ALLOCATION = 0x301
    ERR_NOT_CONNECTED = 0x503
    ERR_ALREADY_CONNECTED = 0x504
    ERR_DOWNLOAD_TYPE = 0x507
    ERR_NO_BLOCK = 0x508
    ERR_WORKER_THREAD = 0x509
    ERR_NO_SERVICE = 0x604
    ERR_CREATE_JOB_EXCEPTION = 0x703
    ERR_DONE_LIST_LOCK = 0x704
    ERR_BAD_JOB_POSITION = 0x705
    ERR_LIST_LOCK = 0x707
    ERR_NO_SUCH_JOB = 0x708
    ERR_LIST_EMPTY = 0x709
    ERR_ADDRESS_LENGTH_MISMATCH = 0xF01
    ERR_ADDRESS_LENGTH = 0xF02
    ERR_ITEM_COUNT = 0xF03
    ERR_BLOCK_NAME_LENGTH = 0xF05
    ERR_DOWNLOAD_LENGTH = 0xF06
    ERR_INVALID_ARGUMENT = 0xEF02
    ERR_EXCEPTION = 0xEFFF
    ERR_CALL_WAITING = 0x50A
    ERR_REOPEN_FAILED = 0x50B
    ERR_LINE_SETTING = 0xEF11
    ERR_STATION_REFUSED = 0xEF12
    ERR_OPEN_FAILED = 0xEF13
    ERR_NOT_RFC2217_SERVER = 0xEF21
    ERR_TELNET_ON_RAW_PORT = 0xEF22

ERR_NONE = ErrorCode.ERR_NONE
ERR_TERMINATED = ErrorCode.ERR_TERMINATED
ERR_READ_EXCEPTION = ErrorCode.ERR_READ_EXCEPTION
ERR_LINK_STATUS_FAILED = ErrorCode.ERR_LINK_STATUS_FAILED
ERR_FCS = ErrorCode.ERR_FCS
ERR_END_DELIMITER = ErrorCode.ERR_END_DELIMITER
ERR_PDU_REFERENCE = ErrorCode.ERR_PDU_REFERENCE
ERR_MAX_POLLS = ErrorCode.ERR_MAX_POLLS
ERR_MAX_POLL_TIMEOUTS = ErrorCode.ERR_MAX_POLL_TIMEOUTS
ERR_FUNCTION_CODE = ErrorCode.ERR_FUNCTION_CODE
ERR_BUILD_EXCEPTION = ErrorCode.ERR_BUILD_EXCEPTION
ERR_SEND_EXCEPTION = ErrorCode.ERR_SEND_EXCEPTION
ERR_ITEM_EXCEPTION = ErrorCode.ERR_ITEM_EXCEPTION
ERR_NO_SHORT_ACK = ErrorCode.ERR_NO_SHORT_ACK
ERR_ERROR_BYTES_EXCEPTION = ErrorCode.ERR_ERROR_BYTES_EXCEPTION
ERR_PROTOCOL_ID = ErrorCode.ERR_PROTOCOL_ID
ERR_ANSWER_FC = ErrorCode.ERR_ANSWER_FC
ERR_ACK_EXCEPTION = ErrorCode.ERR_ACK_EXCEPTION
ERR_ADDRESS = ErrorCode.ERR_ADDRESS
ERR_BODY_TIMEOUT = ErrorCode.ERR_BODY_TIMEOUT
ERR_POLL_EXCEPTION = ErrorCode.ERR_POLL_EXCEPTION
ERR_SEGMENT_PDU_TYPE = ErrorCode.ERR_SEGMENT_PDU_TYPE
ERR_REQUEST_REPEATS = ErrorCode.ERR_REQUEST_REPEATS
ERR_DATA_MARKER = ErrorCode.ERR_DATA_MARKER
ERR_UPLOAD_LENGTH = ErrorCode.ERR_UPLOAD_LENGTH
ERR_ANSWER_TYPE = ErrorCode.ERR_ANSWER_TYPE
ERR_PARAMETER_LENGTH = ErrorCode.ERR_PARAMETER_LENGTH
ERR_DATA_LENGTH = ErrorCode.ERR_DATA_LENGTH
ERR_ITEM_LENGTH = ErrorCode.ERR_ITEM_LENGTH
ERR_WRITE_WAIT = ErrorCode.ERR_WRITE_WAIT
ERR_WRITE_TIMEOUT = ErrorCode.ERR_WRITE_TIMEOUT
ERR_READ_WAIT = ErrorCode.ERR_READ_WAIT
ERR_READ_TIMEOUT = ErrorCode.ERR_READ_TIMEOUT
ERR_CRC = ErrorCode.ERR_CRC
ERR_ALLOCATION = ErrorCode.ERR_ALLOCATION
ERR_NOT_CONNECTED = ErrorCode.ERR_NOT_CONNECTED
ERR_ALREADY_CONNECTED = ErrorCode.ERR_ALREADY_CONNECTED
ERR_DOWNLOAD_TYPE = ErrorCode.ERR_DOWNLOAD_TYPE
ERR_NO_BLOCK = ErrorCode.ERR_NO_BLOCK
ERR_WORKER_THREAD = ErrorCode.ERR_WORKER_THREAD
ERR_NO_SERVICE = ErrorCode.ERR_NO_SERVICE
ERR_CREATE_JOB_EXCEPTION = ErrorCode.ERR_CREATE_JOB_EXCEPTION
ERR_DONE_LIST_LOCK = ErrorCode.ERR_DONE_LIST_LOCK
ERR_BAD_JOB_POSITION = ErrorCode.ERR_BAD_JOB_POSITION
ERR_LIST_LOCK = ErrorCode.ERR_LIST_LOCK
ERR_NO_SUCH_JOB = ErrorCode.ERR_NO_SUCH_JOB
ERR_LIST_EMPTY = ErrorCode.ERR_LIST_EMPTY
ERR_ADDRESS_LENGTH_MISMATCH = ErrorCode.ERR_ADDRESS_LENGTH_MISMATCH
ERR_ADDRESS_LENGTH = ErrorCode.ERR_ADDRESS_LENGTH
ERR_ITEM_COUNT = ErrorCode.ERR_ITEM_COUNT
ERR_BLOCK_NAME_LENGTH = ErrorCode.ERR_BLOCK_NAME_LENGTH
ERR_DOWNLOAD_LENGTH = ErrorCode.ERR_DOWNLOAD_LENGTH
ERR_INVALID_ARGUMENT = ErrorCode.ERR_INVALID_ARGUMENT
ERR_EXCEPTION = ErrorCode.ERR_EXCEPTION
ERR_CALL_WAITING = ErrorCode.ERR_CALL_WAITING
ERR_REOPEN_FAILED = ErrorCode.ERR_REOPEN_FAILED
ERR_LINE_SETTING = ErrorCode.ERR_LINE_SETTING
ERR_STATION_REFUSED = ErrorCode.ERR_STATION_REFUSED
ERR_OPEN_FAILED = ErrorCode.ERR_OPEN_FAILED
ERR_NOT_RFC2217_SERVER = ErrorCode.ERR_NOT_RFC2217_SERVER
ERR_TELNET_ON_RAW_PORT = ErrorCode.ERR_TELNET_ON_RAW_PORT


def result_text(result: int) -> str:
    """The meaning of a result class."""
    return _text(library().kiv_result_text(result))


def error_text(code: int) -> str:
    """The meaning of a detailed code; the system's text for a code the
    library does not name. A system code (after result class 2, or an open
    error) may share its number with one of the library's codes: use
    system_error_text for those."""
    return _text(library().kiv_error_text(code))


def system_error_text(code: int) -> str:
    """The system's text for a system code (errno, GetLastError; a name
    lookup's 0x80000000 + the resolver's code), never a library code's."""
    return _text(library().kiv_system_error_text(code))


def error_name(code: int) -> str:
    """The name of a detailed code without ERR_ ("NOT_CONNECTED"); "" if none."""
    return _text(library().kiv_error_name(code))


class KivError(Exception):
    """A call that did not succeed. result: the result class; code: the
    detailed code, for result class 2 the system's (system is then True, and
    code a plain int, never an ErrorCode); error_class and error_code: the
    station's bytes after result class 4. open_error: when the port could not
    be opened (code ERR_OPEN_FAILED, or ERR_REOPEN_FAILED after set_line), the
    system's code of why, e.g. errno.ENOENT or errno.ECONNREFUSED, or
    0x80000000 + the resolver's code for a name lookup; else 0.
    open_error_text: its text."""

    def __init__(self, operation: str, result: int, code: int, error_class: int = 0,
                 error_code: int = 0, open_error: int = 0) -> None:
        self.operation = operation
        self.result: Union[Result, int] = _member(Result, result)
        self.system = result == Result.SYSTEM
        self.code: Union[ErrorCode, int] = code if self.system else _member(ErrorCode, code)
        self.error_class = error_class
        self.error_code = error_code
        self.open_error = open_error
        self.open_error_text = system_error_text(open_error) if open_error else ""
        self.result_text = result_text(result)
        self.text = system_error_text(code) if self.system else error_text(code)
        self.name = "" if self.system else error_name(code)
        if result == Result.REFUSED:
            detail = "the station refused with error class 0x%02X, error code 0x%02X" % (
                error_class, error_code)
        elif self.system:
            detail = "system code %d (0x%X): %s" % (code, code, self.text)
        else:
            detail = "code %d (0x%X%s): %s" % (code, code, ", " + self.name if self.name else "",
                                                self.text)
        if open_error:
            detail += "; the port could not be opened: system code %d (0x%X): %s" % (
                open_error, open_error, self.open_error_text)
        super().__init__("%s: result class %d (%s); %s" % (operation, result, self.result_text,
                                                          detail))


def _member(kind: Any, value: int) -> Any:
    try:
        return kind(value)
    except ValueError:
        return value

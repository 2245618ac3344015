"""The records and types of the module's calls: values, items, host messages,
line settings and timing names."""

import ctypes
import enum
from typing import Any, Dict, NamedTuple, Optional, Tuple, Union

from . import _native

class DownloadType(enum.IntEnum):
    """How the hmi_download calls download: the station asks for each segment,
    or the master sends each one."""
    TARGET_DRIVEN = 0
    MASTER_DRIVEN = 1


class LinkMode(enum.IntEnum):
    """A modem line's link mode: CRC mode (a CRC-16 on every frame, no polls),
    or plain mode like a direct line."""
    CRC = 0
    PLAIN = 1


BAUD_RATES = (9600, 19200, 38400, 57600, 115200)
PARITIES = ("none", "odd", "even")
_PARITY_CHARS = {"none": "N", "odd": "O", "even": "E", "n": "N", "o": "O", "e": "E"}


class VarValue(bytes):
    """A variable's value as bytes, with the station's item answer:
    return_code (0xFF: delivered), transport_size and length as on the wire."""

    return_code: int
    transport_size: int
    length: int

    def __new__(cls, data: bytes = b"", return_code: int = 0xFF, transport_size: int = 4,
                length: Optional[int] = None) -> "VarValue":
        value = super().__new__(cls, data)
        value.return_code = return_code
        value.transport_size = transport_size
        if length is None:
            length = len(data) * 8 if transport_size == 4 else len(data)
        value.length = length
        return value

    @property
    def ok(self) -> bool:
        """True when the station delivered the item (return code 0xFF)."""
        return self.return_code == 0xFF


class HostMessage(NamedTuple):
    """One message a waiting call hands the message handler: on Windows a
    window message of the calling thread; elsewhere one empty message (message
    0, the time in ms) per pass of the wait."""
    window: int
    message: int
    w_param: int
    l_param: int
    time: int
    x: int
    y: int


Item = Union[str, bytes, bytearray]


def _item(item: Item) -> Any:
    """An item as bytes: item spec, address length, address; given as bytes or
    as hex text ("10 08 00 01 ...")."""
    if isinstance(item, str):
        item = bytes.fromhex(item.replace(":", " ").replace("-", " "))
    raw = bytes(item)
    if len(raw) < 2 or len(raw) > 12:
        raise ValueError("an item is 2 to 12 bytes: item spec, address length, address")
    out = _native.VarItem()
    out.item_spec = raw[0]
    out.address_length = raw[1]
    out.address[: len(raw) - 2] = list(raw[2:])
    return out


def _bytes_arg(data: bytes) -> Tuple[Any, int]:
    raw = bytes(data)
    return (ctypes.c_uint8 * max(1, len(raw))).from_buffer_copy(raw.ljust(1, b"\0")), len(raw)


def _name(name: Union[str, bytes]) -> bytes:
    return name.encode() if isinstance(name, str) else bytes(name)



def _parity_index(parity: str) -> int:
    char = _PARITY_CHARS.get(parity.lower())
    if char is None:
        raise ValueError("parity is one of %s" % (PARITIES,))
    return "NOE".index(char)


def _set_timing(timing: Any, values: Dict[str, int]) -> None:
    for name, value in values.items():
        if name not in _native.TIMING_NAMES:
            raise ValueError("no timing value " + name)
        setattr(timing, name, value)

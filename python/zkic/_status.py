"""One exception class per status code of the library, named after it.

Generated from include/zkic.h and tools/zkic/reader_statuses.h by python/tools/gen_exports.py: do not edit.
"""
from typing import Dict, Type

from .errors import Error


class Read(Error):
    """IC_ERR_READ (-128): reading from the port failed or the reader was unplugged."""

    code = -128
    name = "IC_ERR_READ"
    message = "reading from the port failed or the reader was unplugged"


class Write(Error):
    """IC_ERR_WRITE (-129): writing to the port failed, or a written value did not read back."""

    code = -129
    name = "IC_ERR_WRITE"
    message = "writing to the port failed, or a written value did not read back"


class Status83(Error):
    """IC_ERR_STATUS_83 (-131): the reader answered with status 0x83 (reader present, no card)."""

    code = -131
    name = "IC_ERR_STATUS_83"
    message = "the reader answered with status 0x83 (reader present, no card)"


class Timeout(Error):
    """IC_ERR_TIMEOUT (-132): the reader did not answer in time."""

    code = -132
    name = "IC_ERR_TIMEOUT"
    message = "the reader did not answer in time"


class CardType(Error):
    """IC_ERR_CARD_TYPE (-133): the card is not of the expected type."""

    code = -133
    name = "IC_ERR_CARD_TYPE"
    message = "the card is not of the expected type"


class Underflow(Error):
    """IC_ERR_UNDERFLOW (-135): the counter would go below zero."""

    code = -135
    name = "IC_ERR_UNDERFLOW"
    message = "the counter would go below zero"


class Port(Error):
    """IC_ERR_PORT (-136): the port could not be opened, configured or closed."""

    code = -136
    name = "IC_ERR_PORT"
    message = "the port could not be opened, configured or closed"


class Bcc(Error):
    """IC_ERR_BCC (-138): the reply's check byte (BCC) is wrong."""

    code = -138
    name = "IC_ERR_BCC"
    message = "the reply's check byte (BCC) is wrong"


class NoReader(Error):
    """IC_ERR_NO_READER (-141): no reader answered (or a character is not a hexadecimal digit)."""

    code = -141
    name = "IC_ERR_NO_READER"
    message = "no reader answered (or a character is not a hexadecimal digit)"


class Frame(Error):
    """IC_ERR_FRAME (-142): the reply does not start with 0x55."""

    code = -142
    name = "IC_ERR_FRAME"
    message = "the reply does not start with 0x55"


class Length(Error):
    """IC_ERR_LENGTH (-143): a length is out of range, or a reply is longer than the call takes."""

    code = -143
    name = "IC_ERR_LENGTH"
    message = "a length is out of range, or a reply is longer than the call takes"


class Address(Error):
    """IC_ERR_ADDRESS (-144): an address is out of range."""

    code = -144
    name = "IC_ERR_ADDRESS"
    message = "an address is out of range"


class PortBusy(Error):
    """IC_ERR_PORT_BUSY (-149): the port is held by another program."""

    code = -149
    name = "IC_ERR_PORT_BUSY"
    message = "the port is held by another program"


class Chain(Error):
    """IC_ERR_CHAIN (-150): the card did not end its 61xx/6Cxx chain within 32 follow-up blocks."""

    code = -150
    name = "IC_ERR_CHAIN"
    message = "the card did not end its 61xx/6Cxx chain within 32 follow-up blocks"


class Block(Error):
    """IC_ERR_BLOCK (-151): the card's reply is no T=1 block (too short, or LEN disagrees)."""

    code = -151
    name = "IC_ERR_BLOCK"
    message = "the card's reply is no T=1 block (too short, or LEN disagrees)"


class T1Aborted(Error):
    """IC_ERR_T1_ABORTED (-152): the card refused the exchange (it sent S(ABORT))."""

    code = -152
    name = "IC_ERR_T1_ABORTED"
    message = "the card refused the exchange (it sent S(ABORT))"


class T1Resynch(Error):
    """IC_ERR_T1_RESYNCH (-153): no valid answer: T=1 resynchronised, the APDU may have run."""

    code = -153
    name = "IC_ERR_T1_RESYNCH"
    message = "no valid answer: T=1 resynchronised, the APDU may have run"


class T1Reset(Error):
    """IC_ERR_T1_RESET (-154): T=1 link lost, the card was reset: the APDU may have run."""

    code = -154
    name = "IC_ERR_T1_RESET"
    message = "T=1 link lost, the card was reset: the APDU may have run"


class T1Wtx(Error):
    """IC_ERR_T1_WTX (-155): the card asked for too much time (WTX): the APDU may have run."""

    code = -155
    name = "IC_ERR_T1_WTX"
    message = "the card asked for too much time (WTX): the APDU may have run"


class Slot(Error):
    """IC_ERR_SLOT (-201): the slot number is out of range."""

    code = -201
    name = "IC_ERR_SLOT"
    message = "the slot number is out of range"


# The class of each library status code.
BY_CODE: Dict[int, Type[Error]] = {
    -128: Read,
    -129: Write,
    -131: Status83,
    -132: Timeout,
    -133: CardType,
    -135: Underflow,
    -136: Port,
    -138: Bcc,
    -141: NoReader,
    -142: Frame,
    -143: Length,
    -144: Address,
    -149: PortBusy,
    -150: Chain,
    -151: Block,
    -152: T1Aborted,
    -153: T1Resynch,
    -154: T1Reset,
    -155: T1Wtx,
    -201: Slot,
}

# What the reader's own status bytes mean, in the zkic tool's words
# (tools/zkic/reader_statuses.h): a ReaderStatus with one of them says it.
READER_STATUS_WORDS: Dict[int, str] = {
    0x94: 'the card is still busy with an earlier write (try again)',
    0xE1: "the reader found the request's check byte (BCC) wrong",
    0xE2: 'the reader does not know this command',
    0xE3: 'the reader found the request too short or malformed',
    0xE4: "the reader's memory has no such address (0x0000 to 0x019F)",
    0xE5: 'the device code differs from the one the reader holds',
    0xE6: 'nothing in the slot serves this command (is the right kind of card inserted?)',
    0xE7: 'the card cannot carry out this command (it lacks that memory: another family?)',
    0xE8: 'the reader takes fewer card bytes in one frame (an older reader model)',
    0xE9: "no two-wire EEPROM answered on the card's contacts (is it a card of another family?)",
    0xEA: 'the reader knows no card of this type',
    0xF0: 'the card refused the code: it is wrong (one attempt used)',
    0xF1: 'the card is locked: no attempts of this code are left',
    0xF2: 'the byte is protected: it cannot be changed',
    0xF3: 'the card needs its code first (zkic unlock, or --unlock)',
    0xF4: "the address range runs outside the card's memory",
    0xF8: 'the card holds other data in a byte to protect (the byte stays writable)',
    0xFA: 'the zone needs a mutual authentication first (zkic auth)',
    0xFB: 'the card refused the authentication: the secret is wrong (one attempt used)',
    0xFE: 'the microprocessor card was not reset since it got power (zkic atr, or --reset)',
}

__all__ = [
    "Read",
    "Write",
    "Status83",
    "Timeout",
    "CardType",
    "Underflow",
    "Port",
    "Bcc",
    "NoReader",
    "Frame",
    "Length",
    "Address",
    "PortBusy",
    "Chain",
    "Block",
    "T1Aborted",
    "T1Resynch",
    "T1Reset",
    "T1Wtx",
    "Slot",
]

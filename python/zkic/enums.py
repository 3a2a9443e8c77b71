"""The header's numbered lists as Python enums: status codes and the card type numbers."""
import enum

from ._exports import CARD_TYPES, STATUS_CODES

#: The library's status codes by name (IC_ERR_TIMEOUT = -132, ...).
Status = enum.IntEnum("Status", [(name, value) for name, value, _ in STATUS_CODES])  # type: ignore[misc]
Status.__doc__ = "The library's status codes, as the header's ZKIC_STATUS_CODES lists them."

#: The card type numbers chk_card (Reader.detect) returns, without their ZKIC_CARD_ prefix.
CardKind = enum.IntEnum(  # type: ignore[misc]
    "CardKind", [(name[len("ZKIC_CARD_") :], value) for name, value, _ in CARD_TYPES]
)
CardKind.__doc__ = "The numbers Reader.detect (chk_card) returns: UNKNOWN, SLE4442, 24C02, ..."

"""Data records of the inventory service."""

from dataclasses import dataclass

__all__ = ["Item"]


@dataclass(frozen=True)
class Item:
    """One product that the shop sells."""

    sku: str
    name: str
    price_cents: int

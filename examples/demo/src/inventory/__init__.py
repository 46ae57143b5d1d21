"""Inventory service: stock levels for a small shop."""

__all__ = ["Item", "Stock"]

from .models import Item
from .stock import Stock

"""Stock levels, kept in memory."""

import logging

from .models import Item

__all__ = ["Stock"]

log = logging.getLogger(__name__)


class Stock:
    """How many of each item are on the shelves."""

    def __init__(self) -> None:
        self._levels: dict[str, int] = {}

    def receive(self, item: Item, count: int) -> None:
        """Adds delivered items."""
        self._levels[item.sku] = self._levels.get(item.sku, 0) + count
        log.info("received %d x %s", count, item.sku)

    def sell(self, item: Item) -> bool:
        """Takes one item off the shelf; False when none is left."""
        if self._levels.get(item.sku, 0) == 0:
            return False
        self._levels[item.sku] -= 1
        return True

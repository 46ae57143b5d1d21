"""Tests of the stock levels."""

from inventory import Item, Stock


def test_sell_takes_one_item() -> None:
    stock = Stock()
    tea = Item("T-1", "Tea", 350)
    stock.receive(tea, 1)
    assert stock.sell(tea)
    assert not stock.sell(tea)

from acme_core import add


def total(items):
    return sum(items)

from hello import greet


def test_greet():
    assert greet() == "hi"

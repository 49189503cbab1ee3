"""Sequences whose length or items fail, for the solvers' time-span checks."""


class SpanError(Exception):
    pass


class BadItems:
    def __len__(self):
        return 2

    def __getitem__(self, i):
        raise SpanError("no item")


class BadLength:
    def __len__(self):
        raise SpanError("no length")

    def __getitem__(self, i):
        return 1.0

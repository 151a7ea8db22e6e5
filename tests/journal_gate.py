"""A map that holds the journal's writer: recorded inside a decision, its JSON
form waits until the gate opens, so that the caller can fill the queue
meanwhile. Shared by the journal's tests and its benchmark."""

import threading


class Gate(dict):
    def __init__(self):
        super().__init__(held=True)
        self.entered = threading.Event()
        self.opened = threading.Event()

    def items(self):
        self.entered.set()
        self.opened.wait(60)
        return super().items()

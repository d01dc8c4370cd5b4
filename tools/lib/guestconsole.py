# SPDX-License-Identifier: MIT
"""The guest's serial console, as tools/run-in-guest reads it: the boot before the line
"TOKEN start" is kept aside, what the command prints comes through, "TOKEN exit STATUS" gives
its exit status, and the kernel going down after it is dropped. Kernel oopses and panics on
the console are noted wherever they come."""

import re

# The kernel's own lines that say it failed (printk's time stamp, when there is one, first).
_OOPS = re.compile(r"^(?:\[\s*\d+\.\d+\]\s*)?(BUG: |Oops: |general protection fault|kernel BUG at |"
                   r"Kernel panic - not syncing|WARNING: CPU: |double fault|int3: )")


class Console:
    """Feed it the console's lines (bytes or text, with or without \\r); it passes the
    command's output to out(text) and keeps the rest."""

    def __init__(self, token, out):
        self.token = token
        self.out = out
        self.state = "boot"          # boot, command, after
        self.boot = []               # the lines before the command started
        self.tail = []               # the last lines of the whole console
        self.oops = []               # the kernel's failure lines, with the few after each
        self._oops_left = 0
        self.status = None           # the command's exit status, once reported
        self._exit = re.compile(re.escape(token) + r" exit (\d+)")

    def feed(self, line):
        if isinstance(line, bytes):
            line = line.decode("utf-8", "replace")
        ended = line.endswith("\n")
        text = line.rstrip("\n").rstrip("\r")
        self.tail = (self.tail + [text])[-25:]
        self._note_oops(text)
        if self.state == "boot":
            if self.token + " start" in text:
                self.state = "command"
            else:
                self.boot.append(text)
            return
        if self.state == "after":
            return
        match = self._exit.search(text)
        if match:
            # A last line of the command without a newline ends just before the token.
            before = text[:match.start()]
            if before:
                self.out(before + "\n")
            self.status = int(match.group(1))
            self.state = "after"
            return
        self.out(text + ("\n" if ended else ""))

    def _note_oops(self, text):
        if _OOPS.search(text):
            self.oops.append(text)
            self._oops_left = 8
        elif self._oops_left:
            self.oops.append(text)
            self._oops_left -= 1

    def feed_all(self, lines):
        for line in lines:
            self.feed(line)
        return self

    @property
    def started(self):
        return self.state != "boot"

    def verdict(self):
        """What the console says of the run, in a line: None when the command reported
        its exit status and the kernel did not fail."""
        first = next((line for line in self.oops if _OOPS.search(line)), None)
        if self.status is None and first:
            where = "while the command ran" if self.started else "before the command started"
            return f"the guest's kernel failed {where}: {first.strip()}"
        if self.status is None:
            return "the guest ended without reporting the command's exit status" + \
                   ("" if self.started else " (it never started)")
        if first:
            return f"the guest's kernel reported a failure: {first.strip()}"
        return None

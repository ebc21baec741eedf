#!/usr/bin/env python3
"""Serial lines for the Wine tests, made of pseudo-terminals.

  pty_pair.py LINK-A LINK-B   two lines joined back to back, like two COM
                              ports with a null-modem cable between them:
                              what a program writes on one, the program on
                              the other reads
  pty_pair.py LINK            one line where nobody answers

Each LINK becomes a symbolic link to its device (a Wine prefix's
dosdevices/comN maps it as COMn). Prints the devices, one a line, then
relays until SIGTERM or SIGINT; removes the links at the end.
"""
import os
import pty
import select
import signal
import sys
import tty


def main():
    links = sys.argv[1:]
    if len(links) not in (1, 2):
        sys.exit(__doc__)
    ends = []
    for link in links:
        master, slave = pty.openpty()
        tty.setraw(slave)  # no echo, no line-end translation until a program sets its own
        name = os.ttyname(slave)
        if os.path.lexists(link):
            os.unlink(link)
        os.symlink(name, link)
        ends.append((master, slave, name, link))  # the slave stays open: no EIO between openers
    for end in ends:
        print(end[2], flush=True)

    def stop(*_):
        for end in ends:
            if os.path.islink(end[3]):
                os.unlink(end[3])
        sys.exit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    masters = [end[0] for end in ends]
    while True:
        ready, _, _ = select.select(masters, [], [], 1.0)
        for fd in ready:
            try:
                data = os.read(fd, 4096)
            except OSError:
                continue
            if len(masters) == 2 and data:
                other = masters[1] if fd == masters[0] else masters[0]
                view = memoryview(data)
                while view:
                    view = view[os.write(other, view):]


if __name__ == "__main__":
    main()

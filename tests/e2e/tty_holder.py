"""A tty held by another program, as a terminal program holds it.

    with TtyHolder(station.device_path) as holder:
        before = holder.settings()
        ...                                   # the program tries the tty
        self.assertEqual(holder.settings(), before)
        self.assertTrue(holder.exclusive())

The holder sets line settings of its own, unlike the raw 38400 baud line that
the program would make, and then puts the tty in exclusive mode (TIOCEXCL).
Other users' openings then fail in the system; root's get past it, so only
the program itself can refuse them. On close the holder lifts the mode, which
a pseudo-terminal would otherwise keep while its master side is open.

tty_exclusive(path) tells from outside whether a tty is in exclusive mode.
"""

import errno
import fcntl
import os
import select
import struct
import termios
import time
import tty

# Linux's ioctl that reads a tty's exclusive mode.
TIOCGEXCL = 0x80045440

DEFAULT_TIMEOUT = 30


def _exclusive(fd):
    return struct.unpack("i", fcntl.ioctl(fd, TIOCGEXCL, struct.pack("i", 0)))[0] != 0


def tty_exclusive(path):
    """Whether the tty refuses the openings of all but root."""
    try:
        fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    except OSError as error:
        if error.errno == errno.EBUSY:
            return True
        raise
    try:
        return _exclusive(fd)
    finally:
        os.close(fd)


class TtyHolder:
    def __init__(self, path):
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            # Raw enough to read a station's bytes unchanged, but at 9600
            # baud, with two stop bits, output processing on, no IGNPAR and
            # a read time-out.
            tty.setraw(self.fd)
            settings = termios.tcgetattr(self.fd)
            settings[0] &= ~termios.IGNPAR
            settings[1] |= termios.OPOST | termios.ONLCR
            settings[2] |= termios.CSTOPB
            settings[4] = settings[5] = termios.B9600
            settings[6][termios.VTIME] = 5
            termios.tcsetattr(self.fd, termios.TCSANOW, settings)
            fcntl.ioctl(self.fd, termios.TIOCEXCL)
        except BaseException:
            os.close(self.fd)
            raise

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def settings(self):
        return termios.tcgetattr(self.fd)

    def exclusive(self):
        return _exclusive(self.fd)

    def read(self, count, timeout=DEFAULT_TIMEOUT):
        """What arrives on the tty until count bytes or the deadline."""
        data = bytearray()
        deadline = time.monotonic() + timeout
        while len(data) < count:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            ready, _, _ = select.select([self.fd], [], [], left)
            if ready:
                data += os.read(self.fd, count - len(data))
        return bytes(data)

    def close(self):
        if self.fd < 0:
            return
        fcntl.ioctl(self.fd, termios.TIOCNXCL)
        os.close(self.fd)
        self.fd = -1

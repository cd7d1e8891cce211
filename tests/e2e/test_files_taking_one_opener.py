"""Station punch mode with an output file or a log file that takes one opener
at a time, as a printer's lp device does: while the program holds a
descriptor of it, every other opening of it is refused.

Here the kernel refuses those openings through fanotify permission events:
an opening of a marked file by a process that already has it open is denied,
with EBUSY where the kernel lets a denial carry an error number and EPERM
elsewhere. Every line must reach the file all the same. Needs root and a
kernel with fanotify permission events; elsewhere the test is skipped and
says why.
"""

import ctypes
import errno
import os
import re
import select
import struct
import tempfile
import threading
import unittest

import run_cases
from e2e.program import Program
from e2e.test_station_punch import exact_line, numbered_punch
from sim.si_station import SimStation

RECORDS = 30
LOG_INIT = re.compile(r"=== tarnik \S+ - log init - \d{4}-\w{3}-\d{2} \d{2}:\d{2}:\d{2} ===$")
LOG_STOP = re.compile(r"=== tarnik \S+ - log stop - \d{4}-\w{3}-\d{2} \d{2}:\d{2}:\d{2} ===$")

FAN_CLOEXEC = 0x1
FAN_CLASS_PRE_CONTENT = 0x8
FAN_MARK_ADD = 0x1
FAN_OPEN_PERM = 0x10000
FAN_ALLOW = 0x1
FAN_DENY = 0x2
FAN_NOFD = -1
AT_FDCWD = -100
# struct fanotify_event_metadata, and struct fanotify_response.
EVENT = struct.Struct("IBBHQii")
RESPONSE = struct.Struct("iI")


def deny_with(error):
    return FAN_DENY | error << 24


class Unavailable(Exception):
    pass


class OneOpenerAtATime:
    """While it lives, an opening of one of the files at paths fails when the
    opening process already has a descriptor of that file. refused counts the
    openings refused, by path."""

    def __init__(self, paths):
        self.refused = {path: 0 for path in paths}
        self.denial = deny_with(errno.EBUSY)
        libc = ctypes.CDLL(None, use_errno=True)
        libc.fanotify_mark.argtypes = [ctypes.c_int, ctypes.c_uint, ctypes.c_uint64, ctypes.c_int,
                                       ctypes.c_char_p]
        self.fd = libc.fanotify_init(FAN_CLASS_PRE_CONTENT | FAN_CLOEXEC, os.O_RDONLY)
        if self.fd < 0:
            raise Unavailable("fanotify_init: " + os.strerror(ctypes.get_errno()))
        self.files = {}
        for path in paths:
            if libc.fanotify_mark(self.fd, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, path.encode()) != 0:
                error = ctypes.get_errno()
                os.close(self.fd)
                raise Unavailable("fanotify_mark: " + os.strerror(error))
            status = os.stat(path)
            self.files[(status.st_dev, status.st_ino)] = path
        self.stop_read, self.stop_write = os.pipe()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def close(self):
        """Stops refusing; every opening still waiting for an answer goes ahead."""
        os.write(self.stop_write, b"x")
        self.thread.join()
        for fd in (self.fd, self.stop_read, self.stop_write):
            os.close(fd)

    @staticmethod
    def _holds(pid, key):
        try:
            names = os.listdir("/proc/%d/fd" % pid)
        except OSError:
            return False
        for name in names:
            try:
                status = os.stat("/proc/%d/fd/%s" % (pid, name))
            except OSError:
                continue
            if (status.st_dev, status.st_ino) == key:
                return True
        return False

    def _answer(self, fd, pid):
        # The descriptor handed to this process names the file being opened;
        # it is one of this process's own, so this process is never refused.
        status = os.fstat(fd)
        key = (status.st_dev, status.st_ino)
        refuse = pid != os.getpid() and key in self.files and self._holds(pid, key)
        if not refuse:
            os.write(self.fd, RESPONSE.pack(fd, FAN_ALLOW))
            return
        try:
            os.write(self.fd, RESPONSE.pack(fd, self.denial))
        except OSError as error:
            # A kernel whose denials carry no error number of their own.
            if error.errno != errno.EINVAL or self.denial == FAN_DENY:
                raise
            self.denial = FAN_DENY
            os.write(self.fd, RESPONSE.pack(fd, FAN_DENY))
        self.refused[self.files[key]] += 1

    def _serve(self):
        while True:
            ready, _, _ = select.select([self.fd, self.stop_read], [], [])
            if self.stop_read in ready:
                return
            events = os.read(self.fd, 4096)
            offset = 0
            while offset + EVENT.size <= len(events):
                length, _, _, _, _, fd, pid = EVENT.unpack_from(events, offset)
                offset += length
                if fd == FAN_NOFD:
                    continue
                try:
                    self._answer(fd, pid)
                except Exception:
                    # An opening left unanswered would wait until close().
                    try:
                        os.write(self.fd, RESPONSE.pack(fd, FAN_ALLOW))
                    except OSError:
                        pass
                finally:
                    os.close(fd)


class FilesTakingOneOpener(unittest.TestCase):
    def test_a_file_that_takes_one_opener_at_a_time_gets_every_line(self):
        for option in ["-o", "-l"]:
            with self.subTest(option), tempfile.TemporaryDirectory() as folder:
                output_path = os.path.join(folder, "punches.txt")
                log_path = os.path.join(folder, "tarnik.log")
                for path in (output_path, log_path):
                    open(path, "w").close()
                busy = output_path if option == "-o" else log_path
                try:
                    refusing = OneOpenerAtATime([busy])
                except Unavailable as why:
                    self.skipTest("the kernel cannot be made to refuse openings here (%s)" % why)
                try:
                    sent = self.run_punches(folder, output_path, log_path)
                finally:
                    refusing.close()
                self.assertGreater(refusing.refused[busy], 0, "no opening of %s was refused" % busy)

                with open(output_path) as output:
                    self.assertEqual(output.read(), "".join(punch.line + "\n" for punch in sent))
                with open(log_path) as log:
                    logged = log.read().splitlines()
                self.assertRegex(logged[0], LOG_INIT)
                self.assertRegex(logged[-1], LOG_STOP)
                self.assertEqual(logged[-2], "exitting")
                for punch in sent:
                    self.assertIn(punch.log, logged)

    def run_punches(self, folder, output_path, log_path):
        """Runs the program, sends RECORDS punches and stops it; returns the punches sent."""
        with SimStation() as station, \
                Program(["-t", "1", "-o", output_path, "-l", log_path, "-d", station.device_path],
                        cwd=folder) as program:
            seen = program.wait_for("Opening device: doneservice provided ").end()
            sent = [numbered_punch(index) for index in range(RECORDS)]
            station.send_raw(b"".join(punch.frame for punch in sent))
            program.wait_for(exact_line(sent[-1].log), after=seen)
            program.stop()
            self.assertEqual(program.wait_exit(), 0, program.output[-2000:])
            return sent


if __name__ == "__main__":
    run_cases.main()

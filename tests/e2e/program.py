"""Runs build/tarnik for an end-to-end test and watches its console.

    from e2e.program import Program

    with Program(["-d", device, "-o", "cards.txt"], cwd=folder) as program:
        program.wait_for("Program set to ")            # substring
        match = program.wait_for(re.compile(r"card (\\d+)"))  # regex
        program.wait_for("card 2", after=match.end())  # only newer output
        program.stop()                                 # SIGINT once it is taken
        self.assertEqual(program.wait_exit(), 0)

Program(args, cwd=None, env=None, prefix=()) starts the binary named by the
environment variable TARNIK_BINARY with the given arguments, behind prefix
(a command that ends by running it in its own process, as setpriv does);
standard input is empty and standard error is merged into the captured
output.

- output: the console output so far (str).
- wait_for(pattern, timeout=30, after=0): returns the re.Match of the first
  occurrence at or after the offset `after`, as soon as it appears; a str is
  matched literally. Raises AssertionError with the output so far when the
  deadline passes or the program ends without it.
- send_signal(sig): sends a signal to the program by its pid, at once.
- wait_for_stop_handler(timeout=30): waits until the program takes stop
  signals. Until then, during its set-up, a stop signal ends it by the
  signal; from then on it logs "exitting" and ends with 0.
- stop(sig=SIGINT): wait_for_stop_handler(), then send_signal(sig).
- wait_exit(timeout=30): waits for the end and returns the exit code (a
  negative number for a signal), once all output has been read; raises
  AssertionError on time-out.
- close(): kills the program by its pid if it still runs; leaving the with
  block calls it, so a failed test never leaves the program behind.

binary() is the path of the binary, for a test that must start it itself;
wait_for_stop_handler(process) does the same wait for such a process.

run(args, cwd=None, timeout=30) starts, waits for the end and returns
(exit code, output), for command lines that end by themselves.
"""

import codecs
import os
import re
import signal
import subprocess
import threading
import time

DEFAULT_TIMEOUT = 30

# Once its set-up is done the program starts a thread of this name that takes
# every stop signal from then on.
STOP_SIGNAL_THREAD = "stop-signals"


def binary():
    path = os.environ.get("TARNIK_BINARY")
    if not path:
        raise RuntimeError("TARNIK_BINARY must name the tarnik binary")
    return path


def thread_names(pid):
    """The names of the threads of process pid."""
    names = []
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, task)) as comm:
                names.append(comm.read().strip())
        except OSError:
            pass
    return names


def wait_for_stop_handler(process, timeout=DEFAULT_TIMEOUT):
    """Waits until the subprocess takes stop signals; raises AssertionError
    when it ends first or the deadline passes."""
    deadline = time.monotonic() + timeout
    while process.poll() is None:
        try:
            if STOP_SIGNAL_THREAD in thread_names(process.pid):
                return
        except OSError:
            pass
        if time.monotonic() > deadline:
            raise AssertionError("the program did not take stop signals within %s s" % timeout)
        time.sleep(0.01)
    raise AssertionError("the program ended with %s before it took stop signals"
                         % process.returncode)


class Program:
    def __init__(self, args, cwd=None, env=None, prefix=()):
        self.args = list(prefix) + [binary()] + [str(a) for a in args]
        self._text = ""
        self._ended = False
        self._changed = threading.Condition()
        self.process = subprocess.Popen(
            self.args, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    @property
    def pid(self):
        return self.process.pid

    @property
    def output(self):
        with self._changed:
            return self._text

    def _read(self):
        decoder = codecs.getincrementaldecoder("utf-8")(errors="replace")
        fd = self.process.stdout.fileno()
        while True:
            chunk = os.read(fd, 65536)
            text = decoder.decode(chunk, final=not chunk)
            with self._changed:
                self._text += text
                if not chunk:
                    self._ended = True
                self._changed.notify_all()
            if not chunk:
                return

    def _failure(self, what):
        return AssertionError("%s\ncommand: %s\noutput so far:\n%s"
                              % (what, " ".join(self.args), self.output))

    def wait_for(self, pattern, timeout=DEFAULT_TIMEOUT, after=0):
        if isinstance(pattern, str):
            pattern = re.compile(re.escape(pattern))
        deadline = time.monotonic() + timeout
        with self._changed:
            while True:
                match = pattern.search(self._text, after)
                if match:
                    return match
                if self._ended:
                    break
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self._changed.wait(left)
        ended = "ended" if self._ended else "still ran"
        raise self._failure("%r did not appear within %s s (the program %s)"
                            % (pattern.pattern, timeout, ended))

    def send_signal(self, sig):
        self.process.send_signal(sig)

    def wait_for_stop_handler(self, timeout=DEFAULT_TIMEOUT):
        try:
            wait_for_stop_handler(self.process, timeout)
        except AssertionError as error:
            raise self._failure(str(error))

    def stop(self, sig=signal.SIGINT):
        self.wait_for_stop_handler()
        self.send_signal(sig)

    def wait_exit(self, timeout=DEFAULT_TIMEOUT):
        try:
            code = self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            raise self._failure("the program did not end within %s s" % timeout)
        self._reader.join(timeout)
        return code

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self._reader.join(DEFAULT_TIMEOUT)
        self.process.stdout.close()


def run(args, cwd=None, timeout=DEFAULT_TIMEOUT):
    with Program(args, cwd=cwd) as program:
        code = program.wait_exit(timeout)
        return code, program.output

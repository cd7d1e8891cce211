"""The command line through the real binary: help, exit codes, rejected input."""

import os
import re
import resource
import shutil
import subprocess
import tempfile
import unittest

import run_cases
from e2e.program import DEFAULT_TIMEOUT, Program, binary, run

BANNER = ("tarnik 1.0.0 - Velmora\n"
          "Copyright (c) 2026 the tarnik authors\n"
          "SI card reader tools, https://tarnik.example.org\n")

TABLE = """\
Allowed options:
  -h [ --help ]          produce help message with allowed options and return 
                         values
  -d [ --device ] arg    set communication device (ex. com2 or 
                         /dev/si/reader0). Two devices may be used, separated 
                         by ',' character (ex. /dev/usb0,/dev/usb1). In that 
                         case, first device is used as input, the second as 
                         output
  -o [ --output ] arg    set output file (ex. card.txt)
  -t [ --type ] arg (=0) set program mode (0 - card readout, 1 - station punch)
  -l [ --logfile ] arg   set log file (ex. logfile.txt)

"""

RETURN_VALUES = """\
Possible application return values:
  0 - normal application end
  1 - help or no options set
  2 - communication device not set
  3 - output file not set
  4 - failed to open output file
  5 - unhandled boost error
  6 - unhandled unknown error
  7 - failed to open communication device
  8 - unhandled std error
"""

NO_DEVICE = "/dev/nonexistent"
RUN = ["-d", NO_DEVICE, "-o", "out.txt"]


def line(text):
    return re.compile("^" + text + "$", re.MULTILINE)


def assert_console(test, output, console):
    """The banner, then `console`: an exact str, or regexes that must match,
    one a line."""
    test.assertTrue(output.startswith(BANNER), output)
    rest = output[len(BANNER):]
    if isinstance(console, str):
        test.assertEqual(rest, console)
    else:
        for pattern in console:
            test.assertRegex(rest, pattern)
        test.assertEqual(rest.count("\n"), len(console), rest)


class EndingCommandLines(unittest.TestCase):
    """Command lines after which the program ends by itself."""

    # what, arguments, exit code, console after the banner (exact str, or
    # regexes that must match), files that must not be created
    CASES = [
        ("no argument", [], 1, TABLE, []),
        ("short help among other options",
         ["-h", "-d", NO_DEVICE, "-o", "out.txt", "-l", "log.txt"], 1,
         TABLE + RETURN_VALUES, ["out.txt", "log.txt"]),
        ("long help after other options",
         ["-d", NO_DEVICE, "-l", "log.txt", "-o", "out.txt", "--help"], 1,
         TABLE + RETURN_VALUES, ["out.txt", "log.txt"]),
        ("no device", ["-o", "out.txt"], 2,
         "Communication device was not set.\n", ["out.txt"]),
        ("neither device nor output", ["-t", "1"], 2,
         "Communication device was not set.\n", []),
        ("no output", ["-d", NO_DEVICE], 3, "Output was not set.\n", []),
        ("output in a missing folder", ["-d", NO_DEVICE, "-o", "missing/out.txt"], 4,
         "Output was set to missing/out.txt\nFailed to open output file\n", []),
        ("log file in a missing folder",
         ["-l", "missing/log.txt", "-d", NO_DEVICE, "-o", "out.txt"], 8,
         "Cannot open log file.\n", ["out.txt"]),
        ("log file that is a folder", ["-l", ".", "-d", NO_DEVICE, "-o", "out.txt"], 8,
         "Cannot open log file.\n", ["out.txt"]),
        ("unknown long option", RUN + ["--bogus"], 8,
         [line("Std error: .*'--bogus'.*")], ["out.txt"]),
        ("unknown short option", ["-x"] + RUN, 8, [line("Std error: .*-x.*")], ["out.txt"]),
        ("help beside an unknown option", ["-h", "--bogus"], 8,
         [line("Std error: .*'--bogus'.*")], []),
        ("non-numeric type", RUN + ["-t", "abc"], 8, [line("Std error: .*'abc'.*")], ["out.txt"]),
        ("output given twice", RUN + ["-o", "other.txt"], 8,
         [line("Std error: .*--output.*")], ["out.txt", "other.txt"]),
        ("log file given twice", RUN + ["-l", "a.log", "-l", "b.log"], 8,
         [line("Std error: .*--logfile.*")], ["out.txt", "a.log", "b.log"]),
        ("option without its value", ["-d", NO_DEVICE, "-o"], 8,
         [line("Std error: .*--output.*")], []),
        ("a second device without its -d", ["-d", NO_DEVICE, "/dev/other", "-o", "out.txt"], 8,
         [line("Std error: .*")], ["out.txt"]),
    ]

    def test_cases(self):
        for what, args, code, console, absent in self.CASES:
            with self.subTest(what), tempfile.TemporaryDirectory() as folder:
                exit_code, output = run(args, cwd=folder)
                self.assertEqual(exit_code, code, output)
                assert_console(self, output, console)
                for name in absent:
                    self.assertFalse(os.path.exists(os.path.join(folder, name)), name)


class RunningCommandLines(unittest.TestCase):
    """Command lines that reach the wait for the stop signal."""

    # what, arguments before the device and output options, mode line
    CASES = [
        ("no type", [], "card readout mode."),
        ("type 0", ["-t", "0"], "card readout mode."),
        ("type 1 behind the letter", ["-t1"], "station punch mode."),
        ("type 5", ["-t", "5"], "station punch mode."),
        ("type -1", ["-t", "-1"], "station punch mode."),
        ("long type with equals sign", ["--type=-1"], "station punch mode."),
        ("device given twice", ["-d", "/dev/nonexistent2"], "card readout mode."),
    ]

    def test_cases(self):
        for what, args, mode in self.CASES:
            with self.subTest(what), tempfile.TemporaryDirectory() as folder:
                with Program(args + RUN, cwd=folder) as program:
                    program.wait_for(line(re.escape("Program set to " + mode)))
                    program.stop()
                    self.assertEqual(program.wait_exit(), 0, program.output)
                    self.assertEqual(program.output[len(BANNER):].splitlines()[0],
                                     "Output was set to out.txt")

    def test_output_file_is_appended_to_and_created(self):
        for what, before in [("existing", "earlier card\n"), ("missing", None)]:
            with self.subTest(what), tempfile.TemporaryDirectory() as folder:
                path = os.path.join(folder, "out.txt")
                if before is not None:
                    with open(path, "w") as out:
                        out.write(before)
                with Program(RUN, cwd=folder) as program:
                    program.wait_for("Program set to ")
                    program.stop()
                    self.assertEqual(program.wait_exit(), 0, program.output)
                with open(path) as out:
                    self.assertEqual(out.read(), before or "")


class WithoutThreads(unittest.TestCase):
    """A system that lets the program start no thread, as a user's process
    limit does: it still ends with a listed code and says why."""

    # what, arguments, exit code, console after the banner
    CASES = [
        ("help", ["-h"], 1, TABLE + RETURN_VALUES),
        ("devices to set up", ["-d", "/dev/null", "-o", "/dev/null"], 5,
         [line("Output was set to /dev/null"), line("Boost error: .+")]),
    ]

    @staticmethod
    def one_process_only():
        # The limit binds root only once it is another user.
        if os.geteuid() == 0:
            os.setgroups([])
            os.setgid(65534)
            os.setuid(65534)
        resource.setrlimit(resource.RLIMIT_NPROC, (1, 1))

    def test_cases(self):
        with tempfile.TemporaryDirectory() as folder:
            # Where the other user can run it whatever the checkout's rights.
            program = os.path.join(folder, "tarnik")
            shutil.copy(binary(), program)
            os.chmod(folder, 0o755)
            for what, args, code, console in self.CASES:
                with self.subTest(what):
                    done = subprocess.run([program] + args, cwd="/", stdin=subprocess.DEVNULL,
                                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                          preexec_fn=self.one_process_only, timeout=DEFAULT_TIMEOUT)
                    output = done.stdout.decode()
                    self.assertEqual(done.returncode, code, output)
                    assert_console(self, output, console)


if __name__ == "__main__":
    run_cases.main()

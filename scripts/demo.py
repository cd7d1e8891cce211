"""The demonstration of scripts/run: a simulated station on a pseudo-terminal,
the program (TARNIK_BINARY) in card readout mode against it, a card of every
kind put in and taken out, the stop with SIGINT, then the output file and the
log. Each line of its own begins with "demo: "; it names what the station
agreed to and, for each card, the number the program prints for it. Its
files go to the folder DEMO. Exits 0 once the program ended with 0.

Run with PYTHONPATH naming tests/.
"""

import os
import signal
import subprocess
import sys
import threading
import time

from e2e.program import wait_for_stop_handler
from sim.card_images import Card, decoded
from sim.card_station import CardStation

DEADLINE = 30.0
demo = os.environ["DEMO"]
cards_path = os.path.join(demo, "cards.txt")
log_path = os.path.join(demo, "tarnik.log")


def wait_until(condition, what):
    deadline = time.monotonic() + DEADLINE
    while not condition():
        if time.monotonic() > deadline or program.poll() is not None:
            sys.exit("demo: %s did not happen" % what)
        time.sleep(0.02)


# The program's console, passed on line by line, so that a line of the
# demonstration that quotes the program comes after the program's own.
console = []


def pass_on_console(stream):
    for raw in stream:
        line = raw.decode("utf-8", "replace")
        sys.stdout.write(line)
        sys.stdout.flush()
        console.append(line)


def text(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


KINDS = {"si5": "an SI-card 5", "si6": "an SI-card 6", "si8": "an SI-card 8",
         "si9": "an SI-card 9", "pcard": "a pCard", "tcard": "a tCard", "si10": "an SI-card 10"}


def card_text(card):
    """The card as the demonstration names it, and the number the program
    prints for it (an SI-card 5 of series 2 and above counts its series in)."""
    number = decoded(card)[0]
    if card.kind == "si5":
        return "%s number %d of series %d, which the program prints as %d" % (
            KINDS[card.kind], card.number, card.series, number), number
    return "%s number %d" % (KINDS[card.kind], number), number


def punches(codes, first, step):
    return [(code, first + step * i) for i, code in enumerate(codes)]


# Times are seconds of the card's 12-hour clock: 10:00:00 is 36000.
cards = [
    Card("si5", 42017, punches([31, 32, 33, 34, 35], 36060, 95), start=36000, finish=36600,
         check=35800, start_no=117, series=2),
    Card("si6", 812345, punches(range(41, 81), 36030, 41), start=36000, finish=37790,
         check=35900, clear=35850, finish_fraction=128, start_no=5),
    Card("si8", 2045678, punches([101, 102, 103, 104], 36120, 180), start=36000, finish=36900,
         check=35950),
    Card("si9", 1234567, punches(range(31, 51), 36010, 60), start=36000, finish=37300,
         start_fraction=64),
    Card("pcard", 4321234, punches([61, 62, 63], 36200, 300), start=36000, finish=37100),
    Card("tcard", 6012345, punches([71, 72, 73, 74, 75, 76, 77, 78, 79, 80, 81], 36050, 30),
         start=36000, finish=36400),
    Card("si10", 7501234, punches([100 + i for i in range(64)], 36005, 17), start=36000,
         finish=37200, check=35990),
]

with CardStation(speed=38400, protocol="extended") as station:
    print("demo: simulated station on %s" % station.device_path, flush=True)
    args = [os.environ["TARNIK_BINARY"], "-d", station.device_path, "-o", cards_path,
            "-l", log_path, "-t", "0"]
    print("demo: " + " ".join(args), flush=True)
    program = subprocess.Popen(args, cwd=demo, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
    relay = threading.Thread(target=pass_on_console, args=(program.stdout,))
    relay.start()
    try:
        agreed = "hi speed response, cn: %d" % station.station_code
        wait_until(lambda: any(agreed in line for line in console), "the negotiation")
        print('demo: the station agreed to %d baud in the %s protocol (the program logs '
              'this as "%s", %d being the station\'s code)'
              % (station.station.baud_rate(), station.protocol, agreed, station.station_code),
              flush=True)
        for count, card in enumerate(cards, 1):
            named, number = card_text(card)
            print("\ndemo: putting in %s" % named, flush=True)
            start = len(station.station.received)
            station.insert(card)
            station.wait_for_ack(start, DEADLINE)
            wait_until(lambda: text(cards_path).count("\n") >= count, "the card's line")
            # The number named must be the one the program shows, in the log
            # and in the card's line.
            logged = text(log_path).rsplit(" inserted, no: ", 1)[-1].split("\n")[0]
            written = text(cards_path).splitlines()[-1].split(":")[0].strip()
            if [logged, written] != [str(number)] * 2:
                sys.exit("demo: the program showed the card as %s and wrote %s" % (logged, written))
            station.remove(card)
            wait_until(lambda: "".join(console).count("card removed") >= count, "the removal")
        print("\ndemo: stopping the program with SIGINT", flush=True)
        wait_for_stop_handler(program, DEADLINE)
        program.send_signal(signal.SIGINT)
        code = program.wait(DEADLINE)
    finally:
        if program.poll() is None:
            program.kill()
            program.wait()
        relay.join()
    print("demo: exit code %d" % code)

for title, path in (("output file", cards_path), ("log file", log_path)):
    print("\n===== %s %s =====" % (title, path))
    print(text(path), end="")
sys.exit(0 if code == 0 else 1)

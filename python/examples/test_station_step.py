"""A station step as a test sequencer runs it: the station is a fixture
that lives for the whole sequence, and each unit's "program the device"
step waits for that unit's load and passes or fails on its record.

Run with the simulator standing in for the fixture's slot:
    BASELOADER_SIM=build/baseloader-sim PYTHONPATH=build/python pytest python/examples
On a real line the slot's port is the fixture's adapter (usb:0403:6001:SERIAL)
and the image comes from baseloader.assemble_image().
"""

import os
import subprocess

import pytest

import baseloader

UNITS = 3


@pytest.fixture(scope="module")
def line(tmp_path_factory):
    """The production line's stand-in: a rehearsal of one slot, unit after unit."""
    folder = tmp_path_factory.mktemp("line")
    player = subprocess.Popen(
        [os.environ["BASELOADER_SIM"], "--station", str(folder), "--slots", "1", "--units",
         str(UNITS), "--gap", "100", "--idle", "200", "--station-timeout", "120"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    yield folder
    player.kill()
    player.wait()


@pytest.fixture(scope="module")
def station(line, tmp_path_factory):
    """The loading station for the whole sequence; its records beside it."""
    report = tmp_path_factory.mktemp("records") / "records.jsonl"
    image = baseloader.merge_parts(b"header" * 20, b"footer" * 10)
    with baseloader.Station({"FIX1": str(line / "slot1")}, image=image, fast=True,
                            report=str(report)) as running:
        running.report = report
        running.ended = (e for e in running.events() if e["kind"] == "ended")
        yield running


@pytest.mark.parametrize("unit", range(1, UNITS + 1))
def test_program_the_device(station, unit):
    event = next(station.ended)  # this unit's load, as it ends
    assert event["slot"] == "FIX1"
    assert event["unit"] == unit
    result = event["result"]
    assert result["result"] == "loaded", result["reason"]
    assert result["blocks_accepted"] == result["blocks"]


def test_the_records_hold_every_unit(station):
    station.stop()
    assert station.wait(30)
    with open(station.report) as records:
        lines = records.read().splitlines()
    assert len(lines) == UNITS

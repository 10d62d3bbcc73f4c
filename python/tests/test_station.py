# A station of 4 slots driven entirely from Python against the simulator's
# station rehearsal: the records, the events and the tallies agree with the
# rehearsal's own tally of what its devices received.
import asyncio
import contextlib
import json
import os
import subprocess
import threading

import pytest

import baseloader
from conftest import SIM

IMAGE = baseloader.merge_parts(b"H" * 100, b"F" * 60)  # 162 bytes, 3 blocks


@pytest.fixture
def rehearsal(tmp_path):
    """baseloader-sim --station: 4 slots of 5 units; slot 2's unit 3 refuses a block."""
    (tmp_path / "image.bin").write_bytes(IMAGE)
    links = tmp_path / "links"
    links.mkdir()
    log = open(tmp_path / "player.log", "w")
    player = subprocess.Popen(
        [SIM, "--station", str(links), "--slots", "4", "--units", "5", "--gap", "100",
         "--idle", "200", "--fault", "2/3=--refuse 1:2", "--image", str(tmp_path / "image.bin"),
         "--tally", str(tmp_path / "tally.json"), "--station-timeout", "120"],
        stdout=log, stderr=subprocess.STDOUT, cwd=tmp_path)
    yield player, links, tmp_path
    if player.poll() is None:
        player.kill()
        player.wait()
    log.close()


def test_four_slots_agree_with_the_rehearsal(rehearsal):
    player, links, folder = rehearsal
    slots = {f"S{n}": str(links / f"slot{n}") for n in range(1, 5)}
    records = folder / "records.jsonl"
    with baseloader.Station(slots, image=IMAGE, fast=True, report=str(records)) as station:
        events = station.events()
        assert player.wait(timeout=150) == 0, (folder / "player.log").read_text()
        # Every unit has ended: nothing more is loaded, and the station ends.
        assert station.stop()["status"] == "accepted"
        seen = list(events)
        assert station.stop() == {"status": "refused", "reason": "the station is already stopping"}
        tallies = station.tallies()
    tally = json.loads((folder / "tally.json").read_text())
    assert tally["foreign"]["opened"] is False

    simulated = {}
    for unit in sorted(tally["units"], key=lambda u: (u["link"], u["unit"])):
        if unit["result"] != "untouched":
            simulated.setdefault(unit["link"], []).append(unit["result"])
    recorded = {}
    for line in records.read_text().splitlines():
        record = json.loads(line)
        recorded.setdefault(record["port"], []).append(
            "loaded" if record["result"] == "loaded" else "failed")
        assert record["station_run"] == station.station_run
    assert recorded == simulated
    assert recorded[str(links / "slot2")] == ["loaded", "loaded", "failed", "loaded", "loaded"]

    ended = [e for e in seen if e["kind"] == "ended"]
    assert len(ended) == 20
    assert sorted(e["unit"] for e in ended) == list(range(1, 21))
    refused = [e for e in ended if e["result"]["result"] != "loaded"]
    assert [(e["slot"], e["result"]["result"]) for e in refused] == [("S2", "refused")]
    # Per unit: started, its blocks last first, then ended.
    for e in ended:
        mine = [(x["kind"], x.get("block")) for x in seen
                if x["unit"] == e["unit"] and x["kind"] in ("started", "block_accepted", "ended")]
        if e["result"]["result"] == "loaded":
            want = [("started", None), ("block_accepted", 2), ("block_accepted", 1),
                    ("block_accepted", 0), ("ended", None)]
        else:  # block 1 refused
            want = [("started", None), ("block_accepted", 2), ("ended", None)]
        assert mine == want, mine
    assert seen[-1]["kind"] == "stopping"
    assert [(t["slot"], t["loaded"], t["failed"]) for t in tallies] == [
        ("S1", 5, 0), ("S2", 4, 1), ("S3", 5, 0), ("S4", 5, 0)]


def test_commands_answer_as_standard_input_does(tmp_path, program):
    # Nothing comes on these slots; each line is refused or taken as the
    # program's standard input takes it, in its words.
    slots = [f"A1={tmp_path}/a", f"A2={tmp_path}/b"]
    lines = ["clear A1", "Z9", "A2", "clear A2", "", "stop"]
    code, stderr = program("--watch", "--next", "key", "--plain", *slots,
                           input="".join(line + "\n" for line in lines))
    said = [line[len("baseloader: "):] for line in stderr.splitlines()
            if line.startswith("baseloader: ")]
    with baseloader.Station(slots, image=IMAGE, next="key") as station:
        answers = [station.command(line) for line in lines]
        assert station.wait(30)
        assert station.stop() == {"status": "refused", "reason": "the station is already stopping"}
        assert station.next(7) == {"status": "no_such_slot", "reason": "no slot has that name"}
        with pytest.raises(baseloader.UsageError):
            station.next("Z9")
    assert [a["reason"] for a in answers if a["status"] != "accepted"] == said
    assert len(said) == 3, stderr
    assert station.slots == ["A1", "A2"]
    assert [t["loaded"] for t in station.tallies()] == [0, 0]


def test_events_as_an_async_iterator(tmp_path):
    station = baseloader.Station({"A1": str(tmp_path / "a")}, image=IMAGE)

    async def read():
        return [e async for e in station.events()]

    with station:
        threading.Timer(0.2, station.stop).start()
        seen = asyncio.run(asyncio.wait_for(read(), 30))
    assert [e["kind"] for e in seen] == ["stopping"]


@pytest.mark.parametrize("raised,result", [(False, "loaded"), (True, "interrupted")])
def test_leaving_the_block_lets_a_load_end_unless_it_raised(tmp_path, raised, result):
    """A unit loading when the with block ends: it is let finish on a plain
    exit (stop), and cancelled when the block raised (cancel)."""
    links = tmp_path / "links"
    links.mkdir()
    player = subprocess.Popen(
        [SIM, "--station", str(links), "--slots", "1", "--units", "1", "--idle", "2000",
         "--fault", "1=--think 300", "--station-timeout", "60"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    seen = []
    try:
        with pytest.raises(RuntimeError) if raised else contextlib.nullcontext():
            with baseloader.Station({"A1": str(links / "slot1")}, image=IMAGE, fast=True) as station:
                for event in station.events():
                    seen.append(event)
                    if event["kind"] == "block_accepted":
                        break  # two blocks still to go, 300 ms a reply
                if raised:
                    raise RuntimeError("the sequence failed")
    finally:
        player.kill()
        player.wait()
    assert station.tallies()[0]["loaded" if result == "loaded" else "failed"] == 1, (station.tallies(), seen)

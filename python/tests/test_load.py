# One port's load from Python against the simulated device.
import os
import threading
import time

import baseloader

IMAGE = baseloader.merge_parts(bytes(range(100)), b"footer" * 10)  # 162 bytes, 3 blocks


def test_a_load_tells_its_events_in_order_and_the_device_holds_the_image(device):
    d = device("--ignore-first", 1)  # every block answered on its second try
    events = []
    result = baseloader.load(d.port, IMAGE, on_event=events.append, fast=True)
    assert result["result"] == "loaded", result
    assert (result["exit_code"], result["blocks"], result["blocks_accepted"]) == (0, 3, 3)
    assert result["retries"] == 3
    kinds = [(e["kind"], e["block"]) for e in events]
    assert kinds == [("started", None), ("block_count", None),
                     ("block_started", 2), ("retry", 2), ("block_accepted", 2),
                     ("block_started", 1), ("retry", 1), ("block_accepted", 1),
                     ("block_started", 0), ("retry", 0), ("block_accepted", 0),
                     ("finished", None)]
    assert events[0]["device"] == d.port and events[1]["blocks"] == 3
    record = result["record"]
    assert (record["result"], record["port"], record["retries"]) == ("loaded", d.port, 3)
    assert record["image_bytes"] == len(IMAGE) and record["mode"] == "fast"
    got = d.wait()
    assert got[:len(IMAGE)] == IMAGE and not got[len(IMAGE):].strip(b"\0")


def test_cancel_from_another_thread_ends_the_load_and_the_gil_is_let_go(device):
    d = device("--silent")  # the device never answers: a load of 100 tries a block
    token = baseloader.CancelToken()
    # No callback: the canceller runs only if the load lets go of the GIL.
    canceller = threading.Thread(target=lambda: (time.sleep(0.3), token.cancel()))
    canceller.start()
    started = time.monotonic()
    result = baseloader.load(d.port, IMAGE, cancel=token)
    canceller.join()
    assert token.cancelled
    assert result["result"] == "interrupted", result
    assert result["blocks_accepted"] == 0
    assert time.monotonic() - started < 30


def test_an_event_handler_that_returns_false_stops_the_load(device):
    d = device()
    seen = []

    def first_block_only(event):
        seen.append(event["kind"])
        return event["kind"] != "block_accepted"

    result = baseloader.load(d.port, IMAGE, on_event=first_block_only, fast=True)
    assert result["result"] == "interrupted", result
    assert result["blocks_accepted"] == 1
    assert seen.count("block_accepted") == 1


def test_an_exception_in_the_handler_stops_the_load_and_is_raised(device):
    d = device()

    def fails(event):
        if event["kind"] == "block_started":
            raise KeyError("from the handler")

    try:
        baseloader.load(d.port, IMAGE, on_event=fails, fast=True)
    except KeyError as e:
        assert "from the handler" in str(e)
    else:
        raise AssertionError("the handler's exception was swallowed")


def count_threads_and_fds():
    return len(os.listdir("/proc/self/task")), len(os.listdir("/proc/self/fd"))


def test_a_hundred_loads_leave_no_thread_and_no_descriptor(device):
    d = device("--runs", 100)
    image = baseloader.merge_parts(b"h" * 10, b"f")  # one block
    before = count_threads_and_fds()
    for n in range(100):
        result = baseloader.load(d.port, image, on_event=lambda e: None, fast=True,
                                 cancel=baseloader.CancelToken())
        assert result["result"] == "loaded", (n, result)
    assert count_threads_and_fds() == before

"""baseloader: load a data image into a device on a serial port, one port
or a whole loading station, as the ``baseloader`` program does.

    import baseloader
    image = baseloader.assemble_image()          # header.mgr + footer.mgr here
    result = baseloader.load("/dev/ttyUSB0", image, on_event=print)
    result["result"], result["record"]["exit_code"]

    with baseloader.Station({"A1": "/dev/ttyUSB0"}, image=image, count=10) as station:
        for event in station.events():
            ...

Mistakes raise :class:`UsageError`, :class:`ImageError`, :class:`PortError`
or :class:`FileError` (all :class:`Error`), with the program's own words
and its exit code in ``exit_code``.
"""

from __future__ import annotations

import asyncio
import json
import queue
import threading
from typing import Any, AsyncIterator, Callable, Iterator, Mapping, Optional, Sequence, Union

from . import _native

__all__ = [
    "Error", "UsageError", "ImageError", "PortError", "FileError", "CancelToken",
    "Station", "assemble_image", "merge_parts", "list_ports", "resolve_port", "load",
    "__version__",
]

__version__: str = _native.version()

CancelToken = _native.CancelToken


class Error(Exception):
    """A mistake the program would refuse; ``exit_code`` is its exit code."""

    def __init__(self, message: str, exit_code: int) -> None:
        super().__init__(message)
        self.exit_code = exit_code


class UsageError(Error, ValueError):
    """A malformed argument or option (the program's exit 64)."""


class ImageError(Error):
    """The image cannot be assembled (exit 4)."""


class PortError(Error, OSError):
    """A port that cannot be had (exit 1)."""


class FileError(Error, OSError):
    """A record file that cannot be opened (exit 73)."""


_KINDS = {"usage": UsageError, "image": ImageError, "port": PortError, "file": FileError}


def _call(f: Callable[..., Any], *args: Any) -> Any:
    try:
        return f(*args)
    except _native.NativeError as e:
        kind, code, message = e.args
        raise _KINDS[kind](message, code) from None


def assemble_image() -> bytes:
    """Builds r640_ext.mgr from header.mgr and footer.mgr in the current
    folder, as the program does, and returns its bytes. A warning (an input
    missing or empty) goes to :mod:`warnings`."""
    image, warnings_ = _call(_native.assemble_image)
    if warnings_:
        import warnings

        for line in warnings_:
            warnings.warn(line, stacklevel=2)
    return image


def merge_parts(header: bytes, footer: bytes) -> bytes:
    """The image of the two parts, in memory; no file is written."""
    return _native.merge_parts(header, footer)


def list_ports() -> list[dict[str, Any]]:
    """The serial ports the system lists, as ``baseloader --list`` shows them."""
    return _native.list_ports()


def resolve_port(port: str) -> str:
    """The device a port argument (a path, COM5, usb:VVVV:PPPP, loc:..., auto)
    names now."""
    return _call(_native.resolve_port, port)


def load(
    port: str,
    image: bytes,
    on_event: Optional[Callable[[dict[str, Any]], Optional[bool]]] = None,
    fast: bool = False,
    cancel: Optional[CancelToken] = None,
) -> dict[str, Any]:
    """Loads ``image`` into the device on ``port`` and returns how it ended:
    ``result`` (loaded, refused, transfer-failed, port-error, image-problem,
    interrupted), ``exit_code``, the block counts, ``reason``, and
    ``record``, the load record's object as ``--report`` writes it.

    A port that cannot be opened is such a result (``port-error``), as it is
    a record; a malformed port argument raises :class:`UsageError`, and a
    usb:, loc: or auto port that names no single port :class:`PortError`.
    ``on_event`` is called on the calling thread's load with each event
    (``kind``: started, block_count, block_started, retry, block_accepted,
    finished); returning False, or raising, stops the load (the exception
    is raised again after it). ``cancel.cancel()`` from any thread stops it.
    The GIL is released while the load runs."""
    if not isinstance(image, (bytes, bytearray)):
        raise UsageError("the image is bytes, not " + type(image).__name__, 64)
    # A malformed port is a usage error, a usb: port that names none a port error.
    resolve_port(port)
    result, record = _call(_native.load, port, bytes(image), on_event, fast, cancel)
    result["record"] = json.loads(record)
    return result


_END = object()


class _Events:
    """The events of a station, in order, until it has ended: iterate it, or
    ``async for`` over it."""

    def __init__(self, source: "queue.Queue[Any]") -> None:
        self._queue = source
        self._over = False

    def __iter__(self) -> "_Events":
        return self

    def __next__(self) -> dict[str, Any]:
        if self._over:
            raise StopIteration
        event = self._queue.get()
        if event is _END:
            self._over = True
            raise StopIteration
        return event

    def __aiter__(self) -> "_Events":
        return self

    async def __anext__(self) -> dict[str, Any]:
        if self._over:
            raise StopAsyncIteration
        while True:
            try:
                event = self._queue.get_nowait()
                break
            except queue.Empty:
                await asyncio.sleep(0.02)
        if event is _END:
            self._over = True
            raise StopAsyncIteration
        return event


SlotsArg = Union[Mapping[str, str], Sequence[Union[str, tuple[str, str]]]]


class Station:
    """A loading station as ``baseloader --watch`` runs it.

    ``slots``: ``{"A1": "/dev/ttyUSB0", ...}``, or a list of ``"NAME=PORT"``
    or ``(name, port)``. Options: ``image`` (bytes; default: assembled from
    the current folder), ``next`` ("unplug" or "key"), ``quarantine`` (3),
    ``count`` (0: no count), ``fast``, ``report`` (a record file). The slots
    are checked and their ports claimed here, with the program's errors.

    Used as a context manager it starts on entry; on exit it stops (new
    loads end; a load in progress is cancelled when the block raised) and
    waits for its end."""

    def __init__(self, slots: SlotsArg, **options: Any) -> None:
        pairs: list[tuple[str, str]] = []
        if isinstance(slots, Mapping):
            pairs = [(str(k), str(v)) for k, v in slots.items()]
        else:
            for i, slot in enumerate(slots):
                if isinstance(slot, str):
                    name, sep, port = slot.partition("=")
                    pairs.append((name, port) if sep else (str(i + 1), slot))
                else:
                    pairs.append((str(slot[0]), str(slot[1])))
        known = {"image", "next", "quarantine", "count", "fast", "report"}
        for key in options:
            if key not in known:
                raise UsageError(f"Station takes no option {key!r}", 64)
        image = options.get("image")
        if image is None:
            image = assemble_image()
        self._names = [name for name, _ in pairs]
        self._first: "queue.Queue[Any]" = queue.Queue()
        self._queues: list["queue.Queue[Any]"] = [self._first]
        self._given_first = False
        self._lock = threading.Lock()
        self._native = _call(
            _native.Station, pairs, bytes(image), str(options.get("next", "unplug")),
            int(options.get("quarantine", 3)), int(options.get("count", 0)),
            bool(options.get("fast", False)), str(options.get("report", "")))
        self._native.subscribe(self._tell)
        self._run: str = self._native.station_run
        self._final: Optional[list[dict[str, Any]]] = None
        self._waiter: Optional[threading.Thread] = None
        self._ended = threading.Event()

    def _tell(self, event: Any) -> None:
        with self._lock:
            for q in self._queues:
                q.put(event)

    def _index(self, slot: Union[int, str]) -> int:
        if isinstance(slot, int):
            return slot
        return _call(self._native.slot, slot)

    @property
    def slots(self) -> list[str]:
        """The slots' names, in order."""
        return list(self._names)

    @property
    def station_run(self) -> str:
        """The id every record of this run carries."""
        return self._run

    def start(self) -> "Station":
        """Starts loading on the station's own threads."""
        if self._waiter is None:
            self._native.start()
            self._waiter = threading.Thread(target=self._wait, name="baseloader-station", daemon=True)
            self._waiter.start()
        return self

    def _wait(self) -> None:
        self._native.wait()
        self._tell(_END)
        self._ended.set()

    def wait(self, timeout: Optional[float] = None) -> bool:
        """Until the station has ended (count, stop, cancel); False on timeout."""
        if self._waiter is None:
            return True
        return self._ended.wait(timeout)

    def events(self) -> _Events:
        """The station's events as dicts (``kind``, ``slot``, ``unit``, ...;
        an ``ended`` one has ``result``): the first call gets them from the
        start, a later one from the moment it is made."""
        with self._lock:
            if not self._given_first:
                self._given_first = True
                return _Events(self._first)
            q: "queue.Queue[Any]" = queue.Queue()
            if self._ended.is_set():
                q.put(_END)
            self._queues.append(q)
            return _Events(q)

    def next(self, slot: Union[int, str]) -> dict[str, Any]:
        """The slot's next unit (next="key"). Returns ``status`` (accepted,
        refused, no_such_slot) and ``reason``, the words standard input prints."""
        return self._native.next(self._index(slot))

    def clear(self, slot: Union[int, str]) -> dict[str, Any]:
        """Takes the slot out of quarantine."""
        return self._native.clear(self._index(slot))

    def scan(self, slot: Union[int, str], serial: str) -> dict[str, Any]:
        """A unit's scanned serial for the slot."""
        return self._native.scan(self._index(slot), serial)

    def stop(self) -> dict[str, Any]:
        """No new loads; those in progress go on (a first Ctrl-C)."""
        return self._native.stop()

    def cancel(self) -> dict[str, Any]:
        """Every load in progress is cancelled (a second Ctrl-C)."""
        return self._native.cancel()

    def command(self, line: str) -> dict[str, Any]:
        """A line as the station's standard input takes it."""
        return self._native.command(line)

    def tallies(self) -> list[dict[str, Any]]:
        """Each slot's units so far: ``loaded``, ``failed``, ``quarantined``."""
        if self._final is not None:
            return self._final
        return self._native.tallies()

    def close(self) -> None:
        """Cancels what still runs, waits for it, and lets the ports go."""
        if self._final is not None:
            return
        if self._waiter is not None and not self._ended.is_set():
            self._native.cancel()
        if self._waiter is not None:
            self._waiter.join()
        self._final = self._native.tallies()
        self._native.close()

    def __del__(self) -> None:
        # A station dropped unclosed still lets its ports go.
        if getattr(self, "_native", None) is not None:
            self.close()

    def __enter__(self) -> "Station":
        return self.start()

    def __exit__(self, kind: Any, value: Any, trace: Any) -> None:
        if self._waiter is not None and not self._ended.is_set():
            # The loads in progress end as they would, unless the block raised.
            if kind is None:
                self._native.stop()
            else:
                self._native.cancel()
            self._waiter.join()
        self.close()

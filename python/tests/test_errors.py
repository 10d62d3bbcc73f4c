# Bad input raises the right exception, in the program's own words.
import pytest

import baseloader

ROOT = "baseloader: "


def first_error_line(stderr):
    line = stderr.splitlines()[0]
    assert line.startswith(ROOT), stderr
    return line[len(ROOT):]


# (Station slots as given to Python, the same slots for --watch, the exception)
SLOT_CASES = [
    (["A1=auto"], ["A1=auto"], baseloader.UsageError),
    (["A1=usb:zz"], ["A1=usb:zz"], baseloader.UsageError),
    (["A1=/dev/ttyS70", "A1=/dev/ttyS71"], ["A1=/dev/ttyS70", "A1=/dev/ttyS71"], baseloader.UsageError),
    (["bad name=/dev/ttyS70"], ["bad name=/dev/ttyS70"], baseloader.UsageError),
    ([], [], baseloader.UsageError),
]


@pytest.mark.parametrize("slots,argv,kind", SLOT_CASES)
def test_a_bad_station_is_refused_as_the_program_refuses_it(program, slots, argv, kind):
    code, stderr = program("--watch", *argv)
    with pytest.raises(kind) as raised:
        baseloader.Station(slots, image=b"\x02\x00")
    assert str(raised.value) == first_error_line(stderr)
    assert raised.value.exit_code == code == 64


def test_a_record_file_that_cannot_be_opened(program, tmp_path):
    report = str(tmp_path / "no" / "such" / "r.jsonl")
    code, stderr = program("--watch", "--report", report, "A1=/dev/ttyS70")
    with pytest.raises(baseloader.FileError) as raised:
        baseloader.Station({"A1": "/dev/ttyS70"}, image=b"\x02\x00", report=report)
    assert str(raised.value) == first_error_line(stderr)
    assert raised.value.exit_code == code == 73


def test_a_malformed_port_for_a_load(program):
    code, stderr = program("usb:zz")
    with pytest.raises(baseloader.UsageError) as raised:
        baseloader.load("usb:zz", b"\x02\x00")
    assert str(raised.value) == first_error_line(stderr)
    assert raised.value.exit_code == code == 64


def test_an_image_that_cannot_be_assembled(program, tmp_path, monkeypatch):
    (tmp_path / "header.mgr").mkdir()  # a folder where the input should be
    code, stderr = program("/dev/ttyS70", cwd=tmp_path)
    monkeypatch.chdir(tmp_path)
    with pytest.raises(baseloader.ImageError) as raised:
        baseloader.assemble_image()
    assert str(raised.value) in stderr.splitlines(), stderr
    assert raised.value.exit_code == code == 4


def test_an_unknown_station_option():
    with pytest.raises(baseloader.UsageError, match="nxet"):
        baseloader.Station({"A1": "/dev/ttyS70"}, image=b"\x02\x00", nxet="key")

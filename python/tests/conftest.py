# The simulated device and the programs, for the module's tests: ctest runs
# them in a lock folder of their own with the paths in the environment.
import os
import subprocess
import time

import pytest

SIM = os.environ.get("BASELOADER_SIM", "")
PROGRAM = os.environ.get("BASELOADER", "")


class Device:
    """One baseloader-sim on a pseudo-terminal of its own."""

    def __init__(self, folder, args):
        self.received = os.path.join(folder, "received.bin")
        self.out = open(os.path.join(folder, "sim.out"), "w+")
        self.process = subprocess.Popen(
            [SIM, "--out", self.received, "--idle", "200", "--timeout", "120", *args],
            stdout=self.out, stderr=subprocess.DEVNULL, cwd=folder)
        for _ in range(400):
            self.out.seek(0)
            line = self.out.readline()
            if line.endswith("\n"):
                self.port = line.strip()
                return
            time.sleep(0.02)
        raise RuntimeError("the simulated device did not start")

    def wait(self):
        self.process.wait(timeout=60)
        with open(self.received, "rb") as f:
            return f.read()

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.out.close()


@pytest.fixture
def device(tmp_path):
    """A factory: device(*sim_options) starts one and gives it."""
    made = []

    def start(*args):
        folder = tmp_path / f"device{len(made)}"
        folder.mkdir()
        made.append(Device(str(folder), [str(a) for a in args]))
        return made[-1]

    yield start
    for d in made:
        d.close()


@pytest.fixture
def program():
    """Runs the baseloader program; gives (exit code, standard error)."""

    def run(*args, cwd=None, input=""):
        done = subprocess.run([PROGRAM, "--no-wait", *args], cwd=cwd, input=input,
                              capture_output=True, text=True, timeout=60)
        return done.returncode, done.stderr

    return run

"""Fixtures for the scenarios: a fresh simulated TV per test and the paths of
the build's programs inside it."""

import os

import pytest

import tvsim
from c1_support import EMULATED


@pytest.fixture
def build_dir():
    path = os.environ.get("GATES_BUILD_DIR")
    if not path:
        pytest.fail("GATES_BUILD_DIR is not set (run the scenarios through ctest)")
    return os.path.abspath(path)


@pytest.fixture
def sim(build_dir):
    with tvsim.Sim(build_dir) as s:
        yield s


@pytest.fixture
def gate_bin(sim):
    """c1-gate of this build, by its path inside the simulator."""
    path = sim.build_path("c1-gate/c1-gate")
    assert sim.exists(path), "c1-gate is not built"
    return path


def pytest_configure(config):
    config.addinivalue_line(
        "markers",
        "native_self_stat: needs the kernel's own /proc/<pid>/stat for the guardian "
        "(qemu-user makes up an emulated process's own stat file)")


def pytest_collection_modifyitems(config, items):
    # qemu-user answers a process's reads of its own /proc/<pid>/stat itself,
    # with a start time a few clock ticks off the kernel's. A guardian then
    # records a start time that no other process ever sees, so the others
    # take it for dead (no redirect, no stop of a live guardian). Nothing of
    # this happens on a television; the scenarios run on the native build.
    if not EMULATED:
        return
    skip = pytest.mark.skip(reason="under qemu-user the guardian's own start time is made up by "
                                   "the emulator and never matches what other processes read")
    for item in items:
        if "native_self_stat" in item.keywords:
            item.add_marker(skip)

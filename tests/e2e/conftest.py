"""Fixtures for the scenarios: a fresh simulated TV per test and the paths of
the build's programs inside it."""

import os

import pytest

import tvsim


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

"""c1-gate's mount installation with real bind mounts in the simulator, driven
by the test-only install_driver (tests/drivers), which journals an attempt as
the guardian does and calls the gate's own installation and topology code."""

import pytest

ACTIVE = "/var/lib/vorsel-root/c1-gate/active"
HOME_EXE = "/usr/bin/com.webos.app.home"
CHECKPOINT_PERSISTENT = "/mnt/lg/cmn_data/checkpoint/com.webos.app.home"
CHECKPOINT_VOLATILE = "/tmp/checkpoint/com.webos.app.home"
TARGETS = (HOME_EXE, CHECKPOINT_PERSISTENT, CHECKPOINT_VOLATILE)
SOURCES = ("/tmp/vorsel-root-gate/gate", "/tmp/vorsel-root-gate/gate.empty1",
           "/tmp/vorsel-root-gate/gate.empty2")


@pytest.fixture
def driver(sim):
    path = sim.build_path("tests/drivers/install_driver")
    assert sim.exists(path), "install_driver is not built"

    def run(*args):
        r = sim.run([path] + list(args))
        return r.stdout.strip(), r.returncode
    return run


@pytest.fixture
def armed(sim):
    token = sim.arm_c1()
    sim.make_checkpoint_dirs()
    return token


def record(sim):
    """The active record as (header fields, list of mount dicts)."""
    lines = sim.read(ACTIVE).split("\n")
    assert lines[0] == "VRSL-ACTIVE-2"
    count = int(lines[3])
    mounts = []
    for text in lines[4:4 + count]:
        f = text.split(" ")
        mounts.append({"id": int(f[0]), "index": int(f[1]), "primary": int(f[2]),
                       "source": (int(f[3]), int(f[4])), "covered": (int(f[5]), int(f[6])),
                       "root": f[7], "target": f[8]})
    assert lines[4 + count:] == [""]
    return lines[1], mounts


def identity(sim, path):
    st = sim.lstat(path)
    return (st.st_dev, st.st_ino)


def mount_ids(sim):
    return {m["mount_point"]: m["id"] for m in sim.mounts()}


def test_installs_three_bind_mounts_journalled_before_and_confirmed_after(sim, armed, driver):
    covered = {t: identity(sim, t) for t in TARGETS}

    # A stop signal before the first mount: everything is journalled with
    # mount id -1 and nothing is mounted.
    assert driver("install", "--stop-first") == ("mount_refused", 1)
    token, mounts = record(sim)
    assert token == armed
    assert [(m["id"], m["index"], m["primary"], m["target"]) for m in mounts] == \
        [(-1, 0, 1, HOME_EXE), (-1, 1, 1, CHECKPOINT_PERSISTENT), (-1, 2, 1, CHECKPOINT_VOLATILE)]
    assert [m["root"] for m in mounts] == list(SOURCES)
    assert [m["covered"] for m in mounts] == [covered[t] for t in TARGETS]
    assert [m["source"] for m in mounts] == [identity(sim, s) for s in SOURCES]
    assert not any(t in mount_ids(sim) for t in TARGETS)

    assert driver("install") == ("installed", 0)
    _, mounts = record(sim)
    ids = mount_ids(sim)
    assert [(m["id"], m["target"]) for m in mounts] == [(ids[t], t) for t in TARGETS]
    for m in mounts:
        assert identity(sim, m["target"]) == m["source"]
    assert sim.read(HOME_EXE, text=False) == sim.read(SOURCES[0], text=False)
    assert driver("check") == ("record=1 topology=1 mounted=1 unsupported=0 stock=0", 0)

    # Undone in reverse order, the targets show what they covered; a mount
    # of this boot that vanished is refused unless unmounting is allowed.
    for target in reversed(TARGETS):
        sim.umount(target)
    assert {t: identity(sim, t) for t in TARGETS} == covered
    assert driver("check") == ("record=1 topology=0 mounted=0 unsupported=0 stock=1", 1)
    assert driver("check", "--allow-unmounted") == \
        ("record=1 topology=1 mounted=0 unsupported=0 stock=1", 0)


def test_without_checkpoint_directories_only_the_executable_is_mounted(sim, driver):
    sim.arm_c1()
    assert driver("install") == ("installed", 0)
    _, mounts = record(sim)
    assert [(m["index"], m["target"]) for m in mounts] == [(0, HOME_EXE)]
    ids = mount_ids(sim)
    assert mounts[0]["id"] == ids[HOME_EXE]
    assert not sim.exists(CHECKPOINT_VOLATILE) and not sim.exists(CHECKPOINT_PERSISTENT)


def test_a_shared_peer_group_gets_its_copy_recorded(sim, armed, driver):
    sim.make_shared("/tmp")
    sim.mkdir("/mnt/peer", 0o755)
    sim.bind("/tmp", "/mnt/peer")
    copy = "/mnt/peer/checkpoint/com.webos.app.home"
    covered = identity(sim, copy)

    assert driver("install") == ("installed", 0)
    _, mounts = record(sim)
    assert [(m["index"], m["primary"], m["target"]) for m in mounts] == [
        (0, 1, HOME_EXE), (1, 1, CHECKPOINT_PERSISTENT), (2, 1, CHECKPOINT_VOLATILE), (2, 0, copy)]
    primary, duplicate = mounts[2], mounts[3]
    assert duplicate["root"] == primary["root"] == "/tmp/vorsel-root-gate/gate.empty2"
    assert duplicate["source"] == primary["source"]
    assert duplicate["covered"] == covered
    ids = mount_ids(sim)
    assert duplicate["id"] == ids[copy] and primary["id"] == ids[CHECKPOINT_VOLATILE]
    assert identity(sim, copy) == primary["source"]

    # Unmounting the primary takes the copy with it.
    for target in reversed(TARGETS):
        sim.umount(target)
    assert copy not in mount_ids(sim)
    assert identity(sim, copy) == covered
    assert driver("check", "--allow-unmounted")[1] == 0


def test_a_peer_with_another_root_is_refused(sim, armed, driver):
    sim.make_shared("/tmp")
    sim.mkdir("/tmp/sub", 0o755)
    sim.mkdir("/mnt/peer", 0o755)
    sim.bind("/tmp/sub", "/mnt/peer")  # same peer group, root /tmp/sub
    assert driver("install") == ("unsupported_mount_topology", 1)
    assert record(sim)[1] == []
    assert not any(t in mount_ids(sim) for t in TARGETS)


def test_a_foreign_namespace_with_a_mount_under_a_checkpoint_is_refused(sim, armed, driver):
    sim.foreign_namespace("mount -t tmpfs foreign %s" % CHECKPOINT_VOLATILE)
    assert driver("check") == ("record=0 topology=0 mounted=0 unsupported=1 stock=1", 1)
    assert driver("install") == ("unsupported_mount_topology", 1)
    assert not any(t in mount_ids(sim) for t in TARGETS)


def test_a_foreign_namespace_elsewhere_is_accepted(sim, armed, driver):
    sim.foreign_namespace("mount -t tmpfs foreign /mnt")
    assert driver("install") == ("installed", 0)


def _no_home(sim):
    sim.remove(HOME_EXE)


def _open_run_dir(sim):
    sim.chmod("/tmp/vorsel-root-gate", 0o755)


def _gate_not_executable(sim):
    sim.chmod(SOURCES[0], 0o644)


def _gate_group_writable(sim):
    sim.chmod(SOURCES[0], 0o775)


def _busy_checkpoint_cover(sim):
    sim.mkdir(SOURCES[1], 0o700)
    sim.write(SOURCES[1] + "/left", "x")


def _home_touched(sim):
    st = sim.stat(HOME_EXE)
    sim.run(["/bin/touch", "-d", "@%d" % (st.st_mtime - 60), HOME_EXE])


@pytest.mark.parametrize("spoil", [_no_home, _open_run_dir, _gate_not_executable,
                                   _gate_group_writable, _busy_checkpoint_cover, _home_touched])
def test_refusals_leave_nothing_recorded_or_mounted(sim, armed, driver, spoil):
    spoil(sim)
    assert driver("install") == ("mount_refused", 1)
    assert record(sim)[1] == []
    assert not any(t in mount_ids(sim) for t in TARGETS)

"""c1-gate's disarm paths with real bind mounts in the simulator: the
explicit restore, the invalid envelope and the stock fallback, and the
detached start of the stock Home launcher."""

import time

import pytest

import tvsim
from c1_support import (ACTIVE, CHECKPOINT_PERSISTENT, CHECKPOINT_VOLATILE, HOME_EXE, OUTCOME,
                        STOCK_HOME, STOPPED, TARGETS, gate, install, mounted_targets,
                        record_mounts, wait_for_launch)


def stop_line(token, reason):
    return "%s %s\n" % (token, reason)


def test_restore_unmounts_in_reverse_order_and_resumes_where_it_stopped(sim):
    token = install(sim)
    ids = mounted_targets(sim)
    # The restore is killed right after it journalled its first unmount.
    r = sim.run([sim.build_path("c1-gate/c1-gate-crash"), "--restore"],
                env={"GATE_CRASH_AT": "journal.after:1"})
    assert (r.returncode, r.stdout) == (-9, ""), r
    # The volatile checkpoint went first and is journalled as gone; the
    # executable, last in line, was not touched.
    now = mounted_targets(sim)
    assert CHECKPOINT_VOLATILE not in now
    assert now[CHECKPOINT_PERSISTENT] == ids[CHECKPOINT_PERSISTENT]
    assert now[HOME_EXE] == ids[HOME_EXE]
    assert record_mounts(sim) == [(ids[HOME_EXE], 0, 1, HOME_EXE),
                                  (ids[CHECKPOINT_PERSISTENT], 1, 1, CHECKPOINT_PERSISTENT),
                                  (0, 2, 1, CHECKPOINT_VOLATILE)]

    # A process working in the persistent checkpoint directory keeps its
    # cover busy: the verified mount is detached rather than left in place.
    holder = sim.spawn(["/bin/sh", "-c", "cd %s && echo in >&4 && exec sleep 60" % CHECKPOINT_PERSISTENT],
                       in_fd=None, out_fd=4)
    assert holder.read_line(timeout=10) == "in\n"
    reply, status = gate(sim, tvsim.C1_GATE, "--restore")
    holder.close()
    assert (status, reply["reason"], reply["state"]) == (0, "explicit_off", "stopped")
    assert (reply["stock_verified"], reply["stopped"], reply["mounted"]) == (True, True, False)
    assert not any(t in mounted_targets(sim) for t in TARGETS)
    assert not sim.exists(ACTIVE)
    assert sim.read(STOPPED) == sim.read(OUTCOME) == stop_line(token, "explicit_off")
    # An explicit restore starts nothing.
    time.sleep(0.3)
    assert sim.luna_calls() == []

    # A later status shows the cause from the stop record.
    reply, _ = gate(sim, tvsim.C1_GATE, "--status")
    assert (reply["state"], reply["reason"]) == ("stopped", "explicit_off")


def test_restore_takes_the_copies_at_a_peer_with_their_primary(sim):
    sim.make_shared("/tmp")
    sim.mkdir("/mnt/peer", 0o755)
    sim.bind("/tmp", "/mnt/peer")
    copy = "/mnt/peer/checkpoint/com.webos.app.home"
    install(sim)
    assert [m[1:] for m in record_mounts(sim)] == [
        (0, 1, HOME_EXE), (1, 1, CHECKPOINT_PERSISTENT), (2, 1, CHECKPOINT_VOLATILE), (2, 0, copy)]
    assert copy in mounted_targets(sim)

    reply, status = gate(sim, tvsim.C1_GATE, "--restore")
    assert (status, reply["reason"]) == (0, "explicit_off")
    assert not any(t in mounted_targets(sim) for t in TARGETS + (copy,))


def test_a_mount_replaced_by_another_source_is_refused_and_nothing_is_unmounted(sim):
    token = install(sim)
    sim.umount(HOME_EXE)
    sim.write("/tmp/impostor", "not the gate\n", 0o755)
    sim.bind("/tmp/impostor", HOME_EXE)
    before = mounted_targets(sim)
    record = sim.read(ACTIVE)

    for args in (["--restore"], ['{"launchMode":"normal"}'], []):
        reply, status = gate(sim, tvsim.C1_GATE, *args)
        assert (status, reply["reason"], reply["state"]) == (1, "restore_blocked", "blocked"), args
        assert mounted_targets(sim) == before, args
        assert sim.read(ACTIVE) == record, args
    # The first cause stays on record; nothing was launched.
    assert sim.read(STOPPED) == stop_line(token, "explicit_off")
    time.sleep(0.3)
    assert sim.luna_calls() == []


def test_no_argument_disarms_as_an_invalid_envelope(sim):
    token = install(sim)
    reply, status = gate(sim, tvsim.C1_GATE)
    assert (status, reply["reason"], reply["state"]) == (1, "envelope_invalid", "stopped")
    assert reply["returnValue"] is False
    assert not any(t in mounted_targets(sim) for t in TARGETS)
    assert not sim.exists(ACTIVE)
    assert sim.read(STOPPED) == stop_line(token, "envelope_invalid")
    time.sleep(0.3)
    assert sim.luna_calls() == []


@pytest.mark.parametrize("envelope, launched", [("{}", 1), ('{"preload":true}', 0)],
                         ids=["foreground", "preload"])
def test_after_a_reboot_an_envelope_falls_back_to_stock(sim, envelope, launched):
    token = install(sim)
    # The mounts do not survive a reboot; the record does.
    for target in reversed(TARGETS):
        sim.umount(target)
    sim.reboot()

    reply, status = gate(sim, tvsim.C1_GATE, envelope)
    assert (status, reply["reason"], reply["state"]) == (0, "stock_fallback", "stopped")
    assert (reply["stock_verified"], reply["guardian_pid"]) == (True, 0)
    assert not sim.exists(ACTIVE)
    assert sim.read(STOPPED) == stop_line(token, "guardian_unhealthy")
    if launched:
        assert wait_for_launch(sim, STOCK_HOME) == 1
    else:
        time.sleep(0.5)
    assert len(sim.luna_calls()) == launched


def test_the_stock_launcher_starts_detached_with_nothing_of_the_gate(sim):
    sim.arm_c1()
    # The launch takes long, as on a busy TV: the reply must not wait for it.
    sim.luna_script('{"returnValue":true}\n', delay_ms=4000, match=STOCK_HOME)
    started = time.monotonic()
    reply, status = gate(sim, tvsim.C1_GATE, '{"launchMode":"normal"}')
    assert time.monotonic() - started < 3.5
    assert (status, reply["reason"]) == (0, "stock_fallback")

    assert wait_for_launch(sim, STOCK_HOME) == 1
    call = [c for c in sim.call_records("luna-send") if STOCK_HOME in " ".join(c["argv"])][0]
    launcher = call["ppid"]
    # While luna-send runs: the launcher leads a session of its own, its
    # standard streams are /dev/null, and besides them it holds only the two
    # pipes the runner keeps to luna-send and the signalfd that tells it of
    # luna-send's end.
    script = ("cd /proc/%d/fd && for fd in *; do echo \"$fd $(readlink $fd)\"; done; "
              "echo luna $(readlink /proc/%d/fd/0) $(readlink /proc/%d/fd/1); "
              "echo sid $(cut -d' ' -f6 /proc/%d/stat)" % (launcher, call["pid"], call["pid"], launcher))
    lines = sim.sh(script).stdout.splitlines()
    fds = dict(line.split(" ", 1) for line in lines if line.split(" ")[0].isdigit())
    luna = lines[-2].split(" ")[1:]
    sid = int(lines[-1].split(" ")[1])
    assert {fd: fds[fd] for fd in ("0", "1", "2")} == {"0": "/dev/null", "1": "/dev/null", "2": "/dev/null"}
    assert sorted(target for fd, target in fds.items() if fd not in ("0", "1", "2")) == \
        sorted(luna + ["anon_inode:[signalfd]"])
    assert all(target.startswith("pipe:") for target in luna)
    assert sid == launcher

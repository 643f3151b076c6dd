"""The simulator itself: what the scenarios rely on."""

import os
import re
import signal
import subprocess
import time

import pytest

import tvsim

SELFCHECK_LINE = '{"returnValue":true,"backend":"d1-edidiv-ided","selfcheck":true}\n'
BOOT_ID_RE = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$")


def host_mountinfo():
    with open("/proc/self/mountinfo") as f:
        return f.read()


def test_command_runs_inside_a_tv_shaped_root(sim):
    r = sim.run(["/bin/sh", "-c", "echo out; echo err >&2; pwd; exit 3"])
    assert (r.returncode, r.stdout, r.stderr) == (3, "out\n/\n", "err\n")
    assert sim.run(["/bin/cat"], input="fed in\n").stdout == "fed in\n"

    # The programs check every ancestor of their paths: these must be real
    # root-owned directories, not the host's symbolic links.
    for path, mode in (("/", 0o755), ("/bin", 0o755), ("/sbin", 0o755),
                       ("/usr", 0o755), ("/usr/bin", 0o755), ("/usr/sbin", 0o755),
                       ("/var", 0o755), ("/var/lib", 0o755), ("/tmp", 0o1777),
                       ("/mnt/lg/cmn_data", 0o755), ("/dev", 0o755)):
        st = sim.lstat(path)
        assert os.path.stat.S_ISDIR(st.st_mode), path
        assert (st.st_uid, st.st_gid, st.st_mode & 0o7777) == (0, 0, mode), path
    assert sim.run(["/bin/sh", "-c", "test -d /bin && ! test -L /bin"]).returncode == 0
    assert sim.run(["/bin/sh", "-c", "echo x >/dev/null && head -c 4 /dev/zero | wc -c"]).stdout == "4\n"
    # The host's files are not there: only what the sandbox was given.
    assert not sim.exists("/etc/hostname")
    assert not sim.exists("/work")


def test_standins_are_trusted_distinct_executables(sim):
    contents = set()
    for name, (path, _, _, _) in tvsim.STANDINS.items():
        st = sim.lstat(path)
        assert os.path.stat.S_ISREG(st.st_mode), path
        assert (st.st_uid, st.st_mode & 0o7777) == (0, 0o755), path
        contents.add(sim.read(path))
    assert len(contents) == len(tvsim.STANDINS)


def test_luna_send_records_calls_and_answers_as_scripted(sim):
    r = sim.run(["/usr/bin/luna-send", "-n", "1", "luna://a/launch", '{"id":"x y"}'])
    assert (r.returncode, r.stdout) == (0, '{"returnValue":true}\n')

    sim.luna_script('{"returnValue":false}', status=2)
    sim.luna_script("slow\n", status=0, delay_ms=600, match='"id":"slow"')
    started = time.monotonic()
    r = sim.run(["/usr/bin/luna-send", "-n", "1", "luna://a/launch", '{"id":"slow"}'])
    assert (r.returncode, r.stdout) == (0, "slow\n")
    assert time.monotonic() - started >= 0.6
    r = sim.run(["/usr/bin/luna-send", "-n", "1", "luna://a/close", "{}"])
    assert (r.returncode, r.stdout) == (2, '{"returnValue":false}')

    assert sim.luna_calls() == [
        ["/usr/bin/luna-send", "-n", "1", "luna://a/launch", '{"id":"x y"}'],
        ["/usr/bin/luna-send", "-n", "1", "luna://a/launch", '{"id":"slow"}'],
        ["/usr/bin/luna-send", "-n", "1", "luna://a/close", "{}"],
    ]
    record = sim.call_records("luna-send")[0]
    assert record["env"] == tvsim.DEFAULT_ENV and record["uid"] == 0
    sim.clear_calls("luna-send")
    assert sim.luna_calls() == []


def test_pipe_descriptors_keep_their_numbers(sim):
    to_cmd_r, to_cmd_w = os.pipe()
    from_cmd_r, from_cmd_w = os.pipe()
    high_r, high_w = os.pipe()
    try:
        os.write(to_cmd_w, b"ping\n")
        os.close(to_cmd_w)
        r = sim.run(["/bin/bash", "-c", "read line <&3; echo \"$line\" >&4; echo high >&12"],
                    fds={3: to_cmd_r, 4: from_cmd_w, 12: high_w})
        assert r.returncode == 0, r.stderr
        for fd in (to_cmd_r, from_cmd_w, high_w):
            os.close(fd)
        assert os.read(from_cmd_r, 100) == b"ping\n"
        assert os.read(high_r, 100) == b"high\n"
        # A mapping onto another mapping's source number is not clobbered.
        a_r, a_w = os.pipe()
        b_r, b_w = os.pipe()
        r = sim.run(["/bin/bash", "-c", "echo A >&%d; echo B >&%d" % (a_w, b_w)],
                    fds={a_w: b_w, b_w: a_w})
        assert r.returncode == 0, r.stderr
        os.close(a_w)
        os.close(b_w)
        assert (os.read(a_r, 10), os.read(b_r, 10)) == (b"B\n", b"A\n")
        os.close(a_r)
        os.close(b_r)
    finally:
        os.close(from_cmd_r)
        os.close(high_r)


def test_a_mount_made_by_one_command_is_seen_by_the_next(sim):
    sim.mkdir("/tmp/src")
    sim.write("/tmp/src/marker", "bound\n")
    sim.mkdir("/mnt/lg/cmn_data/target")
    sim.check(["/bin/mount", "--bind", "/tmp/src", "/mnt/lg/cmn_data/target"])
    assert sim.run(["/bin/cat", "/mnt/lg/cmn_data/target/marker"]).stdout == "bound\n"
    assert sim.is_mount_point("/mnt/lg/cmn_data/target")
    # The harness sees the same tree from outside.
    assert sim.read("/mnt/lg/cmn_data/target/marker") == "bound\n"
    sim.umount("/mnt/lg/cmn_data/target")
    assert not sim.exists("/mnt/lg/cmn_data/target/marker")
    # None of it reached the host.
    assert "/mnt/lg/cmn_data" not in host_mountinfo()


def test_proc_lists_only_sandbox_processes(sim):
    r = sim.sh("for p in /proc/[0-9]*; do read -r s <$p/stat && echo \"$s\"; done 2>/dev/null")
    processes = {}
    for line in r.stdout.splitlines():
        pid, rest = line.split(" ", 1)
        processes[int(pid)] = rest[rest.index("(") + 1:rest.rindex(")")]
    assert sim.read("/proc/1/cmdline").startswith("tvsim-init\0")
    # The init, its sleep and the shell listing (its own pid dir may be read
    # after it is gone); nothing of the host.
    assert set(processes.values()) <= {"sleep", "sh"}, processes
    assert len(processes) <= 4, processes


def test_boot_id_override_and_reboot(sim):
    inside = lambda: sim.run(["/bin/cat", tvsim.BOOT_ID_PATH]).stdout
    with open("/proc/sys/kernel/random/boot_id") as f:
        host_boot = f.read()
    first = sim.boot_id()
    assert BOOT_ID_RE.match(first)
    assert inside() == first + "\n" != host_boot

    inode = sim.run(["/bin/stat", "-c", "%i", tvsim.BOOT_ID_PATH]).stdout
    second = sim.reboot()
    assert BOOT_ID_RE.match(second) and second != first
    assert inside() == second + "\n" == sim.read(tvsim.BOOT_ID_PATH)
    # Rewritten in place: the bind mount still shows the same file.
    assert sim.run(["/bin/stat", "-c", "%i", tvsim.BOOT_ID_PATH]).stdout == inode

    sim.set_boot_id("0123456789abcdef", raw=True)
    assert inside() == "0123456789abcdef"
    with open("/proc/sys/kernel/random/boot_id") as f:
        assert f.read() == host_boot


def test_running_as_another_user(sim):
    r = sim.run(["/bin/sh", "-c", "echo $(id -u) $(id -g) $(id -G)"], uid=1000)
    assert r.stdout == "1000 1000 1000\n"
    r = sim.run(["/bin/sh", "-c", "echo $(id -u) $(id -g)"], uid=65534, gid=100)
    assert r.stdout == "65534 100\n"
    # A user cannot write a root-owned directory.
    assert sim.run(["/bin/touch", "/var/lib/x"], uid=1000).returncode != 0
    assert sim.run(["/bin/touch", "/tmp/x"], uid=1000).returncode == 0
    assert sim.stat("/tmp/x").st_uid == 1000


def test_make_shared_and_foreign_namespace(sim):
    assert "shared:" not in sim.mountinfo()
    sim.make_shared("/tmp")
    tmp = [m for m in sim.mounts() if m["mount_point"] == "/tmp"]
    assert len(tmp) == 1 and any(t.startswith("shared:") for t in tmp[0]["tags"])

    # A foreign namespace that keeps propagation sees our mount as its peer
    # and holds a mount of its own that we do not see.
    sim.mkdir("/tmp/a")
    sim.mkdir("/mnt/lg/cmn_data/private")
    foreign = sim.foreign_namespace(
        ["mount -t tmpfs foreign /mnt/lg/cmn_data/private"], propagation="unchanged")
    theirs = sim.read("/proc/%d/mountinfo" % foreign.inner_pid)
    assert "/mnt/lg/cmn_data/private" in theirs
    assert "/mnt/lg/cmn_data/private" not in sim.mountinfo()
    their_tmp = [m for m in tvsim.parse_mountinfo(theirs) if m["mount_point"] == "/tmp"]
    assert their_tmp[0]["tags"] == tmp[0]["tags"]
    # A mount made below the shared /tmp now propagates into it.
    sim.bind("/usr/bin", "/tmp/a")
    theirs = sim.read("/proc/%d/mountinfo" % foreign.inner_pid)
    assert " /tmp/a " in theirs
    foreign.stop()
    assert not foreign.alive()
    assert not os.path.exists("/proc/%d" % foreign.pid)

    slave = sim.foreign_namespace([], propagation="slave")
    theirs = sim.read("/proc/%d/mountinfo" % slave.inner_pid)
    assert "master:" in theirs


def test_foreign_namespace_setup_failure_is_reported(sim):
    with pytest.raises(RuntimeError, match="foreign namespace"):
        sim.foreign_namespace(["mount --bind /nonexistent /tmp"])


def test_spawned_process_speaks_through_fifos(sim):
    # An echo peer: reads lines on fd 3, answers on fd 4, ends at end of input.
    peer = sim.spawn(["/bin/sh", "-c",
                      "echo started; while read -r l <&3; do echo \"got $l\" >&4; done; "
                      "echo done >&4; exit 7"])
    assert peer.inner_pid is not None and peer.pid is not None
    assert sim.run(["/bin/sh", "-c", "test -p /proc/%d/fd/3 && test -p /proc/%d/fd/4"
                    % (peer.inner_pid, peer.inner_pid)]).returncode == 0
    assert peer.write_line("one")
    assert peer.read_line(timeout=5) == "got one\n"
    assert peer.read_line(timeout=0.2) is None
    peer.write_line("two")
    assert peer.read_line() == "got two\n"
    peer.close_input()
    assert peer.read_line() == "done\n"
    assert peer.read_line() == ""
    assert peer.wait(timeout=10) == 7
    assert peer.stdout == "started\n"


@pytest.mark.parametrize("inside", [False, True], ids=["from-host", "from-inside"])
def test_spawned_process_gets_signals(sim, inside):
    sleeper = sim.spawn(["/bin/sh", "-c", "trap 'echo term >&4; exit 5' TERM; echo trapped >&4; "
                         "while :; do sleep 0.05; done"])
    assert sleeper.read_line(timeout=30) == "trapped\n"  # the shell's handler is in place
    assert sleeper.signal(signal.SIGTERM, inside=inside)
    assert sleeper.read_line(timeout=5) == "term\n"
    assert sleeper.wait(timeout=10) == 5


def test_closing_a_spawned_process_ends_what_it_started(sim):
    # A lock holder's child keeps the lock: closing the holder must end both.
    holder = sim.spawn(["/bin/sh", "-c", "sleep 60 & echo started >&4; wait"], in_fd=None)
    assert holder.read_line(timeout=10) == "started\n"
    holder.close()
    deadline = time.monotonic() + 5
    while "sleep 60" in sim.sh("cat /proc/[0-9]*/cmdline 2>/dev/null | tr '\\0' ' '").stdout:
        assert time.monotonic() < deadline, "the background sleep survived"
        time.sleep(0.05)


def test_run_timeout_kills_the_command(sim):
    with pytest.raises(subprocess.TimeoutExpired):
        sim.run(["/bin/sleep", "30"], timeout=0.5)
    r = sim.sh("for p in /proc/[0-9]*; do cat $p/comm; done 2>/dev/null")
    assert r.stdout.count("sleep") == 1  # only the init's own


def test_orphans_are_adopted_and_reaped_by_the_init(sim):
    def processes():
        r = sim.sh("for d in /proc/[0-9]*; do read -r pid comm state ppid rest <$d/stat "
                   "&& echo $pid $state $ppid $(tr '\\0' ' ' <$d/cmdline); done 2>/dev/null")
        return [line.split(" ", 3) for line in r.stdout.splitlines()]

    # The orphan names itself, and ends once it has been seen adopted.
    sim.sh("(/bin/sh -c 'echo $$ >/tmp/orphan.pid.new && mv /tmp/orphan.pid.new /tmp/orphan.pid; "
           "while [ ! -e /tmp/orphan-may-end ]; do sleep 0.05; done' </dev/null >/dev/null 2>&1 &); true")
    deadline = time.monotonic() + 30
    while not sim.exists("/tmp/orphan.pid"):
        assert time.monotonic() < deadline, "the orphan did not start"
        time.sleep(0.05)
    pid = sim.read("/tmp/orphan.pid").strip()
    orphans = [p for p in processes() if p[0] == pid]
    assert [p[2] for p in orphans] == ["1"], orphans
    sim.write("/tmp/orphan-may-end", "")
    deadline = time.monotonic() + 30
    while [p for p in processes() if p[0] == orphans[0][0]]:
        assert time.monotonic() < deadline, "the orphan was not reaped"
        time.sleep(0.05)
    assert [p for p in processes() if p[1] == "Z"] == []


def test_nothing_is_left_on_the_host(build_dir):
    before = host_mountinfo()
    s = tvsim.Sim(build_dir).start()
    host_pids = [s._unshare.pid, s.init_pid]
    work_dir = s._work_dir
    s.make_shared("/tmp")
    s.foreign_namespace(["mount -t tmpfs x /mnt/lg/cmn_data"])
    guard = s.spawn(["/bin/sleep", "30"])
    host_pids += [guard.pid, guard.proc.pid]
    assert host_mountinfo() == before
    s.stop()
    assert host_mountinfo() == before
    assert not os.path.exists(work_dir)
    for pid in host_pids:
        assert not os.path.exists("/proc/%d" % pid), pid


def test_arm_c1_writes_the_arming_files(sim, gate_bin):
    token = sim.arm_c1()
    assert re.fullmatch(r"[0-9a-f]{32}", token)
    dev, ino, size, mtime_ns = sim.file_identity(tvsim.HOME_EXE)
    assert sim.read(tvsim.C1_CONFIG) == (
        "VRSL-C1-GATE-1\ntoken %s\nboot %s\ndev %d\nino %d\nsize %d\nmtime_ns %d\n"
        % (token, sim.boot_id(), dev, ino, size, mtime_ns))
    # The identity as the programs see it from inside.
    r = sim.run(["/bin/stat", "-c", "%i %s %Y", tvsim.HOME_EXE])
    assert r.stdout.split() == [str(ino), str(size), str(mtime_ns // 10**9)]
    for path, mode in (("/var/lib/vorsel-root", 0o755), (tvsim.C1_STATE_DIR, 0o700),
                       (tvsim.C1_CONFIG, 0o600), (tvsim.C1_RUN_DIR, 0o700),
                       (tvsim.C1_GATE, 0o755)):
        st = sim.lstat(path)
        assert (st.st_uid, st.st_gid, st.st_mode & 0o7777) == (0, 0, mode), path
    assert sim.read(tvsim.C1_GATE, text=False) == sim.read(gate_bin, text=False)
    assert sim.arm_c1() != token


def test_c1_gate_selfcheck_inside(sim, gate_bin):
    r = sim.run([gate_bin, "--selfcheck"])
    assert (r.returncode, r.stdout, r.stderr) == (0, SELFCHECK_LINE, "")


def test_shell_helpers_work_in_scripts(sim):
    """/etc/tvsim.sh gives a script (BusyBox ash) the interactive shell's
    helpers: answer scripts a stand-in, calls lists what it recorded, and
    reset_standins puts a rule set by mistake back to the start's."""
    script = ". /etc/tvsim.sh\n" \
             "answer luna-send 3 nope\n" \
             "luna-send -n 1 first; echo \"status $?\"\n" \
             "answer luna-send 0 matched '' 0\n" \
             "answer luna-send 4 special second\n" \
             "luna-send second; echo \"status $?\"\n" \
             "reset_standins luna-send\n" \
             "luna-send third; echo \"status $?\"\n" \
             "calls luna-send\n"
    r = sim.run(["/bin/busybox", "ash", "-c", script])
    assert r.stdout == ("nope\nstatus 3\nspecial\nstatus 4\n{\"returnValue\":true}\nstatus 0\n"
                        "/usr/bin/luna-send -n 1 first \n/usr/bin/luna-send second \n"
                        "/usr/bin/luna-send third \n"), r


def test_full_reboot(sim):
    """tvsim-reboot: a new boot id, every process but the caller killed,
    the mounts made since the start gone, /tmp emptied, /var/lib and the
    stand-ins' rules kept."""
    before = sim.boot_id()
    base_mounts = len(sim.mounts())
    sim.mkdir("/var/lib/kept", 0o700)
    sim.mkdir("/tmp/gone/deeper", 0o755)
    sim.mkdir("/tmp/mnt", 0o755)
    sim.check(["/bin/mount", "-t", "tmpfs", "none", "/tmp/mnt"])
    sim.bind("/usr/bin/luna-send", "/usr/bin/com.webos.app.home")
    sleeper = sim.spawn(["/bin/sleep", "600"], in_fd=None, out_fd=None)
    sim.luna_script("kept\n", status=5)
    after = sim.reboot(full=True)
    assert after != before and re.fullmatch(r"[0-9a-f-]{36}", after)
    assert sleeper.wait(timeout=10) == -signal.SIGKILL
    assert len(sim.mounts()) == base_mounts and not sim.is_mount_point("/usr/bin/com.webos.app.home")
    assert sim.listdir("/tmp") == [] and stat_mode(sim, "/tmp") == 0o1777
    assert sim.exists("/var/lib/kept")
    # The stand-ins' rules belong to the harness: a reboot keeps them.
    assert (sim.run(["/usr/bin/luna-send"]).stdout, sim.run(["/usr/bin/luna-send"]).returncode) == ("kept\n", 5)


def stat_mode(sim, path):
    return sim.lstat(path).st_mode & 0o7777

"""The storage-fault harness itself (fault_support): a point is counted and
hit exactly where asked, a forked child is never hurt, the filtered kinds
pick only their calls, and the small file systems fill and turn read-only."""

import time

import pytest

from fault_support import Injection, fill, read_only, read_write, skip_if_emulated, small_tmpfs


@pytest.fixture(autouse=True)
def native():
    skip_if_emulated()


def test_the_nth_call_fails_and_no_other(sim):
    argv = ["/bin/mkdir", "/tmp/a", "/tmp/b", "/tmp/c"]
    count = Injection(sim)
    assert sim.run(count.wrap(argv), env=count.env()).returncode == 0
    kind = "mkdir" if "mkdir" in count.points() else "mkdirat"
    assert count.points()[kind] == [1, 2, 3]
    for d in ("/tmp/a", "/tmp/b", "/tmp/c"):
        sim.remove(d)

    inj = Injection(sim, kind, 2, "ENOSPC")
    r = sim.run(inj.wrap(argv), env=inj.env())
    assert r.returncode == 1 and "No space left on device" in r.stderr, r
    assert "/tmp/b" in inj.hit()
    assert [sim.exists(d) for d in ("/tmp/a", "/tmp/b", "/tmp/c")] == [True, False, True]


def test_children_are_not_traced(sim):
    inj = Injection(sim, "write", 1, "EIO", ordinal=1)
    # The shell forks cp: its writes stay unhurt, and the traced shell writes
    # no file itself, so nothing is hit.
    r = sim.run(inj.wrap(["/bin/sh", "-c", "/bin/cp /etc/passwd /tmp/copy"]), env=inj.env())
    assert r.returncode == 0 and sim.read("/tmp/copy") == sim.read("/etc/passwd")
    assert inj.hit() is None


@pytest.mark.parametrize("kind, argv, errno, message", [
    ("open_creat", ["/bin/cp", "/etc/passwd", "/tmp/copy"], "EIO", "Input/output error"),
    # tee writes the same bytes to its standard output (a pipe) and the file.
    ("write", ["/bin/tee", "/tmp/copy"], "ENOSPC", "No space left on device"),
])
def test_filtered_kinds_hit_only_their_calls(sim, kind, argv, errno, message):
    count = Injection(sim)
    assert sim.run(count.wrap(argv), input="hello\n", env=count.env()).returncode == 0
    points = count.points()
    # The other opens, without O_CREAT, and the writes to standard output
    # are calls of the same system call, but no points.
    call = {"open_creat": "openat", "write": "write"}[kind]
    assert len(points[kind]) == 1 and len(count.calls(call)) > 1, (points, count.lines())
    sim.remove("/tmp/copy")
    inj = Injection(sim, kind, 1, errno, ordinal=points[kind][0])
    r = sim.run(inj.wrap(argv), input="hello\n", env=inj.env())
    assert r.returncode == 1 and message in r.stderr, r
    assert "/tmp/copy" in inj.hit()


def test_stdout_writes_are_no_points(sim):
    count = Injection(sim)
    r = sim.run(count.wrap(["/bin/head", "-c", "5", "/etc/passwd"]), env=count.env())
    assert r.stdout == "root:" and count.calls("write")
    assert "write" not in count.points()
    # Nor to a file on standard output, as a spawned program's reply goes.
    count = Injection(sim)
    r = sim.run(count.wrap(["/bin/sh", "-c", "exec /bin/head -c 5 /etc/passwd >/tmp/out"]),
                env=count.env())
    assert r.returncode == 0 and sim.read("/tmp/out") == "root:" and count.calls("write")
    assert "write" not in count.points(), count.lines()


def test_small_file_systems_fill_and_turn_read_only(sim):
    small_tmpfs(sim, "/var/lib", 64)
    filler = fill(sim, "/var/lib")
    assert sim.sh("printf x >/var/lib/one").returncode != 0
    sim.remove(filler)
    assert sim.sh("printf x >/var/lib/one").returncode == 0

    read_only(sim, "/var/lib")
    r = sim.sh("printf y >/var/lib/two")
    assert r.returncode != 0 and "Read-only file system" in r.stderr
    read_write(sim, "/var/lib")
    assert sim.sh("printf y >/var/lib/two").returncode == 0

    # A file held open for writing keeps the file system from a read-only
    # remount; the overlay turns every new path look-up read-only anyway.
    holder = sim.spawn(["/bin/sh", "-c", "exec sleep 60 3>>/var/lib/two"], in_fd=None, out_fd=None)
    deadline = time.monotonic() + 10
    while not sim.exists("/proc/%d/fd/3" % holder.inner_pid, follow=False):
        assert time.monotonic() < deadline
        time.sleep(0.02)
    assert sim.run(["/bin/mount", "-o", "remount,ro", "/var/lib"]).returncode != 0
    read_only(sim, "/var/lib", overlay=True)
    assert sim.sh("printf z >/var/lib/three").returncode != 0
    read_write(sim, "/var/lib", overlay=True)
    assert sim.sh("printf z >/var/lib/three").returncode == 0
    holder.close()


def test_an_aimed_point_holds_when_other_opens_vary(sim):
    """A lock taken again every few milliseconds opens its file a varying
    number of times: a creating open aimed at its file is still hit."""
    def argv(opens):
        return ["/bin/sh", "-c", "for i in $(seq %d); do : </etc/passwd; done; echo x >/tmp/made; "
                "echo y >/tmp/other" % opens]
    count = Injection(sim)
    assert sim.run(count.wrap(argv(3)), env=count.env()).returncode == 0
    ordinal = count.points()["open_creat"][0]
    path, aimed = count.target("open_creat", ordinal)
    assert (path, aimed) == ("/tmp/made", 1)
    sim.remove("/tmp/made")
    for opens in (0, 9):
        inj = Injection(sim, "open_creat", 1, "EIO", aimed, path)
        r = sim.run(inj.wrap(argv(opens)), env=inj.env())
        assert "/tmp/made" in inj.hit() and not sim.exists("/tmp/made"), (r, inj.lines())
        assert sim.read("/tmp/other") == "y\n"

"""A scripted session in the TV simulator for an integrator: each step says
what it shows, the command, the reply and the exit status.

Usage: demo.py BUILD_DIR (scripts/demo.sh builds the dev preset and runs it)."""

import os
import shlex
import sys
import signal
import time

import tvsim
from demo_keyfilter import keyfilter_session
from tvsim import party

GATE = tvsim.C1_GATE
LEASE = tvsim.C1_RUN_DIR + "/gate.lease"
PROTECTED = (tvsim.HOME_EXE,) + tvsim.CHECKPOINT_DIRS

ENVELOPES = (
    ("a foreground launch (launchMode other than preload)", '{"launchMode":"normal"}'),
    ("a foreground launch (no member that asks for a preload)", "{}"),
    ("a preload launch (root preload true)", '{"preload":true}'),
    ("a preload launch (params.preload \"full\")", '{"params":{"preload":"full"}}'),
    ("a preload launch (launchMode \"preload\")", '{"launchMode":"preload"}'),
)
INVALID = (
    ("preload must be true, false or \"full\"", ['{"preload":"yes"}']),
    ("the envelope must be a JSON object", ["[]"]),
    ("a duplicate key makes the object invalid", ['{"a":1,"a":2}']),
    ("no argument at all", []),
)


class Session:
    def __init__(self, sim):
        self.sim = sim
        self.step = 0

    def heading(self, title, explanation=""):
        self.step += 1
        print("\n== %d. %s" % (self.step, title))
        if explanation:
            print("   " + explanation)

    def show(self, argv, note=None):
        print("$ " + " ".join(shlex.quote(a) for a in argv) + (
            "    # " + note if note else ""))
        r = self.sim.run(argv, env=party.PARTY_ENV)
        for stream in (r.stdout, r.stderr):
            if stream:
                sys.stdout.write(stream if stream.endswith("\n") else stream + "\n")
        print("(exit status %d)" % r.returncode)
        return r

    def show_file(self, path):
        print("--- %s" % path)
        sys.stdout.write(self.sim.read(path))

    def show_mounts(self):
        """The lines of the mount table (inside) that concern the Home
        launcher's paths."""
        lines = [line for line in self.sim.mountinfo().splitlines()
                 if any(line.split(" ")[4] == path for path in PROTECTED)]
        print("--- /proc/self/mountinfo, the lines at the Home launcher's paths: %d" % len(lines))
        for line in lines:
            print(line)

    def show_guardian_end(self, guardian):
        code = guardian.wait(timeout=20)
        sys.stdout.write(guardian.stdout)
        print("(guardian's exit status %d)" % code)


def start_party(sim, s, script, *args):
    """Starts a reference party of examples/ under BusyBox ash and waits for
    its "armed" line; the Party, or None when it did not arm."""
    argv = party.example_argv(script, *args)
    print("$ " + " ".join(shlex.quote(a) for a in argv) + " &    # the arming party, in the background")
    armed = party.Party(sim, script, *args)
    token = armed.armed()
    if token is None:
        print("the party did not arm:")
        code, out = armed.finish()
        sys.stdout.write(out + armed.stderr())
        return None
    print("armed %s %d    # the party's first line: token and guardian pid" % (token, armed.guardian_pid))
    return armed


def arming_session(sim, s):
    """A whole arming by the reference party: the guardian armed, Home
    pressed, heartbeats, the party killed and the return to stock."""
    s.heading("The arming party arms c1-gate",
              "examples/c1-gate-arm.sh runs under BusyBox ash as on the television: it checks "
              "the RunDir boot.sh made, takes the Home launcher's identity while nothing covers "
              "it, copies the gate into the RunDir, writes the config atomically with a new "
              "token, starts the guardian in a session of its own on two private FIFOs, says "
              "READY and then beats (PING every 500 ms) itself. 60 seconds at most.")
    armed = start_party(sim, s, "c1-gate-arm.sh", 60)
    if armed is None:
        return
    s.show_file(tvsim.C1_CONFIG)
    s.show(["/bin/ls", "-ln", tvsim.C1_STATE_DIR, tvsim.C1_RUN_DIR])
    s.show_mounts()
    print("The Home launcher's path now shows the gate executable: %s" % (
        "yes" if sim.read(tvsim.HOME_EXE, text=False) == sim.read(GATE, text=False) else "no"))
    s.show([GATE, "--status"])

    s.heading("Heartbeats",
              "The party sends PING within every 2000 ms (here every 500 ms); each one rewrites "
              "the guardian's lease with the time of the beat.")
    s.show_file(LEASE)
    time.sleep(1.2)
    s.show_file(LEASE)

    s.heading("Home pressed",
              "The platform starts the Home launcher's path with a launch envelope; while "
              "armed and healthy the gate redirects to the companion application. A preload "
              "launch is answered without launching anything.")
    for what, envelope in ENVELOPES:
        s.show([tvsim.HOME_EXE, envelope], note=what)

    s.heading("The party killed",
              "The heartbeat is the party itself, so it dies with it, even with SIGKILL; the "
              "guardian (in its own session) sees its input end and restores: it records the "
              "stop, unmounts, removes its record and starts the stock Home launcher.")
    print("$ kill -KILL %d    # the party" % armed.process.inner_pid)
    armed.process.signal(signal.SIGKILL)
    killed = time.monotonic()
    while sim.is_mount_point(tvsim.HOME_EXE) and time.monotonic() - killed < 10:
        time.sleep(0.05)
    print("(nothing mounted any more %.1f s after the kill)" % (time.monotonic() - killed))

    s.heading("Back to stock",
              "Nothing is mounted any more, the stop records keep the first reason, the "
              "stock Home launcher was started (see the luna-send calls at the end), and "
              "the installation stays stopped until the next arming with a new token.")
    s.show_mounts()
    s.show_file(tvsim.C1_STATE_DIR + "/stopped")
    s.show_file(tvsim.C1_STATE_DIR + "/outcome")
    # The stock launch runs in a detached child; give it a moment to land.
    time.sleep(0.5)
    s.show([GATE, "--status"])


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: demo.py BUILD_DIR")
    build_dir = os.path.abspath(sys.argv[1])
    with tvsim.Sim(build_dir) as sim:
        s = Session(sim)
        print("TV simulator: a private mount and pid namespace on a fresh tmpfs root,")
        print("boot id %s, stand-ins for luna-send and the Home launcher." % sim.boot_id())

        s.heading("Self-check", "Built-in checks of the parsers; needs no state directory "
                  "and touches no file (here the build's binary, before any arming).")
        s.show([sim.build_path("c1-gate/c1-gate"), "--selfcheck"])

        s.heading("Installing and booting",
                  "The programs go where docs/installing.md puts them and the reference "
                  "parties of examples/ to " + party.EXAMPLES + "; at every boot, before "
                  "applications start, examples/boot.sh makes the two RunDirs and "
                  "/tmp/checkpoint (root's, each mkdir checked).")
        party.install_examples_and_programs(sim)
        s.show(party.example_argv("boot.sh"))
        s.show(["/bin/ls", "-ld", tvsim.C1_RUN_DIR, tvsim.KF_RUN_DIR, "/tmp/checkpoint"])
        sim.make_checkpoint_dirs()

        s.heading("Status before any arming", "No config token file yet: config_invalid.")
        s.show([party.C1_PROGRAM, "--status"])

        arming_session(sim, s)

        s.heading("Invalid envelopes",
                  "Arguments that are no valid launch envelope: each disarms (here there is "
                  "nothing left to disarm) and launches nothing.")
        for what, argv in INVALID:
            s.show([GATE] + argv, note=what)

        s.heading("What the gate left behind",
                  "The state directory, and every call the gate made to luna-send.")
        s.show(["/bin/ls", "-ln", tvsim.C1_STATE_DIR])
        calls = sim.luna_calls()
        print("luna-send calls: %d" % len(calls))
        for argv in calls:
            print("  " + " ".join(shlex.quote(a) for a in argv))

        keyfilter_session(sim, s)


if __name__ == "__main__":
    main()

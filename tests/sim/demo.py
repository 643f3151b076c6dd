"""A scripted session in the TV simulator for an integrator: each step says
what it shows, the command, the reply and the exit status.

Usage: demo.py BUILD_DIR (scripts/demo.sh builds the dev preset and runs it)."""

import os
import shlex
import sys
import threading
import time

import tvsim
from demo_keyfilter import keyfilter_session

GATE = tvsim.C1_GATE
LEASE = tvsim.C1_RUN_DIR + "/gate.lease"
PROTECTED = (tvsim.HOME_EXE,) + tvsim.CHECKPOINT_DIRS
PING_EVERY_S = 0.5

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
        r = self.sim.run(argv)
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


class Heartbeat:
    """The arming party's heartbeat: a PING every 500 ms, well inside the
    guardian's 2000 ms window, sent from a thread while the session goes on."""

    def __init__(self, guardian):
        self.sent = 0
        self.last_sent = time.monotonic()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, args=(guardian,), daemon=True)
        self._thread.start()

    def _run(self, guardian):
        while not self._stop.wait(PING_EVERY_S):
            if not guardian.write_line("PING"):
                return
            self.sent += 1
            self.last_sent = time.monotonic()

    def stop(self):
        self._stop.set()
        self._thread.join()


def arming_session(sim, s):
    """A whole arming: the guardian armed, Home pressed, heartbeats, a lost
    heartbeat and the return to stock."""
    s.heading("A new arming",
              "Every arming takes a new token: the stop records above belong to the old "
              "one. The arming party writes a new config token file.")
    token = tvsim.new_token()
    sim.write(tvsim.C1_CONFIG, tvsim.config_text(
        tvsim.arming.C1_MAGIC, token, sim.boot_id(), sim.file_identity(tvsim.HOME_EXE)), 0o600)
    sim.make_checkpoint_dirs()
    s.show_file(tvsim.C1_CONFIG)
    s.show([GATE, "--status"])

    s.heading("The guardian starts",
              "The arming party starts the guardian with two pipes it keeps the other "
              "ends of: descriptor 3 for its lines to the guardian, 4 for the guardian's "
              "one answer. 0 seconds: no time bound.")
    argv = [GATE, "--guard", token, "3", "4", "0"]
    print("$ " + " ".join(shlex.quote(a) for a in argv) + " 3<pipe 4>pipe    # in the background")
    guardian = sim.spawn(argv)
    print("> READY    # within 2000 ms of the start")
    guardian.write_line("READY")
    line = guardian.read_line(timeout=10)
    print("< " + (line.rstrip("\n") if line else "(nothing)") +
          "    # the bind mounts are in place; the guardian closes descriptor 4")
    if line != "ARMED %s\n" % token:
        s.show_guardian_end(guardian)
        return
    heartbeat = Heartbeat(guardian)
    s.show_mounts()
    print("The Home launcher's path now shows the gate executable: %s" % (
        "yes" if sim.read(tvsim.HOME_EXE, text=False) == sim.read(GATE, text=False) else "no"))
    s.show([GATE, "--status"])

    s.heading("Heartbeats",
              "From now on the arming party sends PING within every 2000 ms (here every "
              "500 ms); each one rewrites the guardian's lease with the time of the beat.")
    s.show_file(LEASE)
    time.sleep(1.2)
    s.show_file(LEASE)
    print("(PINGs sent so far: %d)" % heartbeat.sent)

    s.heading("Home pressed",
              "The platform starts the Home launcher's path with a launch envelope; while "
              "armed and healthy the gate redirects to the companion application. A preload "
              "launch is answered without launching anything.")
    s.show([tvsim.HOME_EXE, '{"launchMode":"normal"}'])
    s.show([tvsim.HOME_EXE, '{"launchMode":"preload"}'])

    s.heading("A lost heartbeat",
              "The arming party stops sending PING. 2000 ms after the last one the guardian "
              "ends the guard with \"heartbeat_expired\": it records the stop, unmounts, "
              "removes its record, starts the stock Home launcher and prints its final line.")
    heartbeat.stop()
    s.show_guardian_end(guardian)
    print("(ended %.1f s after the last PING)" % (time.monotonic() - heartbeat.last_sent))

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

        s.heading("The arming party arms c1-gate",
                  "It writes the config token file (token, boot id, identity of the Home "
                  "launcher's executable), makes the RunDir (root, 0700; checked, since a user "
                  "may have been first) and places the gate executable in it.")
        sim.arm_c1()
        s.show_file(tvsim.C1_CONFIG)
        s.show(["/bin/ls", "-ln", tvsim.C1_STATE_DIR, tvsim.C1_RUN_DIR])

        s.heading("Status", "The state of the installation as one JSON line.")
        s.show([GATE, "--status"])

        s.heading("Launch envelopes",
                  "The platform starts the Home launcher with one JSON argument. These are "
                  "its forms; the reply's \"reason\" says what the gate decided.")
        for what, envelope in ENVELOPES:
            s.show([GATE, envelope], note=what)

        s.heading("Invalid envelopes",
                  "Arguments that are no valid launch envelope.")
        for what, argv in INVALID:
            s.show([GATE] + argv, note=what)

        arming_session(sim, s)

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

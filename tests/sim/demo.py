"""A scripted session in the TV simulator for an integrator: each step says
what it shows, the command, the reply and the exit status.

Usage: demo.py BUILD_DIR (scripts/demo.sh builds the dev preset and runs it)."""

import os
import shlex
import sys

import tvsim

GATE = tvsim.C1_GATE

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
                  "launcher's executable) and places the gate executable.")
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

        s.heading("What the gate left behind",
                  "The state directory, and every call the gate made to luna-send.")
        s.show(["/bin/ls", "-ln", tvsim.C1_STATE_DIR])
        calls = sim.luna_calls()
        print("luna-send calls: %d" % len(calls))
        for argv in calls:
            print("  " + " ".join(shlex.quote(a) for a in argv))


if __name__ == "__main__":
    main()

"""The key-filter part of the integrator's session (demo.py): an arming of
c1-keyfilter by the reference party (its guardian, both peers and the
broker), Home pressed through the reference caller, the party's process
group killed, and the return to stock."""

import os
import shlex
import signal
import time

import tvsim
from tvsim import party

KEYFILTER = tvsim.KEYFILTER


def keyfilter_session(sim, s):
    """Armed, Home pressed, the party's group killed, back to stock."""
    from demo import start_party

    s.heading("c1-keyfilter: the key-filter gate",
              "It mounts nothing: a key filter in the compositor routes Home. The gate keeps "
              "the records, opens the companion on request and runs the guardian. Installed "
              "here at " + KEYFILTER + ". The two gates are alternatives: arm one of them.")
    sim.clear_calls("luna-send")
    s.show([KEYFILTER, "--capabilities"])
    s.show([KEYFILTER, "--status"])

    s.heading("The arming party arms c1-keyfilter",
              "examples/c1-keyfilter-arm.sh retires an earlier arming, writes the config "
              "atomically, starts the broker (examples/c1-keyfilter-broker.sh: --lease every "
              "500 ms for as long as the party lives) and the guardian on three private FIFOs "
              "in a session of its own, says READY on the input and the controller and beats "
              "on both; the guardian announces ARMED within 2000 ms.")
    armed = start_party(sim, s, "c1-keyfilter-arm.sh", 60)
    if armed is None:
        return
    s.show_file(tvsim.KF_CONFIG)
    s.show_file(tvsim.KF_RUN_DIR + "/health")
    print("(token, guardian pid, start time, input beat, controller beat, code 1 = ready)")
    s.show([KEYFILTER, "--status"])

    s.heading("Home pressed",
              "The key filter runs examples/c1-keyfilter-home.sh: it reads the token from the "
              "config and asks the gate to open the companion; on any refusal it starts the "
              "stock Home launcher itself.")
    s.show(party.example_argv("c1-keyfilter-home.sh"))

    s.heading("The party's process group killed",
              "SIGKILL to the party, its heartbeat and its broker at once. The guardian is in "
              "a session of its own: it sees its input end and hands the UI back (the "
              "companion closed, the stock Home launcher started), then records the stop.")
    group = os.getpgid(armed.process.proc.pid)
    print("$ kill -KILL -<the party's process group>")
    os.killpg(group, signal.SIGKILL)
    killed = time.monotonic()
    outcome = tvsim.KF_STATE_DIR + "/outcome"
    while time.monotonic() - killed < 10 and not (
            sim.exists(outcome) and sim.read(outcome).startswith(armed.token)):
        time.sleep(0.05)
    print("(the stop recorded %.1f s after the kill)" % (time.monotonic() - killed))
    s.show_file(outcome)

    s.heading("Back to stock",
              "The stop records keep the reason until the next arming with a new token; the "
              "next Home press is refused by the gate, and the caller starts stock Home.")
    s.show([KEYFILTER, "--status"])
    s.show(party.example_argv("c1-keyfilter-home.sh"))
    print("luna-send calls of this session:")
    for argv in sim.luna_calls():
        print("  " + " ".join(shlex.quote(a) for a in argv))

"""The key-filter part of the integrator's session (demo.py): an arming of
c1-keyfilter with its guardian, its two peers and the broker, Home pressed,
a lost lease and the return to stock."""

import os
import shlex
import threading
import time

import tvsim
from tvsim.processes import open_fifo_writer

KEYFILTER = "/var/lib/vorsel-installation/bin/c1-keyfilter"
STATE_PARENT = "/var/lib/vorsel-root"
STATE = STATE_PARENT + "/c1-keyfilter"
CONFIG = STATE + "/config"
RUN = "/tmp/vorsel-root-keyfilter"
BEAT_S = 0.5


def install(sim, build_dir_program):
    """Places the program where an installer would: a root-owned path."""
    sim.mkdir("/var/lib/vorsel-installation/bin", 0o755)
    sim.install(build_dir_program, KEYFILTER, 0o755)


def arm(sim):
    token = tvsim.new_token()
    sim.mkdir(STATE_PARENT, 0o755)
    sim.mkdir(STATE, 0o700)
    identity = tvsim.arming.file_identity(sim, tvsim.HOME_EXE)
    sim.write(CONFIG, tvsim.config_text("VRSL-C1-KEYFILTER-1", token, sim.boot_id(), identity), 0o600)
    return token


class Every:
    """Runs step() every BEAT_S from a thread until stopped."""

    def __init__(self, step):
        self.count = 0
        self._step = step
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.wait(BEAT_S):
            self._step()
            self.count += 1

    def stop(self):
        self._stop.set()
        self._thread.join()


def start_guardian(sim, token):
    """The guardian with the input peer's pipe at 3, the controller's at 4
    and its announcement pipe at 5."""
    fifo = "/.tvsim/fifo/demo-keyfilter.ctl"
    sim.mkfifo(fifo, 0o600)
    guardian = sim.spawn(["/bin/sh", "-c", 'exec "$@" 4<' + fifo, "guard", KEYFILTER, "--guard", token,
                          "3", "4", "5", "0"], in_fd=3, out_fd=5)
    controller = open_fifo_writer(sim.host_path(fifo), guardian.proc, 10.0)
    return guardian, controller


def keyfilter_session(sim, s, build_program):
    """Armed, Home pressed, a lost lease, back to stock."""
    s.heading("c1-keyfilter: the key-filter gate",
              "It mounts nothing: a key filter in the compositor routes Home. The gate keeps "
              "the records, opens the companion on request and runs the guardian. Installed "
              "here at " + KEYFILTER + ".")
    install(sim, build_program)
    sim.clear_calls("luna-send")
    s.show([KEYFILTER, "--capabilities"])
    token = arm(sim)
    s.show_file(CONFIG)
    s.show([KEYFILTER, "--status"])

    s.heading("The key-filter guardian starts",
              "Three pipes: 3 from the input peer, 4 from the controller peer, 5 for the one "
              "announcement. Both peers say READY and the broker runs --lease; within 2000 ms "
              "the guardian announces ARMED and closes descriptor 5.")
    print("$ %s --guard %s 3 4 5 0 3<pipe 4<pipe 5>pipe    # in the background" % (KEYFILTER, token))
    guardian, controller = start_guardian(sim, token)
    guardian.write_line("READY")
    os.write(controller, b"READY\n")
    print("> READY (input)  > READY (controller)")

    def lease():
        sim.run([KEYFILTER, "--lease"])

    lease()
    print("$ %s --lease    # the broker, from now on every 500 ms" % KEYFILTER)
    broker = Every(lease)

    def beat():
        guardian.write_line("PING")
        try:
            os.write(controller, b"PING\n")
        except OSError:
            pass

    peers = Every(beat)
    line = guardian.read_line(timeout=10)
    print("< " + (line.rstrip("\n") if line else "(nothing)"))
    s.show_file(RUN + "/health")
    print("(health: token, guardian pid, start time, input beat, controller beat, code; "
          "code 1 = ready)")
    s.show([KEYFILTER, "--status"])

    s.heading("Home pressed",
              "A caller asks the gate to open the companion as Home; armed and healthy, it "
              "launches com.vorsel.root.preview through luna-send.")
    s.show([KEYFILTER, "--home", token])

    s.heading("A lost lease",
              "The broker stops renewing. 2000 ms after its last renewal the guardian ends with "
              "\"broker_expired\": stop record, active record removed, the companion closed "
              "and the stock Home launcher started, then its final line.")
    broker.stop()
    last = time.monotonic()
    code = guardian.wait(timeout=20)
    peers.stop()
    print(guardian.stdout, end="")
    print("(guardian's exit status %d, %.1f s after the last lease)" % (code, time.monotonic() - last))

    s.heading("Back to stock",
              "The stop records keep the reason until the next arming with a new token.")
    s.show_file(STATE + "/stopped")
    s.show([KEYFILTER, "--status"])
    print("luna-send calls of this session:")
    for argv in sim.luna_calls():
        print("  " + " ".join(shlex.quote(a) for a in argv))
    try:
        os.close(controller)
    except OSError:
        pass
    guardian.close()

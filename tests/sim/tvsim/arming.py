"""The files an arming party prepares, made directly for scenarios that need
fine control over each step (a chosen token, a crash build, a state set up
by hand): state directory, config token file with the target executable's
file identity, and for c1-gate the gate executable in its run dir, for
c1-keyfilter the program at its installed place. The reference arming
parties themselves are the scripts of examples/ (see party.py); these
helpers follow the same rules (a checked RunDir, an atomic config)."""

import os
import secrets
import stat

C1_STATE_PARENT = "/var/lib/vorsel-root"
C1_STATE_DIR = C1_STATE_PARENT + "/c1-gate"
C1_CONFIG = C1_STATE_DIR + "/config"
C1_RUN_DIR = "/tmp/vorsel-root-gate"
C1_GATE = C1_RUN_DIR + "/gate"
C1_MAGIC = "VRSL-C1-GATE-1"
HOME_EXE = "/usr/bin/com.webos.app.home"
KF_STATE_DIR = C1_STATE_PARENT + "/c1-keyfilter"
KF_CONFIG = KF_STATE_DIR + "/config"
KF_RUN_DIR = "/tmp/vorsel-root-keyfilter"
# Where the installer puts c1-keyfilter: any root-owned place will do.
KEYFILTER = C1_STATE_PARENT + "/bin/c1-keyfilter"
# Where the installer puts gate-doctor, beside c1-keyfilter.
DOCTOR = C1_STATE_PARENT + "/bin/gate-doctor"
KF_MAGICS = {"c1": "VRSL-C1-KEYFILTER-1", "qml": "VRSL-QML-KEYFILTER-1"}
KF_TARGETS = {"c1": "/usr/bin/com.webos.app.home", "qml": "/usr/bin/surface-manager-starfish"}
CHECKPOINT_DIRS = ("/mnt/lg/cmn_data/checkpoint/com.webos.app.home",
                   "/tmp/checkpoint/com.webos.app.home")


def new_token():
    """A fresh GateToken: 32 lower-case hex digits."""
    return secrets.token_hex(16)


def file_identity(sim, path):
    """(dev, ino, size, mtime_ns) of a file as seen inside, its link not
    followed; dev is the st_dev value the programs' stat gives as well."""
    st = sim.lstat(path)
    return (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns)


def config_text(magic, token, boot_id, identity):
    dev, ino, size, mtime_ns = identity
    return "%s\ntoken %s\nboot %s\ndev %d\nino %d\nsize %d\nmtime_ns %d\n" % (
        magic, token, boot_id, dev, ino, size, mtime_ns)


def write_atomically(sim, path, text, mode=0o600):
    """Writes a root-owned file as the arming party does: a new file beside
    it (O_EXCL, no link followed), synced, renamed over path, the directory
    synced."""
    host = sim.host_path(path)
    directory = os.path.dirname(host)
    temporary = os.path.join(directory, ".%s.new.%d" % (os.path.basename(host), os.getpid()))
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC,
                 mode)
    try:
        os.fchown(fd, 0, 0)
        os.fchmod(fd, mode)
        os.write(fd, text.encode())
        os.fsync(fd)
    except OSError:
        os.unlink(temporary)
        raise
    finally:
        os.close(fd)
    os.rename(temporary, host)
    dir_fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        os.fsync(dir_fd)
    finally:
        os.close(dir_fd)


def make_run_dir(sim, path):
    """A gate's RunDir as the arming party makes it at every boot: mkdir as
    root, mode 0700, then checked to be root's directory closed to others.
    Something a user put there first is not taken over: RuntimeError, and
    the squat must be removed (as root) before the next try. A RunDir of
    root's from earlier in this boot is kept."""
    try:
        os.mkdir(sim.host_path(path), 0o700)
    except FileExistsError:
        pass
    st = sim.lstat(path)
    if not stat.S_ISDIR(st.st_mode) or st.st_uid != 0 or st.st_mode & 0o077:
        raise RuntimeError("tvsim: %s is not root's private directory (a squat?); remove it "
                           "and arm again" % path)


def arm_c1(sim, token=None, gate=None):
    """Arms c1-gate as its arming party does and returns the token. gate is
    the host path of the executable to place (default: the build's c1-gate)."""
    if token is None:
        token = new_token()
    if gate is None:
        if sim.build_dir is None:
            raise RuntimeError("tvsim: arm_c1 needs a build dir (GATES_BUILD_DIR)")
        gate = os.path.join(sim.build_dir, "c1-gate", "c1-gate")
    sim.mkdir(C1_STATE_PARENT, 0o755)
    sim.mkdir(C1_STATE_DIR, 0o700)
    write_atomically(sim, C1_CONFIG, config_text(C1_MAGIC, token, sim.boot_id(),
                                                 file_identity(sim, HOME_EXE)))
    make_run_dir(sim, C1_RUN_DIR)
    sim.install(gate, C1_GATE, 0o755)
    return token


def _install_program(sim, name, path, program):
    """Places a program (default: the build's) at path, root 0755."""
    if program is None:
        if sim.build_dir is None:
            raise RuntimeError("tvsim: installing %s needs a build dir (GATES_BUILD_DIR)" % name)
        program = os.path.join(sim.build_dir, name, name)
    sim.mkdir(os.path.dirname(path), 0o755)
    sim.install(program, path, 0o755)
    return path


def install_keyfilter(sim, program=None):
    """Places c1-keyfilter (default: the build's) at KEYFILTER, root 0755."""
    return _install_program(sim, "c1-keyfilter", KEYFILTER, program)


def install_doctor(sim, program=None):
    """Places gate-doctor (default: the build's) at DOCTOR, root 0755."""
    return _install_program(sim, "gate-doctor", DOCTOR, program)


def arm_keyfilter(sim, token=None, form="c1"):
    """Arms c1-keyfilter as its arming party does (form "c1" or "qml": the
    magic and the target executable) and returns the token. Installs the
    program first when it is not in place, and makes the RunDir as for
    c1-gate: a user who made it first would turn every lease false."""
    if token is None:
        token = new_token()
    if not sim.exists(KEYFILTER):
        install_keyfilter(sim)
    sim.mkdir(C1_STATE_PARENT, 0o755)
    sim.mkdir(KF_STATE_DIR, 0o700)
    write_atomically(sim, KF_CONFIG, config_text(KF_MAGICS[form], token, sim.boot_id(),
                                                 file_identity(sim, KF_TARGETS[form])))
    make_run_dir(sim, KF_RUN_DIR)
    return token


def make_checkpoint_dirs(sim):
    """The Home launcher's two checkpoint directories, root-owned 0755."""
    for path in CHECKPOINT_DIRS:
        sim.mkdir(path, 0o755)

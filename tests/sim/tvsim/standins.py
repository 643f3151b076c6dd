"""Stand-ins for the platform commands the programs start: luna-send, the
init systems' probes and the two application executables. Each records its
calls under /.tvsim/standin/<name>/calls and answers by rules the harness
writes under /.tvsim/standin/<name>/rules."""

import os
import shutil

HERE = os.path.dirname(os.path.abspath(__file__))
TEMPLATE = os.path.join(HERE, "..", "standins", "scripted.sh")
ROOT = "/.tvsim/standin"

# name: (path inside, default reply, default status, extra rules)
STANDINS = {
    "luna-send": ("/usr/bin/luna-send", '{"returnValue":true}\n', 0, ()),
    "systemctl": ("/bin/systemctl", "running\n", 0, ()),
    "initctl": ("/sbin/initctl", "", 1, (
        ("status shutdown", "shutdown stop/waiting\n", 0),
        ("status reboot", "reboot stop/waiting\n", 0))),
    "com.webos.app.home": ("/usr/bin/com.webos.app.home", "", 0, ()),
    "surface-manager-starfish": ("/usr/bin/surface-manager-starfish", "", 0, ()),
}


def install(sim):
    with open(TEMPLATE) as f:
        template = f.read()
    sim.mkdir(ROOT, 0o755)
    for name, (path, reply, status, rules) in STANDINS.items():
        sim.mkdir("%s/%s/calls" % (ROOT, name), 0o755)
        sim.mkdir("%s/%s/rules" % (ROOT, name), 0o755)
        # The name line makes every stand-in's content, and so its file
        # identity, distinct.
        sim.write(path, template.replace("@NAME@", name), 0o755)
        script(sim, name, reply, status)
        for match, rule_reply, rule_status in rules:
            script(sim, name, rule_reply, rule_status, match=match)
        # The shell's reset_standins puts these back (standins/helpers.sh).
        shutil.copytree(sim.host_path("%s/%s/rules" % (ROOT, name)),
                        sim.host_path("%s/%s/defaults" % (ROOT, name)), symlinks=True)


def script(sim, name, reply, status=0, delay_ms=0, match=None, hold=False):
    """From now on the stand-in answers calls whose arguments (joined by
    blanks) contain match with reply, exit status and delay. Without match
    the rule answers every call and replaces all earlier rules. With hold a
    call waits, before its delay, until release(sim, rule) (a wait that ends
    when the harness is done, however slow the machine, where a fixed delay
    must guess). Returns the rule's path inside."""
    rules = "%s/%s/rules" % (ROOT, name)
    n = sim._next()
    staging = "%s/.new-%d" % (rules, n)
    sim.mkdir(staging, 0o755)
    sim.write(staging + "/match", match or "")
    sim.write(staging + "/reply", reply)
    sim.write(staging + "/delay_ms", "%d\n" % delay_ms)
    sim.write(staging + "/status", "%d\n" % status)
    if hold:
        sim.write(staging + "/hold", "")
    # A rename makes the rule appear complete; the newest matching rule wins,
    # so earlier rules can go after the new one is in place.
    host_rules = sim.host_path(rules)
    final = "%012d" % n
    os.rename(os.path.join(host_rules, ".new-%d" % n), os.path.join(host_rules, final))
    if match is None:
        for old in os.listdir(host_rules):
            if old != final and not old.startswith("."):
                shutil.rmtree(os.path.join(host_rules, old), ignore_errors=True)
    return "%s/%s" % (rules, final)


def release(sim, rule):
    """Lets the calls a held rule keeps waiting go on, and those to come
    pass at once."""
    sim.write(rule + "/released", "")


def _record_dirs(sim, name):
    calls = sim.host_path("%s/%s/calls" % (ROOT, name))
    return [os.path.join(calls, d) for d in sorted(os.listdir(calls))
            if os.path.exists(os.path.join(calls, d, "complete"))]


def _read(path):
    with open(path, "rb") as f:
        return f.read()


def calls(sim, name):
    """The argument vectors of the finished records, oldest first."""
    return [_read(os.path.join(d, "argv")).decode().split("\0")[:-1]
            for d in _record_dirs(sim, name)]


def call_records(sim, name):
    """Per call: argv, env (a dict), and pid, ppid, pgid, sid, uid, gid as
    the simulator's pid namespace sees them."""
    records = []
    for d in _record_dirs(sim, name):
        env = {}
        for entry in _read(os.path.join(d, "environ")).decode().split("\0"):
            if entry:
                key, _, value = entry.partition("=")
                env[key] = value
        stat = _read(os.path.join(d, "stat")).decode()
        fields = stat[stat.rindex(")") + 2:].split()
        status = {}
        for line in _read(os.path.join(d, "status")).decode().splitlines():
            key, _, value = line.partition(":")
            status[key] = value.split()
        records.append({
            "argv": _read(os.path.join(d, "argv")).decode().split("\0")[:-1],
            "env": env,
            "pid": int(stat.split()[0]),
            "ppid": int(fields[1]),
            "pgid": int(fields[2]),
            "sid": int(fields[3]),
            "uid": int(status["Uid"][0]),
            "gid": int(status["Gid"][0]),
        })
    return records


def clear_calls(sim, name):
    calls_dir = sim.host_path("%s/%s/calls" % (ROOT, name))
    for d in os.listdir(calls_dir):
        shutil.rmtree(os.path.join(calls_dir, d), ignore_errors=True)


def reset(sim, name=None):
    """Puts back the rules the stand-in (every one without name) started with."""
    for each in ([name] if name else STANDINS):
        rules = sim.host_path("%s/%s/rules" % (ROOT, each))
        shutil.rmtree(rules)
        shutil.copytree(sim.host_path("%s/%s/defaults" % (ROOT, each)), rules, symlinks=True)

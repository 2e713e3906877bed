#!/usr/bin/env python3
"""Runs real ZELVO programs against each other through PulseAudio null sinks.

Usage: e2e_run.py BIN_DIR OUT_DIR SCENARIO [WEB_LAUNCHER]   (SCENARIO: ping, exchange, paused, mirror)

Every run gets a private PulseAudio daemon with two null sinks at 24,000/s ("a" and "b")
and its own virtual X server. Station A plays into sink a and listens on b.monitor;
station B the reverse. Each station runs from its own copy of the program folder (hard
links), with ALSA's default pointed at PulseAudio through an .asoundrc in its own HOME,
and is driven by a command file (ZELVO_DRIVE). The stations' logs, the driver notes and
a screenshot go to OUT_DIR/SCENARIO/. A failing run prints every station's log and
names the station that did not hear what it should have.

The paused run is the exchange with station B frozen (SIGSTOP) for a quarter of a second
every second, as a busy computer starves a program: what it plays must still arrive whole.

In the mirror run two server stations share sink b: the echo server (ZELVO-Mirror) and
the web server (WEB_LAUNCHER, the launcher built for the web server module, copied into
its station's folder). Both hear station A; A hears both; they never talk at once
because A speaks to one at a time.
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

FASTEST = "Extra extra extra fast (new) (24x, tones 50 Hz apart, 600-2000 Hz)"
FEC_OFF = "Off"
LOCATOR = "JO62qm"
STEP_TIMEOUT_S = 150
PAUSE_EVERY_S = 1.0


def NOISE(line):
    """ALSA and JACK warnings of PortAudio's device scan."""
    return line.startswith(("ALSA lib", "Cannot connect to server", "jack server", "JackShm"))


class RunFailed(Exception):
    pass


def log(text):
    print(text, flush=True)


class Air:
    """The private PulseAudio daemon and X server of one run."""

    def __init__(self, root):
        self.root = root
        self.env = dict(os.environ)
        for key in ("XDG_RUNTIME_DIR", "PULSE_RUNTIME_PATH", "HOME"):
            path = os.path.join(root, key.lower())
            os.makedirs(path, mode=0o700)
            self.env[key] = path
        self.pulse_dir = self.env["PULSE_RUNTIME_PATH"]
        self.server = "unix:" + os.path.join(self.pulse_dir, "native")
        self.env["PULSE_SERVER"] = self.server
        self.xvfb = None
        self.display = None

    def start(self):
        subprocess.run(
            ["pulseaudio", "--daemonize=yes", "--exit-idle-time=-1", "--system=false", "-n",
             "--load=module-native-protocol-unix socket=" + os.path.join(self.pulse_dir, "native"),
             "--load=module-null-sink sink_name=a rate=24000 channels=1",
             "--load=module-null-sink sink_name=b rate=24000 channels=1",
             "--log-target=file:" + os.path.join(self.root, "pulseaudio.log")],
            env=self.env, check=True, timeout=30)
        deadline = time.time() + 15
        while subprocess.run(["pactl", "info"], env=self.env, capture_output=True).returncode != 0:
            if time.time() > deadline:
                raise RunFailed("PulseAudio did not start (see pulseaudio.log)")
            time.sleep(0.2)
        rfd, wfd = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(wfd), "-screen", "0", "1280x800x24", "-dpi", "96", "-nolisten", "tcp"],
            pass_fds=(wfd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(wfd)
        with os.fdopen(rfd) as f:
            number = f.readline().strip()
        if not number:
            raise RunFailed("Xvfb did not start")
        self.display = ":" + number

    def stop(self):
        subprocess.run(["pulseaudio", "--kill"], env=self.env, capture_output=True, timeout=30)
        if self.xvfb:
            self.xvfb.terminate()
            try:
                self.xvfb.wait(10)
            except subprocess.TimeoutExpired:
                self.xvfb.kill()

    def screenshot(self, path):
        subprocess.run(["import", "-display", self.display, "-window", "root", path],
                       capture_output=True, timeout=60)


def link_tree(src, dst, skip=()):
    os.makedirs(dst, exist_ok=True)
    for name in os.listdir(src):
        if name in skip or name.endswith(".json"):
            continue
        s, d = os.path.join(src, name), os.path.join(dst, name)
        if os.path.isdir(s):
            link_tree(s, d, skip)
        else:
            try:
                os.link(s, d)
            except OSError:
                shutil.copy2(s, d)


class Station:
    def __init__(self, air, bin_dir, out_dir, name, program, sink, source, commands, files=None, launcher=None):
        self.name, self.program = name, program
        self.folder = os.path.join(air.root, name)
        link_tree(bin_dir, self.folder, skip=("website.wav",))  # no website clip on the air
        if launcher:
            shutil.copy2(launcher, os.path.join(self.folder, program))
        for fname, content in (files or {}).items():
            with open(os.path.join(self.folder, fname), "w") as f:
                f.write(content)
        home = os.path.join(air.root, name + "-home")
        os.makedirs(home)
        with open(os.path.join(home, ".asoundrc"), "w") as f:
            f.write("pcm.!default { type pulse }\nctl.!default { type pulse }\n")
        self.save_dir = os.path.join(air.root, name + "-saved")
        os.makedirs(self.save_dir)
        command_file = os.path.join(air.root, name + "-commands.txt")
        with open(command_file, "w") as f:
            f.write("\n".join(commands) + "\n")
        self.log_file = os.path.join(out_dir, name + ".log")
        self.env = dict(air.env, HOME=home, DISPLAY=air.display, PULSE_SINK=sink, PULSE_SOURCE=source,
                        ZELVO_DRIVE=command_file, ZELVO_DRIVE_LOG=self.log_file,
                        ZELVO_DRIVE_SAVE_DIR=self.save_dir, ZELVO_SITE_URL="http://127.0.0.1:9")
        self.stderr_path = os.path.join(out_dir, name + ".stderr")
        self.proc = None
        self.pause_s = 0.0  # how long the station is frozen every PAUSE_EVERY_S

    def keep_pausing(self, done):
        while not done.wait(PAUSE_EVERY_S - self.pause_s) and self.proc.poll() is None:
            try:
                os.kill(self.proc.pid, signal.SIGSTOP)
                time.sleep(self.pause_s)
                os.kill(self.proc.pid, signal.SIGCONT)
            except ProcessLookupError:
                return

    def start(self, cwd):
        with open(self.stderr_path, "w") as err:
            self.proc = subprocess.Popen([os.path.join(self.folder, self.program)], cwd=cwd, env=self.env,
                                         stdout=err, stderr=subprocess.STDOUT)

    def text(self):
        try:
            with open(self.log_file) as f:
                return f.read()
        except OSError:
            return ""

    def heard(self):
        """The window's logs, without the driver's notes (which repeat the commands)."""
        text = self.text()
        start = text.find("\n== .")
        return text[start:] if text.startswith("== driver ==") and start >= 0 else ""

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def wait_for(station, what, who_sent, timeout=STEP_TIMEOUT_S, check=None):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if station.proc.poll() is not None:
            raise RunFailed(f"{station.name} ({station.program}) ended with status {station.proc.returncode}")
        if (check or (lambda: what in station.heard()))():
            log(f"{station.name} heard {what!r}")
            return
        time.sleep(0.25)
    raise RunFailed(f"{station.name} ({station.program}) did not hear {what!r} from {who_sent}")


def zelvo_setup(callsign):
    return ["set callsign " + callsign, "choose speed 0", "set vox 0", "set fec " + FEC_OFF,
            "set loc_entry " + LOCATOR, "tab Settings", "press Set",
            "tab Receive", "press Start listening", "sleep 1"]


def send_text(text):
    return ["tab Transmit", "press Text", "set message " + text, "press Transmit"]


def send_to_server(path, text):
    return ["tab Server", "press Text", "set path " + path, "set smessage " + text, "press Send to server"]


def server_settings(callsign):
    return json.dumps({"callsign": callsign, "loc_on": True, "location": LOCATOR, "speed": FASTEST,
                       "fec": FEC_OFF, "vox": False, "morse": False})


def scenario_ping(air, bin_dir, out, _web_launcher):
    a = Station(air, bin_dir, out, "A-ZELVO", "ZELVO", "a", "b.monitor",
                zelvo_setup("AA1AA") + ["sleep 2"] + send_to_server("ping", "ping"))
    s = Station(air, bin_dir, out, "B-ZELVO-Answer", "ZELVO-Answer", "b", "a.monitor",
                ["waitlog 30 Server started"], files={"radio_server.json": server_settings("BB1BB")})
    return [a, s], [(s, "Received: ping", a), (a, "] pong\n", s)]


FILE_BYTES = bytes(range(256)) * 2 + b"end of the small file\n"


def scenario_exchange(air, bin_dir, out, _web_launcher):
    sent = os.path.join(air.root, "small.bin")
    with open(sent, "wb") as f:
        f.write(FILE_BYTES)
    a = Station(air, bin_dir, out, "A-ZELVO", "ZELVO", "a", "b.monitor",
                zelvo_setup("AA1AA") + ["sleep 2"] + send_text("hello from AA1AA"))
    b = Station(air, bin_dir, out, "B-ZELVO", "ZELVO", "b", "a.monitor",
                zelvo_setup("BB1BB") + ["waitlog 120 hello from AA1AA", "sleep 1", "tab Transmit", "press File",
                                        "set file_path " + sent, "press Transmit"])

    def file_arrived():
        path = os.path.join(a.save_dir, "small.bin")
        try:
            with open(path, "rb") as f:
                return f.read() == FILE_BYTES
        except OSError:
            return False

    # The end of a transmission is its end tone: hearing it shows that no host cut the tail off.
    return [a, b], [(b, "hello from AA1AA", a), (b, "AA1AA has finished sending", a),
                    (a, "File received: small.bin", b, file_arrived)]


def scenario_paused(air, bin_dir, out, web_launcher):
    stations, expectations = scenario_exchange(air, bin_dir, out, web_launcher)
    stations[1].pause_s = 0.25
    return stations, expectations


ECHO_BYTES = bytes(range(256)) + b"-" * 34 + b"#END-300#\n"
ABOUT_REQUEST = b"GET /about HTTP/1.0\r\n\r\n"


def saved_file(station, name, check):
    def look():
        try:
            with open(os.path.join(station.save_dir, name), "rb") as f:
                return check(f.read())
        except OSError:
            return False
    return look


def scenario_mirror(air, bin_dir, out, web_launcher):
    echo_file, request_file = os.path.join(air.root, "echo.bin"), os.path.join(air.root, "about.req")
    for path, data in ((echo_file, ECHO_BYTES), (request_file, ABOUT_REQUEST)):
        with open(path, "wb") as f:
            f.write(data)

    def connect(peer, port):
        return ["set peer " + peer, "set stream_port " + str(port), "press Connect",
                "waitlog 150 Connected with " + peer]

    a = Station(air, bin_dir, out, "A-ZELVO", "ZELVO", "a", "b.monitor",
                zelvo_setup("AA1AA") + ["tab Server 2.0", "sleep 2"] + connect("BB1BB", 7) +
                ["pick " + echo_file, "press Send file\u2026", "waitlog 200 #END-300#",
                 "saveas echo.bin", "press Save received\u2026", "press Disconnect",
                 "waitlog 150 Connection with BB1BB closed"] + connect("CC1CC", 80) +
                ["pick " + request_file, "press Send file\u2026", "waitlog 200 CC1CC closed their side",
                 "saveas about.txt", "press Save received\u2026"])
    mirror = Station(air, bin_dir, out, "B-ZELVO-Mirror", "ZELVO-Mirror", "b", "a.monitor",
                     ["waitlog 30 Server started"], files={"radio_server.json": server_settings("BB1BB")})
    web = Station(air, bin_dir, out, "C-ZELVO-Web", "ZELVO-Web", "b", "a.monitor",
                  ["waitlog 30 Server started"], files={"radio_server.json": server_settings("CC1CC")},
                  launcher=web_launcher)
    about = saved_file(a, "about.txt", lambda d: d.startswith(b"HTTP/1.0 200") and b"CC1CC" in d)
    return [a, mirror, web], [(mirror, "Echoing", a),
                              (a, "Saved 300 bytes", mirror, saved_file(a, "echo.bin", lambda d: d == ECHO_BYTES)),
                              (web, "GET /about", a),
                              (a, "about.txt", web, about)]


SCENARIOS = {"ping": scenario_ping, "exchange": scenario_exchange, "paused": scenario_paused,
             "mirror": scenario_mirror}


def state_file(folder):
    with open(os.path.join(folder, "zelvo_user.json"), "w") as f:
        json.dump({"policy": 6, "accepted_at": "2026-01-01 00:00:00 UTC", "check_updates": False,
                   "location": LOCATOR, "loc_on": True, "tutorial_seen": True}, f)


def stopped(signum, _frame):
    raise RunFailed(f"the run was stopped (signal {signum})")


def main():
    signal.signal(signal.SIGTERM, stopped)
    # The stations play and hear in real time: where the run may, it (and so PulseAudio, the X
    # server and every station it starts) goes before the other work on a busy machine, so
    # that a playback is never starved into a gap on the air.
    try:
        os.nice(-10)
    except OSError:
        pass
    bin_dir, out_root, name = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]), sys.argv[3]
    web_launcher = os.path.abspath(sys.argv[4]) if len(sys.argv) > 4 else None
    out = os.path.join(out_root, name)
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    root = tempfile.mkdtemp(prefix="zelvo-e2e-")
    air = Air(root)
    stations = []
    failure = None
    run_over = threading.Event()
    try:
        air.start()
        stations, expectations = SCENARIOS[name](air, bin_dir, out, web_launcher)
        for st in stations:
            state_file(st.folder)
            st.start(cwd=root)  # any working folder: the programs find their own
            if st.pause_s:
                threading.Thread(target=st.keep_pausing, args=(run_over,), daemon=True).start()
        for station, what, sender, *check in expectations:
            wait_for(station, what, f"{sender.name} ({sender.program})", check=check[0] if check else None)
        log("run passed")
    except RunFailed as e:
        failure = str(e)
    finally:
        run_over.set()
        if air.display:
            air.screenshot(os.path.join(out, name + ".png"))
        for st in stations:
            st.stop()
        air.stop()
        if failure is not None or os.environ.get("ZELVO_E2E_KEEP"):
            log(f"kept {root}")
        else:
            shutil.rmtree(root, ignore_errors=True)
    if failure is not None:
        for st in stations:
            log(f"\n===== {st.name} ({st.program}) log =====\n{st.text()}")
            try:
                with open(st.stderr_path) as f:
                    lines = [l for l in f.read().splitlines() if not NOISE(l)]
                log(f"----- {st.name} stderr -----\n" + "\n".join(lines[-40:]))
            except OSError:
                pass
        log(f"\nFAILED: {failure}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""A real screen reader for the program tests: Debian's Orca, its speech
recorded instead of played. Speech goes through a speech-dispatcher of our own
whose only output module is the generic one, running a shell line that appends
each utterance to a file; the audio layer is libao's null driver. Orca runs on
the test's X display with a window manager (openbox), so windows are focused
and activated as on a desktop, and on the session bus and accessibility bus the
test already has. Every process here is started by us and ended by its pid."""

import os
import re
import shutil
import subprocess
import tempfile
import time

from harness import PATIENCE, wait_for

ORCA = shutil.which("orca")
SPEECH_DISPATCHER = shutil.which("speech-dispatcher")
OPENBOX = shutil.which("openbox")
GENERIC_MODULE = "/usr/lib/speech-dispatcher-modules/sd_generic"

# The utterance goes into the file on one line: sd_generic puts the text,
# quoted for the shell, where $DATA stands. The unit separator as the only
# delimiter keeps an utterance whole instead of cut at every full stop.
RECORDER_MODULE = """\
GenericExecuteSynth "printf '%s' '$DATA' | tr '\\\\n' ' ' >> {spoken}; echo >> {spoken}"
GenericMaxChunkLength 100000
GenericDelimiters "\x1f"
GenericLanguage "en" "en" "utf-8"
AddVoice "en" "MALE1" "recorder"
DefaultVoice "recorder"
"""

SPEECHD_CONF = """\
CommunicationMethod "unix_socket"
SocketPath "{socket}"
Timeout 0
LogLevel 3
LogDir "{logs}"
AudioOutputMethod "libao"
AddModule "recorder" "sd_generic" "recorder.conf"
DefaultModule recorder
LanguageDefaultModule "en" "recorder"
"""


def orca_version():
    """Orca's major version, or None when it cannot be told."""
    # "orca 43.1" or "Orca version 48.1, AT-SPI2 version: 2.56.2"
    found = subprocess.run([ORCA, "--version"], capture_output=True, text=True, timeout=60)
    version = re.search(r"(\d+)\.\d+", found.stdout)
    return int(version.group(1)) if version else None


# How each Orca words a role after the name: 43 (Debian 12) says "push button" and "article";
# 48 (Debian 13) says "button" and leaves articles unnamed. Another Orca may say either.
ROLE_WORDS = {
    43: {"button": ["push button"], "article": ["article"]},
    48: {"button": ["button"], "article": [""]},
}
ANY_ROLE_WORDS = {"button": ["push button", "button"], "article": ["article", ""]}


def role_words(version):
    return ROLE_WORDS.get(version, ANY_ROLE_WORDS)


def missing_pieces():
    """What the screen reader test lacks on this machine, as words; empty when complete."""
    pieces = {"orca": ORCA, "speech-dispatcher": SPEECH_DISPATCHER, "openbox": OPENBOX,
              "speech-dispatcher's generic module": os.path.exists(GENERIC_MODULE) or None}
    return [name for name, found in pieces.items() if not found]


def running_orcas():
    """The pids of the Orcas this user runs. Orca refuses to start beside one,
    and its --replace would kill them all."""
    found = subprocess.run(["pgrep", "-u", str(os.getuid()), "-x", "orca"], capture_output=True, text=True)
    return [int(pid) for pid in found.stdout.split()]


def end(process, timeout=10):
    """Ends one process we started: asked first, then killed."""
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=timeout * PATIENCE)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


class SpeechRecorder:
    """speech-dispatcher with the recording module; `utterances()` is what was said."""

    def __init__(self, folder):
        self.folder = folder
        self.spoken = os.path.join(folder, "spoken.txt")
        self.socket = os.path.join(folder, "speechd.sock")
        conf = os.path.join(folder, "speechd")
        os.makedirs(os.path.join(conf, "modules"))
        os.makedirs(os.path.join(folder, "logs"))
        with open(os.path.join(conf, "speechd.conf"), "w") as out:
            out.write(SPEECHD_CONF.format(socket=self.socket, logs=os.path.join(folder, "logs")))
        with open(os.path.join(conf, "modules", "recorder.conf"), "w") as out:
            out.write(RECORDER_MODULE.format(spoken=self.spoken))
        # libao reads its driver from the home folder: the null one plays nothing.
        with open(os.path.join(folder, ".libao"), "w") as out:
            out.write("default_driver=null\n")
        open(self.spoken, "w").close()
        self.process = subprocess.Popen(
            [SPEECH_DISPATCHER, "--run-single", "--config-dir", conf, "--timeout", "0"],
            env={"PATH": os.environ["PATH"], "HOME": folder, "TMPDIR": folder},
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: os.path.exists(self.socket) or self.process.poll() is not None,
                 what="speech-dispatcher's socket")
        if self.process.poll() is not None:
            raise AssertionError(f"speech-dispatcher did not start; see {folder}/logs")

    @property
    def address(self):
        return "unix_socket:" + self.socket

    def utterances(self):
        with open(self.spoken, encoding="utf-8", errors="replace") as lines:
            return [line.rstrip("\n") for line in lines]

    def close(self):
        end(self.process)


class ScreenReader:
    """Orca with a fresh home on `display`, speaking into a SpeechRecorder.
    Raises unittest.SkipTest when another Orca runs: this one could not start."""

    def __init__(self, display, folder, session=None):
        """`session`: the variables of a desktop session to join (its buses); without
        one, Orca joins the test's buses with a window manager of its own."""
        import unittest
        others = running_orcas()
        if others:
            raise unittest.SkipTest(f"another Orca runs (pid {', '.join(map(str, others))}); "
                                    "Orca refuses to start beside it, and replacing it would end it")
        self.folder = folder
        self.speech = SpeechRecorder(os.path.join(folder, "speech"))
        home = os.path.join(folder, "home")
        os.makedirs(home)
        environment = {
            "PATH": os.environ["PATH"], "HOME": home, "DISPLAY": display, "LANG": "C.UTF-8",
            "XDG_CONFIG_HOME": os.path.join(home, "config"), "XDG_DATA_HOME": os.path.join(home, "data"),
            "XDG_CACHE_HOME": os.path.join(home, "cache"), "XDG_RUNTIME_DIR": os.environ.get("XDG_RUNTIME_DIR", home),
            "DBUS_SESSION_BUS_ADDRESS": os.environ["DBUS_SESSION_BUS_ADDRESS"],
            "SPEECHD_ADDRESS": self.speech.address,
            # Settings in memory: nothing reaches the user's own.
            "GSETTINGS_BACKEND": "memory",
        }
        environment.update(session or {})
        self.window_manager = None if session else subprocess.Popen(
            [OPENBOX, "--sm-disable"], env=environment, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.log = open(os.path.join(folder, "orca.log"), "w")
        self.process = subprocess.Popen([ORCA, "--user-prefs", os.path.join(home, "orca")], env=environment,
                                        stdout=self.log, stderr=subprocess.STDOUT)
        try:
            # Orca greets when it is ready to listen.
            self.wait_said(lambda line: "Screen reader on" in line, "Orca to start", since=0, timeout=60)
        except AssertionError as silent:
            self.close()
            if running_orcas():
                raise unittest.SkipTest("another Orca started beside ours") from None
            raise AssertionError(f"{silent}\n{self.diagnosis()}") from None

    def diagnosis(self):
        """What Orca and speech-dispatcher wrote, for a start that failed: the folder is
        removed after the test."""
        parts = [f"Orca exit status: {self.process.poll()}; speech-dispatcher exit status: "
                 f"{self.speech.process.poll()}"]
        logs = [os.path.join(self.folder, "orca.log")]
        speech_logs = os.path.join(self.speech.folder, "logs")
        logs += [os.path.join(speech_logs, name) for name in sorted(os.listdir(speech_logs))]
        for log in logs:
            with open(log, encoding="utf-8", errors="replace") as text:
                lines = text.read().splitlines()[-15:]
            parts.append(f"--- {os.path.basename(log)} (last {len(lines)} lines)\n" + "\n".join(lines))
        return "\n".join(parts)

    def utterances(self):
        return self.speech.utterances()

    def mark(self):
        """A point in what was said: wait_said(..., since=mark) looks only after it."""
        return len(self.utterances())

    def said_since(self, since):
        return self.utterances()[since:]

    def wait_said(self, matches, what, since, timeout=30.0):
        """The first utterance after `since` for which matches(text) is true."""
        try:
            return wait_for(lambda: next((line for line in self.said_since(since) if matches(line)), None),
                            timeout, interval=0.1, what=what)
        except AssertionError:
            raise AssertionError(f"Orca did not say {what}; it said {self.said_since(since)}") from None

    def wait_quiet(self, seconds=1.5, timeout=30.0):
        """Waits until Orca has said nothing new for `seconds`, so that what follows
        is not mixed with the rest of an earlier step."""
        deadline = time.monotonic() + timeout * PATIENCE
        count, since = self.mark(), time.monotonic()
        while time.monotonic() < deadline:
            time.sleep(0.1)
            now = self.mark()
            if now != count:
                count, since = now, time.monotonic()
            elif time.monotonic() - since >= seconds:
                return
        raise AssertionError(f"Orca never fell quiet; it said {self.said_since(0)[-10:]}")

    def close(self):
        end(self.process)
        self.log.close()
        if self.window_manager is not None:
            end(self.window_manager)
        self.speech.close()


def new_folder(test):
    """A folder for one test's screen reader, removed after the test."""
    folder = tempfile.mkdtemp(prefix="kolvane-orca-")
    test.addCleanup(shutil.rmtree, folder, True)
    return folder

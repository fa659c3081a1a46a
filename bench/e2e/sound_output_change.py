"""How long the viewer's sound stops when the person picks another default
output on PulseAudio, and how much of it is the sound server's own: two
figures, each over N tries, printed with their minimum, median and maximum.

1. Without the host: a PulseAudio daemon of the script's own (pulseaudio
   -n, a null sink as the default output, paplay playing a tone into it);
   N fresh captures of the sink's monitor (pacat --record, asking for
   21 ms fragments as the host does), each timed from its stream's
   creation to its first data. A null sink hands its monitor what it
   renders once per rendering period, which is as long as the longest
   latency its players allow (2 s for paplay's default): a new capture
   waits for the next one.
2. With the host (ZU_HOST and NTOOL set, as the end-to-end tests set
   them): zu-host --desktop=x11 on an Xvfb of the script's own with that
   daemon as its sound server, reached through the test gateway and the
   relay by the Python viewer, which takes Opus; two null sinks play a
   tone each and the default output changes between them N times, 4 to
   6.5 s apart; the hole at each change is the longest wait between two of
   the viewer's sound packets in the four seconds after it; how much sound
   those four seconds brought is what the time stamps of their packets
   span; and the host's part how long after pactl was started the host's
   log says it captures the new monitor ("capturing ... .monitor").

    /usr/bin/python3 bench/e2e/sound_output_change.py [N]"""

import datetime
import os
import random
import re
import select
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "viewer"))

import e2ecase  # noqa: E402
import e2ehost  # noqa: E402
import pulsefixture  # noqa: E402
import qvprelay  # noqa: E402
import xfixture  # noqa: E402
from qvpvideo import VideoViewer  # noqa: E402

SOUND = 3
CHANGE_SECONDS = 4.0


def figures(name, values):
    print("%s: n=%d, min %.3f s, median %.3f s, max %.3f s" % (name, len(values), min(values),
                                                               statistics.median(values), max(values)), flush=True)


def first_data(pulse, tries):
    """Seconds from a fresh monitor capture's creation to its first data."""
    delays = []
    for _ in range(tries):
        capture = subprocess.Popen(["pacat", "--record", "-v", "--raw", "--device=%s.monitor" % pulsefixture.SINK,
                                    "--latency-msec=21", "--rate=48000", "--channels=2", "--format=s16le"],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=pulse.environment())
        created = arrived = None
        said = b""
        deadline = time.monotonic() + 30
        while arrived is None and time.monotonic() < deadline:
            ready, _, _ = select.select([capture.stdout, capture.stderr], [], [], 1)
            if capture.stderr in ready:
                said += os.read(capture.stderr.fileno(), 4096)
                if created is None and b"Stream successfully created" in said:
                    created = time.monotonic()
            if capture.stdout in ready and os.read(capture.stdout.fileno(), 65536) and created is not None:
                arrived = time.monotonic()
        e2ehost.stop_process(capture)
        if arrived is None:
            raise AssertionError("a capture got no data: %r" % said)
        delays.append(arrived - created)
        # Started at another point of the sink's rendering period each time.
        time.sleep(random.uniform(0.1, 2.5))
    return delays


def holes_through_the_host(work, pulse, tries):
    """The longest wait between the viewer's sound packets after each change
    of the default output, and when the host captured the new monitor after
    each change."""
    started = []
    host = None
    try:
        xserver = xfixture.XServer(work, 640, 480)
        started.append(xserver)
        tunnel = e2ehost.Tunnel(work)
        started.append(tunnel)
        gateway = e2ehost.Gateway(work, tunnel)
        started.append(gateway)
        host = e2ehost.ZuHost(work, gateway, None, arguments=["--desktop=x11"],
                              environment={"DISPLAY": xserver.name, "PULSE_SERVER": pulse.server})
        ready = host.ready()
        changes = pulsefixture.OutputChanges(pulse.environment(), work, "zu_hole")
        started.append(changes)
        grant, path = qvprelay.connect(gateway.url, ready.computer_id, "viewer-listening")
        viewer = VideoViewer(sock=path.sock)
        viewer.grant = grant
        viewer.hello()
        if viewer.authenticate(ready.code)[0] != 0 or viewer.start_encryption(key=grant.key) != 0:
            raise AssertionError("the viewer was not admitted")
        viewer.start_multichannel()
        if e2ecase.open_channel(viewer, SOUND, "SOUND") != 0:
            raise AssertionError("no sound channel")
        sound = e2ecase.OpusSound(viewer, SOUND)
        arrivals = []

        def listen(seconds):
            until = time.monotonic() + seconds

            def done():
                before = len(sound.samples)
                sound.take_samples()
                arrivals.extend([time.monotonic()] * (len(sound.samples) - before))
                return time.monotonic() >= until
            viewer.read_until(done, seconds + 5)

        listen(CHANGE_SECONDS)
        holes = []
        spans = []
        changed_at = []
        sinks = (changes.second, changes.first)
        for number in range(tries):
            # At another point of the sinks' rendering period each time.
            listen(random.uniform(0, 2.5))
            changed_at.append(time.time())
            changes.pactl("set-default-sink", sinks[number % 2])
            changed = time.monotonic()
            listen(CHANGE_SECONDS)
            after = [changed] + [arrival for arrival in arrivals if arrival > changed]
            holes.append(max(later - earlier for earlier, later in zip(after, after[1:])))
            stamps = [sample.time_stamp for sample, arrival in zip(sound.samples, arrivals)
                      if changed < arrival <= changed + CHANGE_SECONDS]
            spans.append(stamps[-1] - stamps[0] if stamps else 0.0)
        if sound.errors():
            raise AssertionError("the viewer was told %r" % sound.errors())
        viewer.close()
        # The log's times are the wall clock's, to the millisecond.
        captured = [datetime.datetime.strptime(found.group(1), "%Y-%m-%d %H:%M:%S.%f").timestamp()
                   for found in re.finditer(r"^(\S+ \S+) .*capturing \S+\.monitor at", host.text(), re.M)]
        restarts = []
        for when in changed_at:
            later = [start for start in captured if start >= when]
            if not later:
                raise AssertionError("no capture was started after a change")
            restarts.append(later[0] - when)
        return holes, spans, restarts
    finally:
        if host:
            host.close()
        for process in reversed(started):
            process.stop()


def main(argv):
    tries = int(argv[0]) if argv else 20
    work = tempfile.mkdtemp(prefix="zu-sound-change-")
    pulse = pulsefixture.PulseServer(work)
    try:
        pulse.play_tone(1000, 0.25, 3600)
        figures("a fresh capture of the null sink's monitor waits for its first data", first_data(pulse, tries))
        if e2ehost.host_program() and e2ehost.ntool_program():
            holes, spans, restarts = holes_through_the_host(work, pulse, tries)
            figures("the host captures the new monitor after a change of the default output", restarts)
            figures("the viewer's sound stops at a change of the default output", holes)
            figures("the sound the viewer gets in the %.0f s after a change" % CHANGE_SECONDS, spans)
        else:
            print("ZU_HOST or NTOOL is not set: the host's figure is not measured")
    finally:
        pulse.stop()
        shutil.rmtree(work, True)


if __name__ == "__main__":
    main(sys.argv[1:])

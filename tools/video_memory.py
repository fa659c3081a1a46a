#!/usr/bin/env python3
"""What one viewer's StartVideo of SIZE x SIZE (the whole main display, the
screen codec) costs zu-host: its peak resident memory (VmHWM) before and
after, whether it is still running, what the video channel got, what the
host logged of the capture, and whether a second viewer's StartVideo at the
display's own size still gets frames. The host and ntool are ZU_HOST and
NTOOL, as for the end-to-end tests; every process the tool starts is
stopped by its id, and its folder removed.

  video_memory.py --desktop x11|virtual --size 16384 [--address-space BYTES]

--address-space runs the host under `prlimit --as` (a release host: the
sanitizers reserve far more address space than any such limit)."""

import argparse
import os
import shutil
import stat
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
E2E = os.path.join(HERE, "..", "tests", "e2e")
sys.path.insert(0, os.path.join(HERE, "..", "tests", "viewer"))
sys.path.insert(0, E2E)

import e2ecase  # noqa: E402
import e2ehost  # noqa: E402
import qvprelay  # noqa: E402
import qvpsession  # noqa: E402
import qvpvideo  # noqa: E402
import xfixture  # noqa: E402

VIDEO = e2ecase.VIDEO


def peak_resident(pid):
    """The process's peak resident set in bytes (VmHWM), or None when it is gone."""
    try:
        with open("/proc/%d/status" % pid) as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        return None
    return None


def viewer_for(gateway, computer_id, code, machineuid):
    grant, path = qvprelay.connect(gateway.url, computer_id, machineuid)
    viewer = qvpvideo.VideoViewer(sock=path.sock)
    viewer.grant = grant
    viewer.hello()
    result, _ = viewer.authenticate(code)
    if result != 0:
        raise RuntimeError("the code was refused: %d" % result)
    if viewer.start_encryption(key=grant.key) != 0:
        raise RuntimeError("no encryption")
    viewer.start_multichannel()
    return viewer


def stream(viewer, size, seconds, first_frame):
    """Video at `size` (None: the display's own); frames and errors."""
    def start(info):
        pixels = info["pixels"]
        width, height = (pixels[2], pixels[3]) if size is None else (size, size)
        return qvpvideo.start_video(info["main"], (0, 0, pixels[2], pixels[3]), (width, height),
                                    codecs=(qvpvideo.CODEC_NVS,))
    messages = qvpsession.stream_video(viewer, VIDEO, start, seconds, codecs=(qvpvideo.CODEC_NVS,),
                                       first_frame=first_frame)
    frames = sum(1 for kind, _ in messages if kind == qvpvideo.FRAME_DATA)
    return frames, viewer.errors()


def main():
    options = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    options.add_argument("--desktop", choices=("x11", "virtual"), required=True)
    options.add_argument("--size", type=int, required=True)
    options.add_argument("--address-space", type=int)
    options.add_argument("--seconds", type=float, default=10.0)
    arguments = options.parse_args()
    program = e2ehost.host_program()
    if not program or not e2ehost.ntool_program():
        sys.exit("video_memory: set ZU_HOST and NTOOL")
    work = tempfile.mkdtemp(prefix="zu-video-memory-")
    started = []
    host = None
    try:
        if arguments.address_space:
            wrapper = os.path.join(work, "limited-host")
            with open(wrapper, "w") as out:
                out.write("#!/bin/sh\nexec prlimit --as=%d -- %s \"$@\"\n" % (arguments.address_space, program))
            os.chmod(wrapper, stat.S_IRWXU)
            os.environ["ZU_HOST"] = wrapper
        environment = {}
        host_arguments = ["--desktop=" + arguments.desktop]
        scenario = None
        if arguments.desktop == "x11":
            server = xfixture.XServer(work, e2ecase.WIDTH, e2ecase.HEIGHT)
            started.append(server)
            environment["DISPLAY"] = server.name
        else:
            scenario = e2ecase.write_scenario(work, "typing", {}, os.path.join(work, "events.jsonl"))
        tunnel = e2ehost.Tunnel(work)
        started.append(tunnel)
        gateway = e2ehost.Gateway(work, tunnel)
        started.append(gateway)
        host = e2ehost.ZuHost(work, gateway, scenario, arguments=host_arguments, environment=environment)
        ready = host.ready()
        pid = host.process.pid
        if arguments.address_space:
            with open("/proc/%d/limits" % pid) as limits:
                print("".join(line for line in limits if line.startswith("Max address space")).strip())
        before = peak_resident(pid)
        viewer = viewer_for(gateway, ready.computer_id, ready.code, "viewer-1")
        asked = time.monotonic()
        frames, errors = stream(viewer, arguments.size, arguments.seconds, arguments.seconds)
        took = time.monotonic() - asked
        after = peak_resident(pid)
        running = host.process.poll() is None
        print("desktop %s, StartVideo %dx%d%s" % (arguments.desktop, arguments.size, arguments.size,
              ", address space %d" % arguments.address_space if arguments.address_space else ""))
        print("  host peak resident: %.1f MB before, %s after (%.0f s)"
              % (before / 1e6, "%.1f MB" % (after / 1e6) if after else "gone", took))
        print("  host running: %s; frames: %d; errors: %s" % (running, frames, errors))
        said = [line.strip() for line in host.text().splitlines()
                if any(word in line for word in ("videoin set params failed", "no thread for", "refused",
                                                 "start video failed"))]
        print("  %d log lines of the capture's refusal, the first:" % len(said))
        for line in said[:3]:
            print("    " + line)
        if running:
            second = viewer_for(gateway, ready.computer_id, ready.code, "viewer-2")
            frames, errors = stream(second, None, 2.0, 30.0)
            print("  a second viewer at the display's size: %d frames, errors %s" % (frames, errors))
            print("  host peak resident at the end: %.1f MB" % (peak_resident(pid) / 1e6))
    finally:
        if host is not None:
            status = host.close()
            print("  host ended with status %s" % status)
        for process in reversed(started):
            process.stop()
        shutil.rmtree(work, True)


if __name__ == "__main__":
    main()

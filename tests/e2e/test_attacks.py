"""Attacks on the host program (zu-host --ui=plain, UDP on, direct TCP off,
two UDP reflectors at the tunnel service, so that the broker discovers
its endpoint and punches holes) from a hostile viewer over a real
session, from a hostile broker peer through the tunnel service, and from
a hostile gateway.

The attacks are the rows of ATTACKS. After each one the case checks that
the attack was refused with an error (each row checks its own: the error
the viewer got, the host's log line), and that the host is still sound:
  - it answers: a ping on a bystander's session within a second of the
    end of the attack, new viewers' paths and hellos within a few times
    what such paths took just before the attack (medians of a few in a
    row; or the fastest before the first attack, whichever is longer),
    and a ping on the
    attacking session (when the row leaves it open) within a second, or
    within what the row judges from a smaller attack of its own measured
    just before, when the attack is work the session asked for;
  - its resident memory (VmRSS from /proc) is flat: at most MARGIN_KIB
    above what it was before the attack.

A broker peer here is the viewer's side of the broker conversation
written out by hand (qvprelay's messages), so that it can send what a
hostile peer sends: candidates by the hundred, names to look up, datagrams
that only claim to come from the peer."""

import base64
import contextlib
import os
import plistlib
import socket
import struct
import statistics
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import e2ecase  # noqa: E402
import e2ehost  # noqa: E402
import qvpchannels  # noqa: E402
import qvpclipboard  # noqa: E402
import qvpfiles  # noqa: E402
import qvpinput  # noqa: E402
import qvprelay  # noqa: E402
import qvpsound  # noqa: E402
import soak  # noqa: E402
from e2ecase import INPUT  # noqa: E402
from qvpchannels import WIRE_INTEGER, WIRE_NESTED  # noqa: E402
from qvpsession import KEY_DOWN, KEY_UP  # noqa: E402
from qvpviewer import CODES  # noqa: E402
from qvpvideo import VideoViewer  # noqa: E402

# How far the host's resident memory may rise over one attack. The
# sanitizer's quarantine of freed memory is kept small for this suite
# (CMake sets quarantine_size_mb), so what stays is what the host kept.
MARGIN_KIB = 32 * 1024
# The longest a ping may wait for its pong.
ANSWER_SECONDS = 1.0
# How much longer a session's own work in one message may take than the same
# work in ten messages of a tenth the size, measured just before in the same
# session: a busy machine's noise, well below the tenfold of work that grows
# with the square of a message's size.
LINEAR_ROOM = 5
# How many times as long as just before an attack a new viewer's path may
# take after it, or among slow paths: room for the noise of a busy machine,
# far below what a host that waits for an attacker costs.
PATH_ROOM = 8
# Each side of that comparison is the median of this many paths in a row: a
# single path on a machine running several jobs a core took from 0.1 s to
# 2.5 s (the Python gateway and tunnel service left without a turn), where
# a host held up by an attacker makes every one of them slow.
PATH_SAMPLES = 3
FILE, CLIPBOARD, SOUND = 6, 7, 8
# The refusal of a value no channel number or event can carry.
INVALID_ARGUMENTS = -5
FORWARD_DELETE_KEY = 117
# Texts of 8 UTF-16 units with units 0, 1, 4 and 5 fixed to these values
# make the first word of the text hash equal the hash's public constant,
# so the product that should mix in the text is 0 and every such text
# hashes alike, whatever the other four units are.
COLLIDING_UNITS = {0: 0xAE85, 1: 0xBB67, 4: 0xA73B, 5: 0x84CA}


def colliding_keys(count):
    """`count` distinct texts of the colliding family."""
    keys = []
    for index in range(count):
        units = [0x4E00] * 8
        for position, unit in COLLIDING_UNITS.items():
            units[position] = unit
        units[2] = 0x4E00 + (index & 0x3FF)
        units[3] = 0x4E00 + ((index >> 10) & 0x3FF)
        units[6] = 0x4E00 + ((index >> 20) & 0x3FF)
        keys.append("".join(chr(unit) for unit in units))
    return keys


def module_failure(module):
    return "Module %s failure (decoding message failed)" % module


def udp_sockets(count):
    out = []
    for _ in range(count):
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind(("127.0.0.1", 0))
        sock.setblocking(False)
        out.append(sock)
    return out


def heard(sockets):
    """The indexes of the sockets that have received anything."""
    out = set()
    for index, sock in enumerate(sockets):
        try:
            if sock.recv(65536) is not None:
                out.add(index)
        except BlockingIOError:
            pass
    return out


class BrokerPeer:
    """The viewer's side of one broker conversation through the tunnel
    service, spoken by hand: the gateway's grant, "clientinfo" (with crypt
    methods unless `crypt` is false), "peerinfo", then what the case
    sends."""

    def __init__(self, case, machineuid, crypt=True):
        self.machineuid = machineuid
        self.grant = qvprelay.request_connection(case.gateway.url, case.computer_id, machineuid)
        case.secrets.extend([self.grant.token, self.grant.ticket, self.grant.key])
        host, port = qvprelay.tcp_entries(self.grant.tunnels)[0]
        self.sock = socket.create_connection((host, port), timeout=20)
        self.stream = qvprelay.TunnelStream(self.sock)
        info = qvprelay.message("request", "clientinfo", machineuid=machineuid,
                                targetmachineuid=self.grant.target, token=self.grant.token,
                                internal_addresses=["127.0.0.1"], hyperversion="1.1")
        if crypt:
            info["crypt_methods"] = ["aes128_cbc"]
        self.stream.send(info)
        self.expect("peerinfo")

    def expect(self, name):
        while True:
            _, got, payload = self.stream.read()
            if got == name:
                return payload

    def candidates(self, candidates, **extra):
        """Sends "candidates"; the host's candidate list."""
        self.stream.send(qvprelay.message("request", "candidates", candidates=candidates, nat=6, **extra))
        answer = self.expect("candidates").get("candidates")
        return answer if isinstance(answer, list) else []

    def relay(self):
        """Asks for the relay tunnel and says hello over it, so that the
        host's side ends as a connection does."""
        self.stream.send(qvprelay.message("request", "starttunnel"))
        self.expect("starttunnel")
        viewer = VideoViewer(sock=self.sock)
        viewer.hello()
        return viewer

    def close(self):
        self.sock.close()


# The attacks. Each gets the case, sends the attack, checks that it was
# refused with an error, and answers the viewer whose session must still
# answer a ping (None when the row leaves no session open).

def attack_start_send_without_a_path(case):
    """A file channel's StartSend whose one source is an empty string
    (count 0, no path): the record is refused (-5, the file module's
    failure) instead of a null path going into the list."""
    viewer = case.admitted()
    case.open_channel(viewer, FILE, "FILE")
    case.send_module(viewer, FILE, qvpfiles.hello(1))
    case.send_module(viewer, FILE, qvpfiles.start_send(2, [""]))
    case.assert_errors(viewer, [(INVALID_ARGUMENTS, module_failure("QVPFileServer"))])
    return viewer


def attack_open_channel_numbers(case):
    """OpenChannel on channel 0, on a negative number and on the number of
    the open input channel: each refused with -5; the input channel keeps
    its module and still types."""
    viewer = case.admitted()
    case.open_channel(viewer, INPUT, "INPUT")
    for channel, name in ((0, "INPUT"), (-3, "INPUT"), (INPUT, "CLIPBOARD"), (INPUT, "INPUT")):
        case.assertEqual(case.open_channel(viewer, channel, name, expect=None), INVALID_ARGUMENTS,
                         "channel %d (%s)" % (channel, name))
    before = len(case.events.events())
    case.send_module(viewer, INPUT, qvpinput.keyboard(ord("a"), True, text="a"))
    case.send_module(viewer, INPUT, qvpinput.keyboard(ord("a"), False))
    events = case.events.wait_for(before + 2)[before:]
    case.assertEqual([(e["type"], e["keyCode"]) for e in events], [(KEY_DOWN, 0), (KEY_UP, 0)])
    case.assertEqual(viewer.errors(), [])
    return viewer


def attack_input_beyond_the_screens_and_the_key_map(case):
    """Pointer positions that are NaN, infinite or far beyond any screen,
    and keysyms wider than 16 bits (whose low bits would press forward
    delete): each refused with -5 and nothing injected; a good key after
    them is typed."""
    viewer = case.admitted()
    case.open_channel(viewer, INPUT, "INPUT")
    before = len(case.events.events())
    bad = [qvpinput.mouse(float("nan"), 10), qvpinput.mouse(10, float("inf")), qvpinput.mouse(1e30, 0),
           qvpinput.wheel(float("-inf"), 0, 0, 1), qvpinput.tablet_point(0, 4e7),
           qvpinput.keyboard(0x1FFFF, True), qvpinput.keyboard(-1, True)]
    for message in bad:
        case.send_module(viewer, INPUT, message)
    case.assert_errors(viewer, [(INVALID_ARGUMENTS, module_failure("QVPInputServer"))] * len(bad))
    case.send_module(viewer, INPUT, qvpinput.keyboard(ord("a"), True, text="a"))
    case.send_module(viewer, INPUT, qvpinput.keyboard(ord("a"), False))
    events = case.events.wait_for(before + 2)[before:]
    case.assertEqual([(e["type"], e.get("keyCode")) for e in events], [(KEY_DOWN, 0), (KEY_UP, 0)])
    case.assertNotIn(FORWARD_DELETE_KEY, [e.get("keyCode") for e in events])
    return viewer


@contextlib.contextmanager
def broker_peer(case, machineuid, crypt=True, sockets=0):
    """A BrokerPeer and `sockets` UDP sockets of its own, all closed at
    the end."""
    peer = BrokerPeer(case, machineuid, crypt)
    own = udp_sockets(sockets)
    try:
        yield peer, own
    finally:
        for sock in own:
            sock.close()
        peer.close()


def attack_broker_candidates_by_the_hundred(case):
    """A broker peer lists 500 candidates: 20 numeric ones on sockets of
    its own, then 460 host names to look up, then 20 more numeric ones.
    The host takes the first 16 numeric candidates and punches only those;
    it looks nothing up, and logs what it dropped."""
    with broker_peer(case, "viewer-broker-1", sockets=40) as (peer, sockets):
        numeric = ["udp://127.0.0.1:%d" % sock.getsockname()[1] for sock in sockets]
        names = ["udp://zu-attack-%d.invalid:%d" % (index, 9000 + index) for index in range(460)]
        peer.candidates(numeric[:20] + names + numeric[20:])
        # Half a second of punching, a datagram to each candidate every 20 ms.
        time.sleep(0.5)
        case.assertEqual(heard(sockets), set(range(16)))
        case.assert_logged("peer candidates: 16 of 500 taken, 460 not numeric and 24 beyond 16 dropped")
        peer.relay().close()
    return None


def attack_spoofed_punch_datagrams(case):
    """A broker peer without encryption; datagrams from 40 other sockets
    name its machine id but carry no token. The host takes none of their
    senders as a candidate (anyone could have written them) and sends them
    nothing."""
    with broker_peer(case, "viewer-broker-2", crypt=False, sockets=40) as (peer, sockets):
        listed = peer.candidates([])
        ports = [int(c.rsplit(":", 1)[1]) for c in listed if c.startswith("udp://127.0.0.1:") and "?" not in c]
        case.assertTrue(ports, listed)
        spoof = plistlib.dumps({"machine_uid": peer.machineuid, "is_ack": True}, fmt=plistlib.FMT_BINARY)
        for _ in range(3):
            for sock in sockets:
                sock.sendto(spoof, ("127.0.0.1", ports[0]))
            time.sleep(0.1)
        time.sleep(0.3)
        case.assertEqual(heard(sockets), set())
        case.assert_logged("proves no session, not taken as a candidate")
        peer.relay().close()
    return None


# Floods of keys, types and bytes.

def attack_colliding_keys_through_the_tunnel(case):
    """A broker frame whose dictionary holds 40,000 keys of one hash
    family (2.3 MB)."""
    with broker_peer(case, "viewer-broker-3") as (peer, _):
        try:
            peer.candidates([], padding={key: 1 for key in colliding_keys(40000)})
        except qvprelay.RelayError:
            pass  # refused: the stream may end
    return None


def attack_colliding_keys_through_the_gateway(case):
    """A gateway action whose dictionary holds 40,000 keys of one hash
    family."""
    polls = len(case.gateway.requests("agentaction"))
    case.assertTrue(case.gateway.control({"action": {"status": 0, "msgtype": "timeout",
                                                     "padding": {key: 1 for key in colliding_keys(40000)}}}))
    # Taken once the host polls again.
    case.assertTrue(e2ehost.wait_for(lambda: len(case.gateway.requests("agentaction")) >= polls + 2, 30.0))
    return None


def attack_twenty_thousand_clipboard_types(case):
    """One clipboard Promises message with 20,000 types, each read in
    step with its data. The host works through them before it answers the
    session's next ping, so that ping may come late, but no later than
    linear growth allows: first the same number of types in ten messages
    of 2,000, up to the pong of a ping after them, measure the session's
    own baseline on this machine, now."""
    viewer = case.admitted()
    case.open_channel(viewer, CLIPBOARD, "CLIPBOARD")

    def promises(transaction, count):
        items = [("public.zu-attack-%d.%d" % (transaction, index), b"") for index in range(count)]
        case.send_module(viewer, CLIPBOARD, qvpclipboard.promises(transaction, items))

    start = time.monotonic()
    for transaction in range(1, 11):
        promises(transaction, 2000)
    case.ping(viewer)
    baseline = time.monotonic() - start
    case.own_answer_limit = LINEAR_ROOM * baseline
    print("\ntwenty_thousand_clipboard_types: ten messages of 2,000 types and a ping %.3f s" % baseline,
          file=sys.stderr)
    promises(11, 20000)
    return viewer


def settled_heap(case, baseline, margin, seconds=30.0):
    """The host's heap in use once three readings in a row, half a second
    apart, are within `margin` bytes of `baseline` (the largest of the last
    three when that never happens within `seconds`); None when the host
    does not answer."""
    deadline = time.monotonic() + seconds
    readings = []
    while time.monotonic() < deadline:
        readings = (readings + [soak.heap_in_use(case.host.process.pid, case.host.errors)])[-3:]
        if None in readings or baseline is None:
            return None
        if len(readings) == 3 and max(readings) - baseline < margin:
            break
        time.sleep(0.5)
    return max(readings) if readings else None


def attack_two_hundred_thousand_sound_formats(case):
    """A sound channel's ClientFormats of 200,000 formats (4 MB), which
    the host logs as it takes them: the line keeps the first 16 KiB and
    says how long the message was, and once the viewer has left the host's
    heap in use (as it reports it) is back within a few MiB of where it was
    before the viewer came. The whole line used to stay in the host's
    memory ring, in a buffer that only grew."""
    heap_before = soak.heap_in_use(case.host.process.pid, case.host.errors)
    viewer = case.admitted()
    case.open_channel(viewer, SOUND, "SOUND")
    pcm = [(0, WIRE_INTEGER, 2), (1, WIRE_INTEGER, qvpsound.PCM),
           (2, WIRE_NESTED, [(qvpsound.RATE, WIRE_INTEGER, 22050), (qvpsound.CHANNELS, WIRE_INTEGER, 2),
                             (qvpsound.BITS, WIRE_INTEGER, 16)])]
    framed = qvpchannels.frame_message(qvpsound.client_formats([pcm] * 200000))
    for offset in range(0, len(framed), 512 << 10):
        viewer.send_data(SOUND, framed[offset:offset + (512 << 10)])
    # Taken apart and answered after a few seconds, or a minute and more
    # on a busy machine: a hang bound, the log read twice a second.
    sent = time.monotonic()
    case.assertTrue(e2ehost.wait_for(lambda: "malformed client formats" in case.host.text(), 300.0, 0.5),
                    "the host did not take the formats; its log ends:\n" + case.host.text()[-4000:])
    print("\nsound formats: taken apart and answered %.1f s after the last byte was sent"
          % (time.monotonic() - sent), file=sys.stderr)
    line = [line for line in case.host.text().splitlines() if "Client Audio Formats: " in line][-1]
    print("\nsound formats: a message of %d bytes, its log line %d bytes, ending %r"
          % (len(framed), len(line), line[-60:]), file=sys.stderr)
    case.assertLess(len(line), 20000)
    case.assertRegex(line, r" \.\.\. \[cut: the message had [0-9]+ bytes\]$")
    viewer.close()
    case.viewers.remove(viewer)
    # The session ends once the host has read the viewer's end.
    heap_after = settled_heap(case, heap_before, 4 << 20)
    case.assertIsNotNone(heap_before, "the host did not report its heap in use")
    case.assertIsNotNone(heap_after, "the host did not report its heap in use")
    print("sound formats: heap in use %d KiB before the viewer, %+d KiB once it had left"
          % (heap_before // 1024, (heap_after - heap_before) // 1024), file=sys.stderr)
    case.assertLess(heap_after - heap_before, 4 << 20)
    return None


def steady_heap(case, seconds=30.0):
    """The host's heap in use once three readings in a row, half a second
    apart, are within 1 MiB of each other (the last three's largest when
    that never happens within `seconds`); None when the host does not
    answer."""
    deadline = time.monotonic() + seconds
    readings = []
    while time.monotonic() < deadline:
        readings = (readings + [soak.heap_in_use(case.host.process.pid, case.host.errors)])[-3:]
        if None in readings:
            return None
        if len(readings) == 3 and max(readings) - min(readings) < (1 << 20):
            break
        time.sleep(0.5)
    return max(readings) if readings else None


BROKER_NAME_PEERS = 8
BROKER_NAME_BYTES = 2 << 20


def broker_frames_of_megabytes(case, label, named):
    """BROKER_NAME_PEERS broker peers, one after another, each sending one
    frame of BROKER_NAME_BYTES that the host does not know: its name that
    long when `named`, else a short name and a value that long. The host's
    log lines saying it does not know them."""
    for index in range(BROKER_NAME_PEERS):
        with broker_peer(case, "viewer-broker-%s-%d" % (label, index)) as (peer, _):
            prefix = "zu-attack-%s-%d-" % (label, index)
            if named:
                peer.stream.send(qvprelay.message("request", prefix.ljust(BROKER_NAME_BYTES, "n")))
            else:
                peer.stream.send(qvprelay.message("request", prefix, padding="n" * BROKER_NAME_BYTES))
            # Read once the host says it does not know it.
            case.assertTrue(e2ehost.wait_for(lambda: "unknown message server " + prefix in case.host.text(), 30.0),
                            "the host did not read %s's message" % prefix)
    return [line for line in case.host.text().splitlines() if "unknown message server zu-attack-%s-" % label in line]


def attack_broker_message_names_of_megabytes(case):
    """Broker peers that hold only the gateway's connection token, no
    access code, each send one frame whose message name is 2 MB, which the
    host logs as it reads it and as a message it does not know. Each line
    keeps the first 16 KiB of its message and says how long it was, and
    the lines cost the host's heap nothing lasting: it grows by what as
    many peers cost with frames of the same size whose long value is not
    logged (each peer's path keeps its frame's room until the broker's own
    deadline ends it), within a few MiB. The memory ring kept the last 500
    lines whatever their length, in a buffer that only grew."""
    heap_before = steady_heap(case)
    broker_frames_of_megabytes(case, "padded", False)
    heap_padded = steady_heap(case)
    unknown = broker_frames_of_megabytes(case, "named", True)
    heap_named = steady_heap(case)
    for heap in (heap_before, heap_padded, heap_named):
        case.assertIsNotNone(heap, "the host did not report its heap in use")
    print("\nbroker message names: heap in use %d KiB before, %+d KiB after the peers with long values, "
          "%+d KiB after those with long names" % (heap_before // 1024, (heap_padded - heap_before) // 1024,
                                                    (heap_named - heap_padded) // 1024), file=sys.stderr)
    print("broker message names: %d messages of %d bytes, %d of their lines in the log files, %d bytes at most"
          % (BROKER_NAME_PEERS, BROKER_NAME_BYTES, len(unknown), max([len(line) for line in unknown] + [0])),
          file=sys.stderr)
    # Every line is still in the log files: lines of megabytes would have
    # pushed the earlier ones out.
    case.assertEqual(len(unknown), BROKER_NAME_PEERS)
    for line in unknown:
        case.assertLess(len(line), 20000)
        case.assertRegex(line, r" \.\.\. \[cut: the message had [0-9]+ bytes\]")
    case.assertLess((heap_named - heap_padded) - (heap_padded - heap_before), 4 << 20)
    return None


def attack_oversized_gateway_body(case):
    """A gateway answer of 48 MiB: refused at the bound for gateway
    messages, not read whole."""
    padding = base64.b64encode(os.urandom(48 << 20)).decode()
    case.assertTrue(case.gateway.control({"action": {"status": 0, "msgtype": "timeout",
                                                     "padding": {"$data": padding}}}, timeout=60))
    case.assertTrue(e2ehost.wait_for(lambda: "failed with error -607" in case.host.text(), 60.0),
                    "no refusal of the body in the host's log")
    # A failed poll is a lost connection to the gateway: the host polls
    # again after its reconnection wait, and only then can a new viewer
    # reach it through the gateway.
    polls = len(case.gateway.requests("agentaction"))
    case.assertTrue(e2ehost.wait_for(lambda: len(case.gateway.requests("agentaction")) > polls, 30.0))
    return None


# Costs that grow with a long or slow session.

def attack_channels_opened_and_closed_without_end(case):
    """One session opens and closes INPUT, CLIPBOARD and FILE 1,000 times
    each on one connection, a new channel number every time, in rounds of
    100 sent back to back: every opening is answered, the host keeps only
    what its open channels need (its heap in use, as it reports it,
    grows by a few MiB at most; each closed channel used to keep 128 KiB),
    and the last round takes no longer than the first."""
    viewer = case.admitted()
    heap_before = soak.heap_in_use(case.host.process.pid, case.host.errors)
    names = ["INPUT", "CLIPBOARD", "FILE"]
    number = 100
    rounds = []
    for _ in range(10):
        answered = len(viewer.bodies(CODES["OpenChannelResult"]))
        start = time.monotonic()
        for _ in range(100):
            for name in names:
                viewer.open_channel(number, name)
                viewer.close_channel(number)
                number += 1
        case.assertTrue(viewer.read_until(
            lambda: len(viewer.bodies(CODES["OpenChannelResult"])) >= answered + 300, 60.0), "openings unanswered")
        rounds.append(time.monotonic() - start)
    statuses = set(e2ecase.decode_varint(body, e2ecase.decode_varint(body)[1])[0]
                   for body in viewer.bodies(CODES["OpenChannelResult"]))
    case.assertEqual(statuses, {0})
    print("\nchannels: rounds of 300 openings took %s s" % " ".join("%.2f" % r for r in rounds), file=sys.stderr)
    case.assertLess(rounds[-1], 2 * rounds[0] + 1.0, "the last round against the first")
    heap_after = soak.heap_in_use(case.host.process.pid, case.host.errors)
    case.assertIsNotNone(heap_before, "the host did not report its heap in use")
    case.assertIsNotNone(heap_after, "the host did not report its heap in use")
    print("channels: heap in use %d KiB before, %+d KiB after 3,000 channels"
          % (heap_before // 1024, (heap_after - heap_before) // 1024), file=sys.stderr)
    case.assertLess(heap_after - heap_before, 4 << 20)
    return viewer


def clipboard_data_seconds(case, viewer, transaction, count):
    """Seconds from sending a clipboard Data message of `count` one-byte
    types to its Status."""
    channel = e2ecase.Channel(viewer, CLIPBOARD, qvpclipboard.decode)
    items = [("z%d.%d" % (transaction, index), b"x") for index in range(count)]
    message = qvpclipboard.data(transaction, items)
    start = time.monotonic()
    channel.send(message)
    case.assertEqual(channel.expect(qvpclipboard.STATUS, 120.0), {"transaction": transaction, "status": 0})
    return time.monotonic() - start


def attack_forty_thousand_clipboard_types_of_data(case):
    """A clipboard Data message (manual mode) with 40,000 types of one byte
    each, put on the Mac's pasteboard: answered within a small factor of
    ten times what 4,000 types take (each type used to be looked for among
    all the others on every put). The host keeps the last clipboard it was
    given until the next one: once a small one has taken the place of the
    large one, its heap in use (as it reports it) is back within a few
    MiB of where it was."""
    viewer = case.admitted()
    case.open_channel(viewer, CLIPBOARD, "CLIPBOARD")
    case.send_module(viewer, CLIPBOARD, qvpclipboard.client_caps({}))
    # The host logs a line for every type (its rotating log holds about
    # 12 MiB, which the suite as a whole comes close to): one small message.
    small = clipboard_data_seconds(case, viewer, 1, 4000)
    heap_before = soak.heap_in_use(case.host.process.pid, case.host.errors)
    large = clipboard_data_seconds(case, viewer, 3, 40000)
    print("\nclipboard: 4,000 types %.2f s, 40,000 types %.2f s" % (small, large), file=sys.stderr)
    case.assertLess(large, 30 * small + 2.0)
    clipboard_data_seconds(case, viewer, 4, 1)
    case.assertIsNotNone(heap_before, "the host did not report its heap in use")
    # The write is answered from the clipboard's reading thread, and other
    # threads may still hold the large clipboard for a moment after the
    # answer: what is left is awaited, a leak still fails.
    samples = []

    def back():
        samples.append(soak.heap_in_use(case.host.process.pid, case.host.errors))
        return samples[-1] is not None and samples[-1] - heap_before < 4 << 20
    e2ehost.wait_for(back, 30.0, 1.0)
    heap_after = samples[-1]
    case.assertIsNotNone(heap_after, "the host did not report its heap in use")
    print("clipboard: heap in use %d KiB before the large clipboard, %+d KiB after it was replaced"
          % (heap_before // 1024, (heap_after - heap_before) // 1024), file=sys.stderr)
    case.assertLess(heap_after - heap_before, 4 << 20)
    return viewer


HELLO = struct.pack("<HH", 0, 15) + b"QVP001.004.000\0"


def attack_hellos_a_byte_every_other_second(case):
    """Ten relay paths whose hello comes one byte every other second, never
    whole: a fresh viewer still gets in while they hold on, and the host
    closes each of them 30 s after it opened, with a log line."""
    # A fresh path now, before the slow ones, on this machine as busy as it
    # is: the fresh path among them may take a few times as long, not the
    # 25 s a host that waited for the slow hellos would make it wait.
    before = case.median_path_seconds()
    paths = []
    for index in range(10):
        grant, path = qvprelay.connect(case.gateway.url, case.computer_id, "viewer-slow-%d" % index)
        case.secrets.extend([grant.token, grant.ticket, grant.key])
        path.sock.setblocking(False)
        paths.append(path.sock)
    opened = time.monotonic()
    open_paths = set(range(len(paths)))
    sent = 0
    fresh = None
    try:
        while open_paths and time.monotonic() - opened < 60.0:
            for index in list(open_paths):
                try:
                    if paths[index].recv(1) == b"":
                        open_paths.discard(index)
                        continue
                except BlockingIOError:
                    pass
                except OSError:
                    open_paths.discard(index)
                    continue
                # A byte every fourth turn of half a second.
                if sent % 4 == 0 and sent // 4 < len(HELLO) - 1:
                    try:
                        paths[index].send(HELLO[sent // 4:sent // 4 + 1])
                    except OSError:
                        open_paths.discard(index)
            sent += 1
            if fresh is None and time.monotonic() - opened > 5.0:
                fresh = case.median_path_seconds()
                viewer = case.admitted()
                viewer.close()
                case.viewers.remove(viewer)
            time.sleep(0.5)
        lasted = time.monotonic() - opened
    finally:
        for sock in paths:
            sock.close()
    case.assertFalse(open_paths, "slow paths still open after 60 s")
    case.assertGreater(lasted, 25.0)
    case.assertIsNotNone(fresh)
    print("\nhellos_a_byte_every_other_second: a fresh path %.3f s before the slow ones, %.3f s among them"
          % (before, fresh), file=sys.stderr)
    case.assertLess(fresh, PATH_ROOM * max(before, type(case).path_seconds),
                    "a fresh viewer's path among the slow ones")
    case.assert_logged("closing the path: its hello was not complete 30 s after it opened")
    return None


class Attack:
    """A row: its name, the attack, and how far the host's resident memory
    may rise over it (MARGIN_KIB unless the row says otherwise)."""

    def __init__(self, name, run, margin_kib=MARGIN_KIB):
        self.name = name
        self.run = run
        self.margin_kib = margin_kib


ATTACKS = [
    Attack("start_send_without_a_path", attack_start_send_without_a_path),
    Attack("open_channel_numbers", attack_open_channel_numbers),
    Attack("input_beyond_the_screens_and_the_key_map", attack_input_beyond_the_screens_and_the_key_map),
    Attack("broker_candidates_by_the_hundred", attack_broker_candidates_by_the_hundred),
    Attack("spoofed_punch_datagrams", attack_spoofed_punch_datagrams),
    Attack("colliding_keys_through_the_tunnel", attack_colliding_keys_through_the_tunnel),
    Attack("colliding_keys_through_the_gateway", attack_colliding_keys_through_the_gateway),
    Attack("twenty_thousand_clipboard_types", attack_twenty_thousand_clipboard_types),
    # Taking 200,000 formats apart costs the sanitized host some 250 MiB at
    # its height; its allocator gives most of it back, not all (the row
    # checks that the host keeps none of it: its heap in use).
    Attack("two_hundred_thousand_sound_formats", attack_two_hundred_thousand_sound_formats, margin_kib=64 * 1024),
    # Each of the row's 16 broker paths keeps its frame's 4 MiB of read
    # room until the broker's 120 s deadline ends it, 64 MiB of heap in all
    # that outlasts the row (the row's own check sets it against the long
    # names: those cost nothing more).
    Attack("broker_message_names_of_megabytes", attack_broker_message_names_of_megabytes, margin_kib=96 * 1024),
    Attack("oversized_gateway_body", attack_oversized_gateway_body),
    Attack("channels_opened_and_closed_without_end", attack_channels_opened_and_closed_without_end),
    # Taking a message of 40,000 types apart costs the sanitized host about
    # 40 MiB at its height (the host keeps none of it: the row checks its
    # heap in use), which its allocator keeps as resident memory.
    Attack("forty_thousand_clipboard_types_of_data", attack_forty_thousand_clipboard_types_of_data,
           margin_kib=64 * 1024),
    Attack("hellos_a_byte_every_other_second", attack_hellos_a_byte_every_other_second),
]


class AttackTest(e2ecase.HostRunCase):
    settings = {"disable_udp": False}
    reflectors = 2
    bystander = None
    path_seconds = None

    def setUp(self):
        # A bystander's session stays open the whole run, so the host never
        # shows "Ready for connection" between cases.
        self.viewers = []
        self.addCleanup(self.close_viewers)
        cls = type(self)
        if cls.path_seconds is None:
            cls.path_seconds = min(self.new_path_seconds() for _ in range(3))
        if cls.bystander is None:
            cls.bystander = self.connect("viewer-bystander")
            self.viewers.remove(cls.bystander)
            self.admit(cls.bystander)

    @classmethod
    def tearDownClass(cls):
        if cls.bystander:
            cls.bystander.close()
            cls.bystander = None
        super().tearDownClass()

    # Steps the attacks use.

    def admitted(self):
        viewer = self.connect("viewer-attacker")
        self.admit(viewer)
        return viewer

    def send_module(self, viewer, channel, message):
        viewer.send_data(channel, qvpchannels.frame_message(message))

    def assert_errors(self, viewer, expected):
        viewer.read_until(lambda: len(viewer.errors()) >= len(expected), 5.0)
        self.assertEqual(viewer.errors(), expected)

    def assert_logged(self, text):
        self.assertTrue(e2ehost.wait_for(lambda: text in self.host.text(), 5.0),
                        "the host's log lacks %r" % text)

    # The checks after each attack.

    def ping(self, viewer):
        """Seconds until the session's pong."""
        pongs = len(viewer.bodies(CODES["Pong"]))
        start = time.monotonic()
        viewer.send_command(CODES["Ping"])
        self.assertTrue(viewer.read_until(lambda: len(viewer.bodies(CODES["Pong"])) > pongs, 10.0), "no pong")
        return time.monotonic() - start

    def new_path_seconds(self):
        """A new viewer's relay path and hello, timed."""
        start = time.monotonic()
        grant, path = qvprelay.connect(self.gateway.url, self.computer_id, "viewer-probe")
        self.secrets.extend([grant.token, grant.ticket, grant.key])
        viewer = VideoViewer(sock=path.sock)
        try:
            viewer.hello()
        finally:
            viewer.close()
        return time.monotonic() - start

    def median_path_seconds(self):
        """The median of PATH_SAMPLES new viewers' paths, one after another."""
        return statistics.median(self.new_path_seconds() for _ in range(PATH_SAMPLES))

    def run_attack(self, attack):
        path_before = self.median_path_seconds()
        before = self.host.resident_kib()
        self.assertIsNotNone(before)
        # A row whose attack is work its own session waits for sets the
        # limit from a baseline of its own.
        self.own_answer_limit = ANSWER_SECONDS
        viewer = attack.run(self)
        if viewer is not None:
            own = self.ping(viewer)
            print("\n%s: the attacking session's pong %.3f s (limit %.3f s)" % (attack.name, own, self.own_answer_limit),
                  file=sys.stderr)
            self.assertLess(own, self.own_answer_limit, "the attacking session's ping")
        bystander = self.ping(type(self).bystander)
        self.assertLess(bystander, ANSWER_SECONDS, "the bystander's ping")
        path = self.median_path_seconds()
        self.assertLess(path, PATH_ROOM * max(path_before, type(self).path_seconds), "a new viewer's path")
        after = self.host.resident_kib()
        self.assertIsNotNone(after, "the host is gone")
        # What was measured, for whoever reads the run's output.
        print("\n%s: bystander's pong %.3f s, new path %.3f s (%.3f s before it, %.3f s before the attacks), "
              "resident memory %d KiB before, %+d KiB after" % (attack.name, bystander, path, path_before,
                                                                 type(self).path_seconds, before, after - before),
              file=sys.stderr)
        self.assertLess(after - before, attack.margin_kib, "resident memory %d KiB before, %d after" % (before, after))
        self.assertIsNone(self.host.process.poll())


def add_cases():
    for number, attack in enumerate(ATTACKS, 1):
        def case(self, attack=attack):
            self.run_attack(attack)
        case.__doc__ = attack.run.__doc__
        # Numbered: the rows run in the table's order.
        setattr(AttackTest, "test_%02d_%s" % (number, attack.name), case)


add_cases()


if __name__ == "__main__":
    unittest.main()

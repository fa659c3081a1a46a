"""The sound side of the test viewer, written from the protocol's
description alone: the sound channel's messages (field 0 the type code),
media types as nested objects (0 major type, 1 sub type, 2 the attributes:
18 sample rate, 19 channels, 20 bits), media samples as nested objects (0
flags, 1 time stamp, 3 the bytes), and the containers a player takes the
packets in: an Ogg Opus file (RFC 7845, built here with its own CRC) and
ADTS-framed AAC."""

import struct

from qvpchannels import WIRE_DOUBLE, WIRE_INTEGER, WIRE_NESTED, tag_encode

CLIENT_HELLO, SERVER_FORMATS, CLIENT_FORMATS, SAMPLE, SAMPLE_ACK = 0, 1, 2, 3, 4
TRAINING, TRAINING_ACK, ERROR, REINIT = 5, 6, 7, 8

PCM, AAC, OPUS = 1000, 1103, 1106
RATE, CHANNELS, BITS = 18, 19, 20


def fields_of(fields, number):
    return [value for field, _, value in fields if field == number]


def field(fields, number, default=None):
    values = fields_of(fields, number)
    return values[0] if values else default


def client_hello(version=2):
    return tag_encode([(0, WIRE_INTEGER, CLIENT_HELLO), (1, WIRE_INTEGER, version)])


def client_formats(formats, value=0):
    """`formats`: media types as the offer carried them (lists of fields)."""
    return tag_encode([(0, WIRE_INTEGER, CLIENT_FORMATS), (1, WIRE_INTEGER, value)]
                      + [(2, WIRE_NESTED, media_type) for media_type in formats])


def sample_ack(time_stamp, buffered_micros=0):
    return tag_encode([(0, WIRE_INTEGER, SAMPLE_ACK), (1, WIRE_DOUBLE, time_stamp),
                       (2, WIRE_INTEGER, buffered_micros)])


def describe(media_type):
    """(sub type, rate, channels, bits) of a media type's fields."""
    attributes = field(media_type, 2, [])
    return (field(media_type, 1), field(attributes, RATE), field(attributes, CHANNELS), field(attributes, BITS))


class Sample:
    def __init__(self, fields):
        self.format_index = field(fields, 1)
        nested = field(fields, 2)
        self.flags = field(nested, 0, 0)
        self.time_stamp = field(nested, 1)
        self.data = field(nested, 3, b"")
        self.encode_time = field(fields, 3)
        self.codec = field(fields, 4)


# Ogg Opus.

def _ogg_crc_table():
    table = []
    for index in range(256):
        value = index << 24
        for _ in range(8):
            value = ((value << 1) ^ 0x04C11DB7) if value & 0x80000000 else value << 1
        table.append(value & 0xFFFFFFFF)
    return table


_OGG_TABLE = _ogg_crc_table()


def ogg_crc(data):
    crc = 0
    for byte in data:
        crc = ((crc << 8) & 0xFFFFFFFF) ^ _OGG_TABLE[((crc >> 24) ^ byte) & 0xFF]
    return crc


def ogg_page(serial, sequence, granule, header_type, packet):
    """One page holding one whole packet."""
    lacing = [255] * (len(packet) // 255) + [len(packet) % 255]
    if len(lacing) > 255:
        raise ValueError("packet too long for one page")
    header = (b"OggS" + bytes([0, header_type]) + struct.pack("<qII", granule, serial, sequence)
              + b"\0\0\0\0" + bytes([len(lacing)]) + bytes(lacing))
    page = bytearray(header + packet)
    struct.pack_into("<I", page, 22, ogg_crc(page))
    return bytes(page)


def ogg_opus_file(packets, channels=2, pre_skip=312, frame_samples=960, serial=0x51564F50):
    head = b"OpusHead" + struct.pack("<BBHIhB", 1, channels, pre_skip, 48000, 0, 0)
    vendor = b"qvp test viewer"
    tags = b"OpusTags" + struct.pack("<I", len(vendor)) + vendor + struct.pack("<I", 0)
    pages = [ogg_page(serial, 0, 0, 0x02, head), ogg_page(serial, 1, 0, 0x00, tags)]
    granule = 0
    for index, packet in enumerate(packets):
        granule += frame_samples
        last = index == len(packets) - 1
        pages.append(ogg_page(serial, index + 2, granule, 0x04 if last else 0x00, packet))
    return b"".join(pages)


# ADTS.

ADTS_RATES = [96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350]


def adts_frame(packet, rate, channels, object_type=2):
    """An AAC access unit behind a 7-byte ADTS header (no CRC)."""
    length = len(packet) + 7
    rate_index = ADTS_RATES.index(rate)
    profile = object_type - 1
    header = bytearray(7)
    header[0] = 0xFF
    header[1] = 0xF1
    header[2] = (profile << 6) | (rate_index << 2) | (channels >> 2)
    header[3] = ((channels & 3) << 6) | (length >> 11)
    header[4] = (length >> 3) & 0xFF
    header[5] = ((length & 7) << 5) | 0x1F
    header[6] = 0xFC
    return bytes(header) + packet


# The tone check.

def tone_snr(samples, rate, frequency):
    """The power of the best-fitting sine of `frequency` (with its phase and
    an offset) over the power of everything else, in dB."""
    import numpy
    signal = numpy.asarray(samples, dtype=numpy.float64)
    t = numpy.arange(len(signal)) / float(rate)
    basis = numpy.column_stack([numpy.sin(2 * numpy.pi * frequency * t), numpy.cos(2 * numpy.pi * frequency * t),
                                numpy.ones(len(signal))])
    coefficients, _, _, _ = numpy.linalg.lstsq(basis, signal, rcond=None)
    fitted = basis[:, :2] @ coefficients[:2]
    residual = signal - basis @ coefficients
    return 10 * numpy.log10(numpy.sum(fitted ** 2) / max(numpy.sum(residual ** 2), 1e-12))


def tone_glitches(samples, rate, frequency, least_db=20.0, seconds=0.1):
    """Where the tone does not come through cleanly: `tone_snr` of windows
    of `seconds`, each starting half a window after the one before, so that
    a fault anywhere lies in the middle half of one window at least (a
    window fits a sine of its own: everything after a gap is out of phase
    with one sine fitted to the whole). A glitch is a run of windows below
    `least_db`. Answers (glitches as (start in seconds, windows) pairs,
    every window's SNR)."""
    length = int(rate * seconds)
    hop = max(length // 2, 1)
    count = (len(samples) - length) // hop + 1 if len(samples) >= length else 0
    snrs = [tone_snr(samples[i * hop:i * hop + length], rate, frequency) for i in range(count)]
    glitches = []
    for index, snr in enumerate(snrs):
        if snr >= least_db:
            continue
        if glitches and glitches[-1][2] == index - 1:
            start, windows, _ = glitches[-1]
            glitches[-1] = (start, windows + 1, index)
        else:
            glitches.append((index * hop / float(rate), 1, index))
    return [(start, windows) for start, windows, _ in glitches], snrs


def tone_heard(samples, rate, frequency, least_db=20.0, seconds=0.1, apart=1.5):
    """Whether the tone comes through cleanly, judged window by window (see
    `tone_glitches`). A player or a sound server starved by a busy machine
    leaves a gap now and then, so a few glitches pass when each stands
    alone: none longer than one window (the three overlapping windows a
    gap of half a window touches), and no two within `apart` seconds. A
    fault of the path that comes back every second or more often (a frame
    dropped or repeated, a gap) fails. Play a tone whose period is not a
    whole number of samples (997 Hz at 48 kHz): with 1 kHz, 48 samples a
    period, a lost or repeated 20 ms frame leaves the phase as it was.
    Answers (heard, a description of the windows for a failure message)."""
    import numpy
    glitches, snrs = tone_glitches(samples, rate, frequency, least_db, seconds)
    too_long = [start for start, windows in glitches if windows > 3]
    too_close = [later for (earlier, _), (later, _) in zip(glitches, glitches[1:]) if later - earlier < apart]
    heard = bool(snrs) and not too_long and not too_close
    lowest = ", ".join("%.1f" % snr for snr in sorted(snrs)[:5])
    where = ", ".join("%.2f s (%d)" % glitch for glitch in glitches) or "none"
    return heard, ("%d windows of %.2f s a half window apart, glitches below %.0f dB at %s; more than one window "
                   "long at %d, within %.1f s of the one before at %d (median %.1f dB; lowest %s)") % (
        len(snrs), seconds, least_db, where, len(too_long), apart, len(too_close),
        float(numpy.median(snrs)) if snrs else 0.0, lowest)


def decode_ogg_opus(packets, directory):
    """What opusdec makes of the Opus packets (put into an Ogg Opus file in
    `directory`): 48 kHz 16-bit stereo as an array of (left, right) rows."""
    import os
    import subprocess
    import wave

    import numpy
    path = os.path.join(directory, "sound.opus")
    with open(path, "wb") as out:
        out.write(ogg_opus_file(packets))
    decoded = os.path.join(directory, "sound.wav")
    subprocess.run(["opusdec", "--quiet", "--rate", "48000", path, decoded], check=True, timeout=60)
    with wave.open(decoded) as wav:
        if (wav.getframerate(), wav.getnchannels(), wav.getsampwidth()) != (48000, 2, 2):
            raise AssertionError("opusdec wrote %r" % ((wav.getframerate(), wav.getnchannels(),
                                                       wav.getsampwidth()),))
        return numpy.frombuffer(wav.readframes(wav.getnframes()), dtype="<i2").reshape(-1, 2)

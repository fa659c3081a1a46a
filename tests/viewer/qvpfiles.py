"""The file channel's records for the test viewer, written from the
protocol's description alone.

A channel whose name begins with "FILE" carries one record per module
message: a code byte, a zig-zag varint id (echoed by the answer), then the
body of that kind, fields in a fixed order. int32 fields are four bytes,
little-endian; a string is a varint byte count and UTF-8 (a count of 0 is
no string); a blob is a varint byte count and the bytes.
"""

import struct

from qvpviewer import ProtocolError, decode_string, decode_varint, encode_string, encode_varint

HELLO = 1
HELLO_REPLY = 2
STATUS = 3
OPEN_FILE = 10
OPEN_FILE_REPLY = 11
READ_FILE = 12
READ_FILE_REPLY = 13
WRITE_FILE = 14
WRITE_FILE_REPLY = 15
CLOSE_FILE = 18
GET_ICON = 19
OPEN_DIR = 30
OPEN_DIR_REPLY = 31
READ_DIR = 32
READ_DIR_REPLY = 33
CLOSE_DIR = 34
CREATE_DIR = 36
DELETE = 40
MOVE = 42
PATH_STATS = 43
PATH_STATS_REPLY = 44
LIST_SHARES = 50
SHARE_LIST = 51
START_RECEIVE = 60
START_SEND = 61
SESSION_FINISH = 62
CANCEL_SESSION = 64
SESSION_STATS = 65
CREATE_ITEM = 66
FILE_DATA = 67
LEVEL_UP = 68

# Entry flags of a directory listing.
ENTRY_REGULAR = 1
ENTRY_HIDDEN = 2
ENTRY_LINK_TARGET = 4
ENTRY_CREATED = 32
ENTRY_MODIFIED = 64


def int32(value):
    return struct.pack("<i", value)


def read_int32(data, offset):
    if offset + 4 > len(data):
        raise ProtocolError("int32 ends early")
    return struct.unpack_from("<i", data, offset)[0], offset + 4


def read_blob(data, offset):
    count, offset = decode_varint(data, offset)
    if count < 0 or offset + count > len(data):
        raise ProtocolError("blob ends early")
    return bytes(data[offset:offset + count]), offset + count


def record(code, ident, body=b""):
    return bytes([code]) + encode_varint(ident) + body


def hello(ident):
    return record(HELLO, ident, int32(0))


def open_file(ident, path, access=1, mode=0):
    return record(OPEN_FILE, ident, bytes([mode, access]) + encode_string(path))


def read_file(ident, handle, offset, count):
    return record(READ_FILE, ident, int32(handle) + encode_varint(offset) + encode_varint(count))


def close_file(ident, handle):
    return record(CLOSE_FILE, ident, int32(handle))


def path_record(code, ident, path):
    return record(code, ident, encode_string(path))


def read_dir(ident, handle, count):
    return record(READ_DIR, ident, int32(handle) + encode_varint(count))


def list_shares(ident):
    return record(LIST_SHARES, ident)


def start_send(ident, paths):
    return record(START_SEND, ident, encode_varint(len(paths)) + b"".join(encode_string(p) for p in paths))


# An attribute record with no field set.
NO_ATTRIBUTES = encode_varint(1) + b"\x00"


def create_item(ident, kind, name, size=0, target=""):
    body = bytes([kind]) + encode_string(name)
    if kind == 0:
        body += encode_varint(size)
    elif kind == 1:
        body += encode_string(target)
    return record(CREATE_ITEM, ident, body + NO_ATTRIBUTES)


def file_data(ident, data):
    return record(FILE_DATA, ident, encode_varint(len(data)) + data)


def parse(message):
    """(code, id, fields) of one answer; fields is a dict by kind."""
    if not message:
        raise ProtocolError("empty record")
    code = message[0]
    ident, offset = decode_varint(message, 1)
    fields = {}
    if code == HELLO_REPLY:
        fields["version"], offset = read_int32(message, offset)
        count, offset = decode_varint(message, offset)
        codes = []
        for _ in range(count):
            value, offset = decode_varint(message, offset)
            codes.append(value)
        fields["codes"] = codes
        if offset < len(message):
            fields["separator"], offset = decode_varint(message, offset)
    elif code == CREATE_ITEM:
        fields["kind"] = message[offset]
        fields["name"], offset = decode_string(message, offset + 1)
        if fields["kind"] == 0:
            fields["size"], offset = decode_varint(message, offset)
        elif fields["kind"] == 1:
            fields["target"], offset = decode_string(message, offset)
        fields["attributes"], offset = read_blob(message, offset)
    elif code == FILE_DATA:
        fields["data"], offset = read_blob(message, offset)
    elif code == STATUS:
        fields["status"], offset = decode_varint(message, offset)
        mask, offset = decode_varint(message, offset)
        fields["message"] = fields["path"] = None
        if mask & 1:
            fields["message"], offset = decode_string(message, offset)
        if mask & 2:
            fields["path"], offset = decode_string(message, offset)
    elif code == OPEN_FILE_REPLY:
        fields["status"], offset = read_int32(message, offset)
        fields["handle"], offset = read_int32(message, offset)
        fields["size"], offset = decode_varint(message, offset)
    elif code == READ_FILE_REPLY:
        fields["status"], offset = read_int32(message, offset)
        fields["data"], offset = read_blob(message, offset)
    elif code == OPEN_DIR_REPLY:
        fields["status"], offset = read_int32(message, offset)
        fields["handle"], offset = read_int32(message, offset)
    elif code == READ_DIR_REPLY:
        fields["status"], offset = read_int32(message, offset)
        count, offset = read_int32(message, offset)
        entries = []
        for _ in range(count):
            blob, offset = read_blob(message, offset)
            entries.append(parse_entry(blob))
        fields["entries"] = entries
    elif code == PATH_STATS_REPLY:
        names = ("total_bytes", "files", "forks", "folders", "links", "finished")
        for name in names:
            fields[name], offset = decode_varint(message, offset)
    elif code == SHARE_LIST:
        count, offset = decode_varint(message, offset)
        shares = []
        for _ in range(count):
            size, offset = decode_varint(message, offset)
            if size < 0 or offset + size > len(message):
                raise ProtocolError("share entry ends early")
            entry = message[offset:offset + size]
            offset += size
            name, inner = decode_string(entry, 0)
            normalized, inner = decode_string(entry, inner)
            flags, inner = read_int32(entry, inner)
            path, inner = decode_string(entry, inner)
            shares.append({"name": name, "normalized": normalized, "flags": flags, "path": path})
        fields["shares"] = shares
    return code, ident, fields


def parse_entry(blob):
    flags, offset = decode_varint(blob, 0)
    entry = {"flags": flags, "kind": blob[offset]}
    entry["name"], offset = decode_string(blob, offset + 1)
    if flags & ENTRY_REGULAR:
        entry["size"], offset = decode_varint(blob, offset)
    if flags & ENTRY_LINK_TARGET:
        entry["target_kind"] = blob[offset]
        offset += 1
    if flags & ENTRY_CREATED:
        entry["created"], offset = read_int32(blob, offset)
    if flags & ENTRY_MODIFIED:
        entry["modified"], offset = read_int32(blob, offset)
    if offset != len(blob):
        raise ProtocolError("entry has %d bytes left" % (len(blob) - offset))
    return entry

"""The viewer's side of a file contract, written from the protocol's
description: the index of a tree the viewer offers (a binary property list
under "com.tepora.file-contract") and the blocks it answers requests with.

A block request (type 7) carries the file id (field 1), the contract id (2),
the block id (3), the size (4) and the offset (5); the block (type 6) echoes
the three ids, its state (4: 0 data, 1 no such contract, 3 read failed), the
offset (5) and the bytes (6)."""

import os
import plistlib

from qvpchannels import WIRE_BYTES, WIRE_INTEGER, message_type, tag_decode, tag_encode
import qvpclipboard as cb

BLOCK_DATA, BLOCK_NO_CONTRACT, BLOCK_READ_FAILED = 0, 1, 3


def index_of_tree(top):
    """The index of the folder `top` as the sending side builds it: the
    folder itself, then its contents depth first (the most recently found
    folder next), paths relative to the folder's parent with a leading "/".
    Answers (index dictionary, list of local paths by file id)."""
    root = os.path.dirname(os.path.abspath(top))
    entries, local = [], []

    def relative(path):
        return path[len(root):] if root != "/" else path

    def add(path):
        name = relative(path)
        if os.path.islink(path):
            entries.append({"path": name, "is_sym": True, "dest": os.readlink(path)})
        elif os.path.isdir(path):
            entries.append({"path": name, "is_dir": True})
        else:
            entries.append({"path": name, "size": os.path.getsize(path),
                            "kNFilePosixPermissions": os.stat(path).st_mode & 0o777})
        local.append(path)

    add(top)
    folders = [top]
    while folders:
        folder = folders.pop()
        for name in sorted(os.listdir(folder)):
            path = os.path.join(folder, name)
            add(path)
            if os.path.isdir(path) and not os.path.islink(path):
                folders.append(path)
    return {"paths": entries, "native_root": root}, local


def offer(transaction, index, contract):
    """Promises carrying the index of a contract."""
    return cb.promises(transaction, [(cb.FILE_CONTRACT, plistlib.dumps(index, fmt=plistlib.FMT_BINARY))], contract)


def decode_request(message):
    """The fields of a block request, or None for another message."""
    fields = tag_decode(message)
    if message_type(fields) != cb.BLOCK_REQUEST:
        return None
    values = {field: value for field, wire, value in fields if wire == WIRE_INTEGER}
    return {"file": values.get(1, 0), "contract": values.get(2, 0), "block": values.get(3, 0),
            "size": values.get(4, 0), "offset": values.get(5, 0)}


def block(request, state, data=None):
    fields = [(0, WIRE_INTEGER, cb.BLOCK), (1, WIRE_INTEGER, request["file"]), (2, WIRE_INTEGER, request["contract"]),
              (3, WIRE_INTEGER, request["block"]), (4, WIRE_INTEGER, state), (5, WIRE_INTEGER, request["offset"])]
    if data is not None:
        fields.append((6, WIRE_BYTES, data))
    return tag_encode(fields)


def answer(request, local):
    """The block a request gets from the viewer's files: the bytes at the
    offset (empty at the end), or a read failure."""
    file_id, offset, size = request["file"], request["offset"], request["size"]
    if not 0 <= file_id < len(local) or offset < 0 or size <= 0:
        return block(request, BLOCK_READ_FAILED)
    try:
        with open(local[file_id], "rb") as f:
            f.seek(offset)
            return block(request, BLOCK_DATA, f.read(min(size, 1 << 20)))
    except OSError:
        return block(request, BLOCK_READ_FAILED)

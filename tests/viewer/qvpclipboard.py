"""The clipboard channel as the test viewer speaks it, written from the
protocol's description alone.

Every message is a tagged object whose field 0 is its type code:
0 ClientCaps, 1 ServerCaps, 2 Promises, 3 DataRequest, 4 Data, 5 Status,
6 FileContractBlock, 7 FileContractBlockRequest, 8 FileContractClose,
9 ProposalNew, 10 ProposalAccept, 11 ProposalCancel.

A clipboard is a nested object in field 2 holding, per type, the type
identifier (field 0, text) and its data (field 1, bytes; empty while only
promised), paired by occurrence. Capabilities are pairs of the message's own
fields 1 (key, text) and 2 (value)."""

from qvpchannels import WIRE_BYTES, WIRE_INTEGER, WIRE_NESTED, WIRE_STRING, message_type, tag_decode, tag_encode

CLIENT_CAPS, SERVER_CAPS, PROMISES, DATA_REQUEST, DATA, STATUS = range(6)
BLOCK, BLOCK_REQUEST, CLOSE, PROPOSAL_NEW, PROPOSAL_ACCEPT, PROPOSAL_CANCEL = range(6, 12)

TEXT = "public.utf8-plain-text"
FILE_CONTRACT = "com.tepora.file-contract"


def record(items):
    """The nested clipboard of (type, data) pairs."""
    fields = []
    for kind, data in items:
        fields.append((0, WIRE_STRING, kind))
        fields.append((1, WIRE_BYTES, data))
    return fields


def read_record(fields):
    """(type, data) pairs of a nested clipboard."""
    kinds = [value for field, wire, value in fields if field == 0 and wire == WIRE_STRING]
    datas = [value for field, wire, value in fields if field == 1 and wire == WIRE_BYTES]
    if len(datas) < len(kinds):
        raise ValueError("a type without data")
    return list(zip(kinds, datas))


def client_caps(caps):
    fields = [(0, WIRE_INTEGER, CLIENT_CAPS)]
    for key, value in caps.items():
        fields += [(1, WIRE_STRING, key), (2, WIRE_INTEGER, int(value))]
    return tag_encode(fields)


def promises(transaction, items, contract=None):
    fields = [(0, WIRE_INTEGER, PROMISES), (1, WIRE_INTEGER, transaction), (2, WIRE_NESTED, record(items))]
    if contract is not None:
        fields.append((3, WIRE_INTEGER, contract))
    return tag_encode(fields)


def data_request(transaction, kinds):
    return tag_encode([(0, WIRE_INTEGER, DATA_REQUEST), (1, WIRE_INTEGER, transaction),
                       (2, WIRE_NESTED, record([(kind, b"") for kind in kinds]))])


def data(transaction, items):
    return tag_encode([(0, WIRE_INTEGER, DATA), (1, WIRE_INTEGER, transaction), (2, WIRE_NESTED, record(items))])


def block_request(file_id, contract, block, size, offset):
    return tag_encode([(0, WIRE_INTEGER, BLOCK_REQUEST), (1, WIRE_INTEGER, file_id), (2, WIRE_INTEGER, contract),
                       (3, WIRE_INTEGER, block), (4, WIRE_INTEGER, size), (5, WIRE_INTEGER, offset)])


def close(contract):
    return tag_encode([(0, WIRE_INTEGER, CLOSE), (1, WIRE_INTEGER, contract)])


def bare(kind):
    return tag_encode([(0, WIRE_INTEGER, kind)])


def decode(message):
    """(type, dictionary of what the viewer reads from it)."""
    fields = tag_decode(message)
    kind = message_type(fields)

    def first(number, default=None):
        for field, _, value in fields:
            if field == number:
                return value
        return default

    if kind in (CLIENT_CAPS, SERVER_CAPS):
        keys = [value for field, _, value in fields if field == 1]
        values = [value for field, _, value in fields if field == 2]
        if len(keys) != len(values):
            raise ValueError("capabilities do not pair")
        return kind, {"caps": dict(zip(keys, values))}
    if kind in (PROMISES, DATA_REQUEST, DATA):
        out = {"transaction": first(1), "items": read_record(first(2, []))}
        if kind == PROMISES:
            out["contract"] = first(3, -1)
        return kind, out
    if kind == STATUS:
        return kind, {"transaction": first(1), "status": first(2)}
    if kind == BLOCK:
        return kind, {"file": first(1), "contract": first(2), "block": first(3), "state": first(4),
                      "offset": first(5), "data": first(6)}
    if kind == CLOSE:
        return kind, {"contract": first(1)}
    return kind, {}

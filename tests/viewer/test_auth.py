"""Authentication, stream encryption, the information commands and the
sessions, against qvp_test_host over loopback, with the viewer's own
Diffie-Hellman and AES (python3-cryptography)."""

import os
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import qvpviewer  # noqa: E402
from qvphost import TestHost  # noqa: E402
from test_hello import HostTestCase  # noqa: E402

CODE = "AB1234"


class ViewerCryptoTest(unittest.TestCase):
    """The viewer's own coding of the secrets."""

    def test_a_short_secret_is_hashed_with_its_zero_fill_at_the_end(self):
        shared = b"\0" + bytes(range(1, 128))
        self.assertEqual(qvpviewer.stream_key(shared), __import__("hashlib").md5(bytes(range(1, 128)) + b"\0").digest())

    def test_records_read_back(self):
        key = bytes(range(16))
        writer = qvpviewer.RecordWriter(key)
        reader = qvpviewer.RecordReader(key)
        for size in (1, 14, 15, 30, 70000):
            data = os.urandom(size)
            sealed = writer.seal(data)
            got = b"".join(reader.feed(sealed[i:i + 7]) for i in range(0, len(sealed), 7))
            self.assertEqual(got, data)

    def test_credential_block_layout(self):
        block = qvpviewer.credential_block("user", None)
        self.assertEqual(block[:6], b"\x08user\x00")
        self.assertEqual(len(block), 128)


class AuthTest(HostTestCase):
    host_arguments = ("--code", CODE, "--stop-delay", "0.3")

    def start(self, version=qvpviewer.VIEWER_VERSION):
        viewer = self.connect()
        viewer.hello(version)
        return viewer

    def test_the_right_code_is_accepted_with_a_token(self):
        viewer = self.start()
        self.assertEqual(viewer.intents(), [5, 2, 3, 9])
        viewer.request_method(5)
        viewer.dh_response2("", CODE)
        result, token = viewer.auth_result()
        self.assertEqual(result, 0)
        self.assertEqual(len(token), 64)
        event = self.host.next_event("authRequested")
        self.assertEqual(event, {"event": "authRequested", "method": 5, "intent": 101, "user": False,
                                 "password": True, "token": False})

    def test_a_wrong_code_is_refused_and_the_attempt_is_the_only_one(self):
        viewer = self.start()
        self.assertEqual(viewer.authenticate("AB1235"), (-1, None))
        for name, body in (("Intents", b"\x02\x65"), ("AuthMethodRequest", b"\x05")):
            with self.subTest(name=name):
                viewer.send_command(qvpviewer.CODES[name], body)
                self.assertEqual(viewer.read_error(), (-10102, "Authentication already failed"))

    def test_rc_commands_before_encryption_are_refused(self):
        viewer = self.start()
        self.assertEqual(viewer.authenticate(CODE)[0], 0)
        for name in ("Ping", "ClientInfo", "SessionListRequest", "StartMultichannel"):
            with self.subTest(name=name):
                viewer.send_command(qvpviewer.CODES[name])
                self.assertEqual(viewer.read_error(), (-10102, "Encryption required"))

    def test_encryption_with_the_exchanges_key_then_information(self):
        viewer = self.start()
        self.assertEqual(viewer.authenticate(CODE)[0], 0)
        self.assertEqual(viewer.start_encryption(), 0)
        info = viewer.client_info()
        self.assertEqual(info["os"], "macOS")
        self.assertRegex(info["version"], r"^\d+\.\d+\.\d+$")
        self.assertEqual(info["commands"], [50, 52, 42, 44, 53, 62, 63, 64])
        self.assertEqual(info["flags"], [])
        self.assertEqual(viewer.session_list(), [])
        self.assertEqual(viewer.select_session("501"), 0)
        # The Disconnect travels encrypted too.
        viewer.disconnect()
        self.assertStopped(-10108)

    def test_client_information_lists_are_bounded(self):
        # Both lists are kept for the session: a list of more entries than
        # a viewer names is refused as a body the host cannot take, which
        # stops the server; one at the bound is answered.
        most = 4096
        cases = [("first list at the bound", most, 1, None), ("second list at the bound", 0, most, None),
                 ("first list beyond", most + 1, 1, -4), ("second list beyond", 0, most + 1, -4),
                 ("16 million entries", 16000000, 1, -4)]
        for name, first, second, stopped in cases:
            with self.subTest(name=name):
                viewer = self.start()
                self.assertEqual(viewer.authenticate(CODE)[0], 0)
                self.assertEqual(viewer.start_encryption(), 0)
                body = qvpviewer.encode_string("qvpviewer") + qvpviewer.encode_string("1.0")
                body += qvpviewer.encode_varint(first) + b"\x05" * first + qvpviewer.encode_string(None)
                body += qvpviewer.encode_varint(second) + b"\x3e" * second
                viewer.send_command(qvpviewer.CODES["ClientInfo"], body)
                if stopped is None:
                    self.assertEqual(qvpviewer.parse_server_info(viewer.expect(qvpviewer.CODES["ServerInfo"]))["os"],
                                     "macOS")
                    viewer.disconnect()
                    self.assertStopped(-10108)
                else:
                    self.assertStopped(stopped)
                viewer.close()
                self.viewers.remove(viewer)

    def test_a_second_mode_keeps_the_stream_clear(self):
        viewer = self.start()
        viewer.authenticate(CODE)
        self.assertEqual(viewer.start_encryption(mode=2), -1)
        viewer.ping()
        self.assertEqual(viewer.read_error(), (-10102, "Encryption required"))

    def test_an_empty_start_encryption_stops_with_minus_6(self):
        viewer = self.start()
        viewer.authenticate(CODE)
        viewer.send_command(qvpviewer.CODES["StartEncryption"])
        self.assertStopped(-6)

    def test_a_session_token_reconnects_after_an_unclean_end(self):
        first = self.start()
        self.assertEqual(first.authenticate(CODE)[0], 0)
        token = first.token
        first.close()
        self.assertIsNotNone(self.host.next_event("stopped"))
        second = self.connect()
        second.hello()
        self.assertEqual(second.intents(), [5, 2, 3, 9])
        second.request_method(9)
        # The token travels as the password's bytes.
        block = second.dh.encrypt(qvpviewer.token_block(token))
        second.send_command(qvpviewer.CODES["DHResponse2"], qvpviewer.encode_byte_list(block + second.dh.public_bytes))
        self.assertEqual(second.auth_result()[0], 0)


class HostileAuthTest(HostTestCase):
    host_arguments = ("--code", CODE, "--stop-delay", "0.3")

    def test_malformed_second_version_blocks_stop_the_server(self):
        for size in (127, 129, 65536):
            with self.subTest(size=size):
                viewer = self.connect()
                viewer.hello()
                viewer.intents()
                viewer.request_method(5)
                viewer.send_command(qvpviewer.CODES["DHResponse2"], qvpviewer.encode_byte_list(b"\x33" * size))
                self.assertStopped(-4)

    def test_public_keys_out_of_range_are_refused(self):
        p = qvpviewer.DH_PRIME
        for name, y in (("0", 0), ("1", 1), ("p-1", p - 1), ("p", p), ("2^1024-1", (1 << 1024) - 1)):
            with self.subTest(key=name):
                viewer = self.connect()
                viewer.hello()
                viewer.intents()
                viewer.request_method(5)
                viewer.dh_response2("", CODE, public_key=y.to_bytes(128, "big"))
                self.assertEqual(viewer.auth_result(), (-1, None))
                event = self.host.next_event("authRequested")
                self.assertFalse(event["password"])
                viewer.disconnect()
                self.assertIsNotNone(self.host.next_event("stopped"))


class HashedCodeTest(HostTestCase):
    # The host gets only the hash, made here with hashlib.
    host_arguments = ("--code-hash", qvpviewer.access_code_hash(CODE), "--stop-delay", "0.3")

    def test_the_code_matches_a_hash_made_apart(self):
        viewer = self.connect()
        viewer.hello()
        self.assertEqual(viewer.authenticate(CODE)[0], 0)


class FirstVersionTest(HostTestCase):
    # Method 4 exists only when offered; the host refuses its credentials.
    host_arguments = ("--methods", "4,5", "--code", CODE, "--stop-delay", "0.3")

    def test_the_first_version_carries_user_and_password(self):
        viewer = self.connect()
        viewer.hello()
        self.assertEqual(viewer.intents(), [4, 5])
        viewer.request_method(4)
        viewer.dh_response1("alice", "secret")
        self.assertEqual(viewer.auth_result(), (-1, None))
        event = self.host.next_event("authRequested")
        self.assertEqual((event["method"], event["user"], event["password"]), (4, True, True))


class GatewayKeyTest(HostTestCase):
    KEY = bytes(range(16, 32))
    host_arguments = ("--code", CODE, "--crypt-key", KEY.hex(), "--observe", "--sessions", "C1,S2",
                      "--stop-delay", "0.3")

    def test_in_place_encryption_with_the_gateway_key(self):
        viewer = self.connect()
        viewer.hello()
        self.assertEqual(viewer.authenticate(CODE)[0], 0)
        self.assertEqual(viewer.start_encryption(in_place=True, key=self.KEY), 0)
        self.assertEqual(viewer.client_info()["flags"], [0])
        sessions = viewer.session_list()
        self.assertEqual([s["sessionID"] for s in sessions], ["C1", "S2"])
        self.assertEqual(viewer.select_session("S2"), 0)
        self.assertEqual(viewer.select_session("nope"), -1)


class AskTest(HostTestCase):
    host_arguments = ("--ask", "allow", "--stop-delay", "0.3")

    def test_an_older_client_asks_without_an_exchange(self):
        viewer = self.connect()
        viewer.hello("QVP001.003.000")
        self.assertEqual(viewer.intents(102), [9, 8])
        viewer.send_command(qvpviewer.CODES["AuthMethodRequest"], b"\x08")
        self.assertEqual(viewer.auth_result()[0], 0)


if __name__ == "__main__":
    unittest.main()

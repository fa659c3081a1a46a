"""A crash-report endpoint that takes the request and never answers: the
upload gives up on its own time limit, and the crashed process still ends
with status 1 within 11 s of the crash."""

import socket
import time
import unittest

import crashpeer


class SilentEndpointTest(unittest.TestCase):
    def test_process_ends_in_time(self):
        with socket.socket() as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen()
            url = "http://127.0.0.1:%d%s" % (listener.getsockname()[1], crashpeer.PATH)
            started = time.monotonic()
            result = crashpeer.run("segv-main", url)
            elapsed = time.monotonic() - started
            stderr = result.stderr.decode("utf-8", "replace")
            self.assertEqual(result.returncode, 1, stderr)
            self.assertLess(elapsed, 11, stderr)
            self.assertIn("[CrashHandler] sending report to %s." % url, stderr)
            self.assertIn("[CrashHandler] server response: (null).", stderr)
            # The upload reached the endpoint before it gave up.
            listener.settimeout(1)
            connection, _ = listener.accept()
            with connection:
                connection.settimeout(5)
                data = b""
                while b"--0xKhTmLbOuNdArY--\r\n" not in data:
                    piece = connection.recv(65536)
                    if not piece:
                        break
                    data += piece
                self.assertTrue(data.startswith(b"POST /misc/epic-fail HTTP/1.1\r\n"), data[:200])
                self.assertIn(b"--0xKhTmLbOuNdArY--\r\n", data)


if __name__ == "__main__":
    unittest.main()

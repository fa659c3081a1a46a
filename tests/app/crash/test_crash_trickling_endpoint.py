"""A crash-report endpoint that answers so slowly that no single wait of the
upload runs out: the crashed process stops waiting for the upload 10 s after
the crash, ends it, and exits with status 1."""

import socket
import threading
import time
import unittest

import crashpeer


class TricklingEndpointTest(unittest.TestCase):
    def test_upload_is_ended_with_the_process(self):
        closed = threading.Event()
        with socket.socket() as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen()
            url = "http://127.0.0.1:%d%s" % (listener.getsockname()[1], crashpeer.PATH)

            def trickle():
                connection, _ = listener.accept()
                with connection:
                    connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n")
                    try:
                        for _ in range(60):
                            time.sleep(0.5)
                            connection.sendall(b"x")
                    except OSError:
                        closed.set()

            server = threading.Thread(target=trickle, daemon=True)
            server.start()
            started = time.monotonic()
            result = crashpeer.run("segv-main", url)
            elapsed = time.monotonic() - started
            stderr = result.stderr.decode("utf-8", "replace")
            self.assertEqual(result.returncode, 1, stderr)
            self.assertGreater(elapsed, 9.5, stderr)
            self.assertLess(elapsed, 11, stderr)
            # The upload was ended with the crashed process: nobody reads
            # the answer any more.
            self.assertTrue(closed.wait(3), "the upload process still reads the answer")
            self.assertNotIn("server response", stderr)


if __name__ == "__main__":
    unittest.main()

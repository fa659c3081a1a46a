#!/usr/bin/python3
"""Accepts one TLS connection, sends the text given, then ends the TLS
session cleanly (close_notify) and the connection."""

import socket
import ssl
import sys


def main():
    port, cert, key, text = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(2)
    while True:
        conn, _ = listener.accept()
        try:
            tls = context.wrap_socket(conn, server_side=True)
        except (OSError, ssl.SSLError):
            conn.close()
            continue  # the readiness probe
        tls.sendall(text.encode())
        try:
            tls.unwrap()
        except (OSError, ssl.SSLError):
            pass
        conn.close()
        return 0


if __name__ == "__main__":
    sys.exit(main())

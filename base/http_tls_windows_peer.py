#!/usr/bin/env python3
"""The loopback TLS peer of the Windows TLS test (http_tls_windows_test.cpp), and its runner.

Usage: http_tls_windows_peer.py COMMAND...  (CTest gives it the wine runner and the test program)

Makes a certificate authority of its own and three server certificates with openssl, listens on
three ports of 127.0.0.1, runs COMMAND with the ports and the authority's file in its environment
and ends with COMMAND's exit status. Under wine the program is a Windows one: it reads the file by
its Windows path (wine's Z: drive is the file system's root) and names the peer `localhost`.
  good       a certificate for localhost from the authority
  other      a certificate for other.example from the authority
  untrusted  a certificate for localhost from an authority the client is not given
Each connection reads HTTP/1.1 requests and answers them by their path:
  /order     200, a body of Content-Length, ending in "end"
  /chunked   200, chunked, each chunk written on its own with a pause between them
  /large     200, 1 MiB, written in 1000-byte pieces (hundreds of TLS records)
  /get       200, the number of the connection and of the request on it
A request with "Connection: close" ends its connection; others keep it.
"""

import os
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_certificates(folder):
    def path(name):
        return os.path.join(folder, name)

    for ca in ("ca", "stranger-ca"):
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", f"/CN=Morvik test {ca}",
                "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
                "-keyout", path(f"{ca}.key"), "-out", path(f"{ca}.pem"))
    for name, host, ca in (("good", "localhost", "ca"), ("other", "other.example", "ca"),
                           ("untrusted", "localhost", "stranger-ca")):
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", f"/CN={host}", "-keyout", path(f"{name}.key"),
                "-out", path(f"{name}.csr"))
        with open(path(f"{name}.ext"), "w") as ext:
            ext.write(f"subjectAltName=DNS:{host}\nbasicConstraints=CA:FALSE\n"
                      "extendedKeyUsage=serverAuth\nkeyUsage=critical,digitalSignature,keyEncipherment\n")
        openssl("x509", "-req", "-in", path(f"{name}.csr"), "-CA", path(f"{ca}.pem"), "-CAkey", path(f"{ca}.key"),
                "-CAcreateserial", "-days", "2", "-extfile", path(f"{name}.ext"), "-out", path(f"{name}.pem"))
    return path("ca.pem")


connections = 0
connections_lock = threading.Lock()


def read_request(conn, pending):
    while b"\r\n\r\n" not in pending:
        data = conn.recv(65536)
        if not data:
            return None, b""
        pending += data
    head, _, rest = pending.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    length = int(headers.get("content-length", "0"))
    while len(rest) < length:
        data = conn.recv(65536)
        if not data:
            return None, b""
        rest += data
    target = lines[0].split(" ")[1]
    return (target, headers, rest[:length]), rest[length:]


def serve(conn):
    global connections
    with connections_lock:
        connections += 1
        number = connections
    pending = b""
    served = 0
    try:
        while True:
            request, pending = read_request(conn, pending)
            if request is None:
                return
            target, headers, body = request
            served += 1
            closing = headers.get("connection", "").lower() == "close"
            end = b"Connection: close\r\n" if closing else b""
            if target.startswith("/chunked"):
                conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n" + end + b"\r\n")
                for piece in (b"first,", b"second,", b"x" * 5000, b",last"):
                    conn.sendall(b"%x\r\n%s\r\n" % (len(piece), piece))
                    time.sleep(0.05)
                conn.sendall(b"0\r\n\r\n")
            elif target.startswith("/large"):
                size = 1 << 20
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n%s\r\n" % (size, end))
                block = bytes((i * 7) % 251 for i in range(size))
                for at in range(0, size, 1000):
                    conn.sendall(block[at:at + 1000])
            else:
                if target.startswith("/order"):
                    text = b"placed " + body + b" " + b"." * 3000 + b"end"
                else:
                    text = b"connection %d request %d" % (number, served)
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n%s\r\n%s" % (len(text), end, text))
            if closing:
                return
    except (OSError, ssl.SSLError):
        return
    finally:
        conn.close()


def listen(certificate, key):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(certificate, key)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)

    def accept_all():
        while True:
            raw, _ = listener.accept()
            raw.settimeout(30)
            try:
                conn = context.wrap_socket(raw, server_side=True)
            except (OSError, ssl.SSLError):
                raw.close()  # a refused certificate ends the handshake
                continue
            threading.Thread(target=serve, args=(conn,), daemon=True).start()

    threading.Thread(target=accept_all, daemon=True).start()
    return listener.getsockname()[1]


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    with tempfile.TemporaryDirectory(prefix="morvik-tls-peer-") as folder:
        ca = make_certificates(folder)
        ports = [listen(os.path.join(folder, f"{name}.pem"), os.path.join(folder, f"{name}.key"))
                 for name in ("good", "other", "untrusted")]
        env = dict(os.environ)
        env["MORVIK_TLS_PEER_PORTS"] = " ".join(str(p) for p in ports)
        env["MORVIK_TLS_PEER_CA"] = "Z:" + ca.replace("/", "\\")
        sys.exit(subprocess.run(sys.argv[1:], env=env).returncode)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""An RFC 3161 time-stamping service on 127.0.0.1 for the signing check: each
POSTed time-stamp query is answered by `openssl ts -reply` with the given key
and certificate. Writes its port (chosen by the system) to --port-file once it
listens; logs one line per request to standard output. Runs until killed."""
import argparse
import http.server
import os
import subprocess
import sys
import tempfile

CONFIG = """
[tsa]
default_tsa = tsa_config
[tsa_config]
serial = {serial}
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256, sha384, sha512, sha1
accuracy = secs:1
ess_cert_id_chain = no
ess_cert_id_alg = sha256
"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--key", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--chain", required=True)
    parser.add_argument("--port-file", required=True)
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="tsa-")
    config = os.path.join(work, "tsa.cnf")
    with open(config, "w") as out:
        out.write(CONFIG.format(serial=os.path.join(work, "serial")))
    with open(os.path.join(work, "serial"), "w") as out:
        out.write("01\n")

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            query = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            reply = subprocess.run(
                ["openssl", "ts", "-reply", "-config", config, "-queryfile", "/dev/stdin", "-inkey", args.key,
                 "-signer", args.cert, "-chain", args.chain, "-out", "/dev/stdout"],
                input=query, capture_output=True)
            print(f"POST {self.path} {len(query)} bytes -> openssl ts status {reply.returncode}", flush=True)
            if reply.returncode != 0:
                sys.stdout.write(reply.stderr.decode(errors="replace"))
                self.send_error(500)
                return
            self.send_response(200)
            self.send_header("Content-Type", "application/timestamp-reply")
            self.send_header("Content-Length", str(len(reply.stdout)))
            self.end_headers()
            self.wfile.write(reply.stdout)

        def log_message(self, *_):
            pass

    server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
    with open(args.port_file + ".new", "w") as out:
        out.write(str(server.server_port))
    os.replace(args.port_file + ".new", args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()

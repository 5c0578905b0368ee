"""The update test's site: https on 127.0.0.1 serving a manifest and a package.

Usage: update_site.py CERT KEY DIR. Serves DIR/latest.json at
/transfers/desktop/latest.json (404 without it, and, when DIR/offer-once
exists, once DIR/package.tar.gz has been sent whole, so the updated program
finds nothing newer), the package at /package.tar.gz, and at every other path
a page that restarts the program as soon as an update waits. Appends
"manifest" or "package" to DIR/requests.log for each of those requests.
Prints the port once it listens; ends with its parent.
"""
import http.server
import os
import ssl
import sys
import threading
import time

cert, key, folder = sys.argv[1], sys.argv[2], sys.argv[3]
package_sent = threading.Event()
log_lock = threading.Lock()

PAGE = b"""<!doctype html><html><head><meta charset="utf-8"><title>Quillfen update test</title></head>
<body><h1>update test</h1><script>
setInterval(async function () {
  try {
    const waiting = await window.__QF_BRIDGE.invoke("qf_update_state");
    if (waiting && !window.__restarting) { window.__restarting = true; await window.__QF_BRIDGE.restart(); }
  } catch (e) {}
}, 500);
</script></body></html>"""


class Handler(http.server.BaseHTTPRequestHandler):
    def send(self, status, body, kind):
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(body)

    def log(self, what):
        with log_lock, open(os.path.join(folder, "requests.log"), "a") as f:
            f.write(what + "\n")

    def do_GET(self):
        if self.path == "/transfers/desktop/latest.json":
            self.log("manifest")
            manifest = os.path.join(folder, "latest.json")
            once = os.path.exists(os.path.join(folder, "offer-once"))
            if (once and package_sent.is_set()) or not os.path.exists(manifest):
                return self.send(404, b"", "text/plain")
            with open(manifest, "rb") as f:
                return self.send(200, f.read(), "application/json")
        if self.path == "/package.tar.gz":
            self.log("package")
            with open(os.path.join(folder, "package.tar.gz"), "rb") as f:
                self.send(200, f.read(), "application/gzip")
            package_sent.set()
            return
        self.send(200, PAGE, "text/html; charset=utf-8")

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
print(server.server_address[1], flush=True)
parent = os.getppid()
while os.getppid() == parent:
    time.sleep(0.2)

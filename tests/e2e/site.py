"""The test site: https on 127.0.0.1, two ports (the site and another origin).

Usage: site.py CERT KEY. Prints "SITE_PORT OTHER_PORT" once both listen, then
serves until killed.
"""
import http.server
import json
import os
import ssl
import sys
import threading
import time
import urllib.parse

cert, key = sys.argv[1], sys.argv[2]

SITE_PAGE = """<!doctype html><html><head><meta charset="utf-8"><title>Quillfen test site</title></head>
<body><h1>Quillfen test site</h1><p id="path"></p>
<iframe id="frame" src="https://127.0.0.1:%(other)d/frame" width="300" height="80"></iframe>
<script>
document.getElementById("path").textContent = location.pathname + location.search;
window.__frameDone = false;
window.addEventListener("message", function (e) { if (e.data === "frame-done") window.__frameDone = true; });
</script></body></html>"""

# Every way a cross-origin frame might try to reach the bridge.
FRAME_PAGE = """<!doctype html><html><head><meta charset="utf-8"></head><body>frame<script>
var call = JSON.stringify(["qf_take_opened", "{}"]);
try { window.webkit.messageHandlers.qf.postMessage(call); } catch (e) {}
try { window.__QF_BRIDGE.invoke("qf_take_opened", {}); } catch (e) {}
try { document.dispatchEvent(new CustomEvent("qf-bridge-call", { detail: JSON.stringify([1, "qf_take_opened", "{}"]) })); } catch (e) {}
try { parent.document.dispatchEvent(new CustomEvent("qf-bridge-call", { detail: JSON.stringify([2, "qf_take_opened", "{}"]) })); } catch (e) {}
try { parent.__QF_BRIDGE.invoke("qf_take_opened", {}); } catch (e) {}
try { top.webkit.messageHandlers.qf.postMessage(call); } catch (e) {}
parent.postMessage(call, "*");
setTimeout(function () { parent.postMessage("frame-done", "*"); }, 300);
</script></body></html>"""


# Third-party content that sends the top frame to about:blank when clicked
# anywhere; it tells its parent once it is there.
TOP_LINK_PAGE = """<!doctype html><html><head><meta charset="utf-8"></head><body style="margin:0">
<a id="top" target="_top" href="about:blank" style="position:fixed;inset:0;display:block;background:#ddd">leave</a>
<script>parent.postMessage("top-link-ready", "*");</script></body></html>"""

# Third-party content that asks for twenty pages with one click anywhere in
# it; it tells its parent once it is there and once it has asked.
POPUPS_PAGE = """<!doctype html><html><head><meta charset="utf-8"></head><body style="margin:0">
<button id="popups" style="position:fixed;inset:0;width:100%;height:100%">popups</button>
<script>document.getElementById("popups").onclick = function () {
  for (var n = 0; n < 20; n++) window.open(location.origin + "/popup?frame=" + n);
  parent.postMessage("popups-asked", "*");
};
parent.postMessage("popups-ready", "*");</script></body></html>"""

# Third-party content that sends the top frame away, from a timer of its
# own, each time its parent posts it a number (or the address to go to); it
# tells its parent once it is there and each time it is pressed.
LEAVE_PAGE = """<!doctype html><html><head><meta charset="utf-8"></head><body style="margin:0">
<button id="leave" style="position:fixed;inset:0;width:100%;height:100%">nothing here</button>
<script>addEventListener("message", function (e) {
  var to = typeof e.data === "number" ? location.origin + "/away?i=" + e.data : e.data;
  if (typeof to === "string") setTimeout(function () { top.location = to; }, 0);
});
addEventListener("mousedown", function () { parent.postMessage("leave-pressed", "*"); });
parent.postMessage("leave-ready", "*");</script></body></html>"""

# Third-party content whose click opens a page and sends the top frame away.
OPEN_AND_LEAVE_PAGE = """<!doctype html><html><head><meta charset="utf-8"></head><body style="margin:0">
<button id="both" style="position:fixed;inset:0;width:100%;height:100%">both</button>
<script>document.getElementById("both").onclick = function () {
  window.open(location.origin + "/popup?both");
  top.location = location.origin + "/left?both";
};
parent.postMessage("both-ready", "*");</script></body></html>"""

OTHER_PAGE = """<!doctype html><html><head><meta charset="utf-8"><title>Another site</title></head>
<body><p id="other">another origin</p></body></html>"""

# Files the site serves for downloads: a plain file, an attachment answer,
# and an attachment whose name no file system takes (255 bytes at most).
FILES = {
    "/files/report.txt": (b"report body\n", None),
    "/attach": (b"attached notes\n", 'attachment; filename="notes.txt"'),
    "/long": (b"never written\n", 'attachment; filename="%s.bin"' % ("n" * 300)),
}


# The site's redirects of its own top frame to addresses it must never reach.
REDIRECTS = {
    "/to-file": "file:///etc/passwd",
    "/to-ftp": "ftp://127.0.0.1/pub/x",
    "/to-data": "data:text/html,<p>data%20page</p>",
}

# What reached the other origin ("METHOD path"), for the site's /seen.
seen = []
seen_lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    def send_body(self, data, content_type, disposition=None, length=None):
        self.send_response(200)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data) if length is None else length))
        if disposition:
            self.send_header("Content-Disposition", disposition)
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length") or 0))
        self.do_GET()

    def do_GET(self):
        path = self.path.split("?")[0]
        if self.server.role == "other":
            with seen_lock:
                seen.append("%s %s" % (self.command, path))
            if path == "/slow":  # answers late, as a slow foreign host does
                time.sleep(5)
            page = {"/frame": FRAME_PAGE, "/top-link": TOP_LINK_PAGE, "/popups": POPUPS_PAGE, "/leave": LEAVE_PAGE,
                    "/open-and-leave": OPEN_AND_LEAVE_PAGE}.get(path, OTHER_PAGE)
            self.send_body(page.encode(), "text/html; charset=utf-8")
        elif path == "/seen":
            with seen_lock:
                self.send_body(json.dumps(seen).encode(), "application/json")
        elif path == "/redir":  # sends the top frame wherever it is told
            query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
            self.send_response(302)
            self.send_header("Location", query.get("to", [""])[0])
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif path in REDIRECTS:
            self.send_response(302)
            self.send_header("Location", REDIRECTS[path])
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif path in FILES:
            data, disposition = FILES[path]
            self.send_body(data, "application/octet-stream", disposition)
        elif path == "/away":  # the site itself sends the top frame elsewhere
            self.send_response(302)
            self.send_header("Location", "https://127.0.0.1:%d/redirected" % other.server_address[1])
            self.send_header("Content-Length", "0")
            self.end_headers()
        else:
            page = SITE_PAGE % {"other": other.server_address[1]}
            self.send_body(page.encode(), "text/html; charset=utf-8")

    def log_message(self, *args):
        pass


def serve(role):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.role = role
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    return server


site = serve("site")
other = serve("other")
for s in (site, other):
    threading.Thread(target=s.serve_forever, daemon=True).start()
print(site.server_address[1], other.server_address[1], flush=True)
# Ends with the test that started it.
parent = os.getppid()
while os.getppid() == parent:
    time.sleep(0.2)

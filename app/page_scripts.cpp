/*
 * Builds the JavaScript for the page and its bridge: a line that publishes window.__QF_DESKTOP,
 * the theme and splash script, the page-world API, the isolated-world relay, and one-line scripts
 * that hand events to the page. Templates carry %WORD%, %FONT% and %CHANNEL% markers, which
 * replace_all fills in, and text from C++ goes in through js_string so that it lands as a single
 * JavaScript string literal. A call goes from the API to the relay as a qf-bridge-call event on a
 * shared comment node, then from the relay to the qf message handler. Its answer comes back as a
 * qf-bridge-reply event on the same node.
 */
#include "app/page_scripts.h"

#include <fmt/format.h>

namespace app {
namespace splash_data {
// The splash font as base64 text; splash_font_base64 returns a view of it.
extern const char* const font_woff2_base64;
}

namespace {

// Runs in the page's world at document start of the top frame. Every failure
// is swallowed: a broken splash must never break the page.
constexpr const char* theme_splash_template = R"JS((function () {
try {
  var word = %WORD%;
  var mode = "";
  try { mode = window.localStorage.getItem("quill-theme-mode") || ""; } catch (e) {}
  if (!mode) mode = word;
  var dark = mode === "dark" || (mode !== "light" && !!window.matchMedia &&
             window.matchMedia("(prefers-color-scheme: dark)").matches);
  var bg = dark ? "#141416" : "#f6f6f7";
  var onRoot = function (fn) {
    if (document.documentElement) { fn(document.documentElement); return; }
    var watch = new MutationObserver(function () {
      if (document.documentElement) { watch.disconnect(); fn(document.documentElement); }
    });
    watch.observe(document, { childList: true });
  };
  var ground = document.createElement("style");
  ground.id = "qf-ground";
  ground.textContent = "html,body{background:" + bg + " !important}";
  onRoot(function (root) { root.style.colorScheme = dark ? "dark" : "light"; root.appendChild(ground); });
  var dropGround = function () { var g = document.getElementById("qf-ground"); if (g) g.remove(); };
  var first = false;
  try {
    first = !window.sessionStorage.getItem("qf-opened");
    window.sessionStorage.setItem("qf-opened", "1");
  } catch (e) {}
  if (!first) {
    window.__qfDeskReady = dropGround;
    window.addEventListener("load", function () { setTimeout(dropGround, 400); });
    return;
  }
  var css = document.createElement("style");
  css.id = "qf-splash-css";
  css.textContent =
    "@font-face{font-family:QFOpen;src:url(data:font/woff2;base64,%FONT%) format('woff2');font-weight:200 800;font-display:block}" +
    "#qf-splash{position:fixed;inset:0;z-index:2147483600;display:flex;flex-direction:column;align-items:center;" +
    "justify-content:center;gap:18px;background:" + bg + ";transition:opacity .25s ease}" +
    "#qf-splash.off{opacity:0;pointer-events:none}" +
    "#qf-splash .qf-badge{display:flex;align-items:center;gap:12px;height:44px;padding:0 20px;border-radius:22px;" +
    "box-sizing:border-box;background:#1e1e24;border:1px solid rgba(255,255,255,.14);" +
    "box-shadow:0 8px 24px rgba(0,0,0," + (dark ? ".35" : ".18") + ");" +
    "font:800 16px QFOpen,system-ui,sans-serif;letter-spacing:.04em;color:#f2f2f4}" +
    "#qf-splash .qf-name b{color:#ff3d63;font-weight:800}" +
    "#qf-splash .qf-divider{width:1px;height:20px;background:rgba(255,255,255,.22)}" +
    "#qf-splash .qf-slot{position:relative;display:inline-block;height:22px;overflow:hidden;transition:width .45s ease}" +
    "#qf-splash .qf-word{position:absolute;left:0;top:0;display:flex;align-items:center;gap:6px;line-height:22px;" +
    "white-space:nowrap;opacity:0;transform:translateY(22px);transition:transform .45s ease,opacity .3s ease}" +
    "#qf-splash .qf-word.in{opacity:1;transform:translateY(0)}" +
    "#qf-splash .qf-word.out{opacity:0;transform:translateY(-22px)}" +
    "#qf-splash .qf-bar{position:relative;width:132px;height:3px;border-radius:2px;overflow:hidden;" +
    "background:rgba(127,127,140,.22)}" +
    "#qf-splash .qf-bar i{position:absolute;left:0;top:0;width:40%;height:100%;border-radius:2px;background:#2f54eb;" +
    "animation:qf-splash-run 1.1s ease-in-out infinite}" +
    "@keyframes qf-splash-run{from{transform:translateX(-100%)}to{transform:translateX(260%)}}";
  var splash = document.createElement("div");
  splash.id = "qf-splash";
  splash.setAttribute("role", "img");
  splash.setAttribute("aria-label", "Quillfen is opening");
  var play = '<svg width="12" height="12" viewBox="0 0 12 12"><path d="M2 1l9 5-9 5z" fill="currentColor"/></svg>';
  var words = ["SEND", "TRANSCRIBE", "REVIEW", play + "PLAY"];
  splash.innerHTML = '<div class="qf-badge"><span class="qf-name">QUILL<b>FEN</b></span>' +
    '<span class="qf-divider"></span><span class="qf-slot"></span></div><div class="qf-bar"><i></i></div>';
  var slot = splash.querySelector(".qf-slot");
  var shown = words.map(function (html) {
    var w = document.createElement("span");
    w.className = "qf-word";
    w.innerHTML = html;
    slot.appendChild(w);
    return w;
  });
  var at = 0;
  var fit = function () { slot.style.width = shown[at].offsetWidth + "px"; };
  var roll = setInterval(function () {
    if (at + 1 >= shown.length) { clearInterval(roll); return; }
    shown[at].className = "qf-word out";
    at += 1;
    shown[at].className = "qf-word in";
    fit();
  }, 1100);
  var gone = false;
  var finish = function () {
    dropGround();
    if (gone) return;
    gone = true;
    clearInterval(roll);
    clearTimeout(timer);
    splash.classList.add("off");
    setTimeout(function () { splash.remove(); css.remove(); }, 300);
  };
  var timer = setTimeout(finish, 12000);
  window.__qfDeskReady = finish;
  onRoot(function (root) {
    root.appendChild(css);
    root.appendChild(splash);
    shown[0].className = "qf-word in";
    fit();
    try { document.fonts.ready.then(fit); } catch (e) {}
  });
} catch (e) {}
})();)JS";

// The node the page's API and the relay talk through, met at document start:
// the first of the two scripts puts it into the document, the second takes
// it out again, and both keep it. Out of the document, no document.open() or
// document.write() takes its listeners (they take those of the document and
// the window), and no script of the page finds it.
constexpr const char* meet_channel = R"JS((function () {
  for (var n = document.firstChild; n; n = n.nextSibling)
    if (n.nodeType === 8 && n.data === "qf-bridge-channel") { document.removeChild(n); return n; }
  var made = document.createComment("qf-bridge-channel");
  document.appendChild(made);
  return made;
})())JS";

// The page's API. Calls go to the relay as CustomEvents with JSON text; the
// relay answers with [id, kind, data]: "j" JSON text, "b" base64 bytes, "e"
// error text. Every function the channel, its calls and its replies go
// through is taken when the script starts, before any script of the page
// runs: a page script that replaces one later (dispatchEvent, CustomEvent,
// the detail getter, JSON.parse ...) never meets the channel, a reply or a
// pending call. Replies and events then reach the page in the order they
// came, each in a task of its own through a private message channel: never
// inside a script the program runs in the page, which WebKit takes for a
// user gesture.
constexpr const char* api_template = R"JS((function () {
"use strict";
var channel = %CHANNEL%;  // met in any case, so that the node leaves the document
if (window.__QF_BRIDGE) return;
var bind = Function.prototype.bind, call = Function.prototype.call;
function own(f) { return bind.call(call, f); }  // own(f)(self, ...args) is self.f(...args)
function getter(type, name) { return own(Object.getOwnPropertyDescriptor(type.prototype, name).get); }
var dispatch = own(EventTarget.prototype.dispatchEvent), post = own(MessagePort.prototype.postMessage);
var detailOf = getter(CustomEvent, "detail"), dataOf = getter(MessageEvent, "data");
var codeAt = own(String.prototype.charCodeAt), fromBase64 = bind.call(atob, window);
var NewEvent = CustomEvent, Bytes = Uint8Array, Text = String, Later = Promise;
var parse = JSON.parse, stringify = JSON.stringify, isArray = Array.isArray, blank = Object.create;
var queue = new MessageChannel(), inbox = queue.port1, outbox = queue.port2;
var next = 1;
var waiting = blank(null);
var listeners = new Map();
channel.addEventListener("qf-bridge-reply", function (e) {
  var text;
  try { text = detailOf(e); } catch (x) { return; }
  if (typeof text === "string") post(outbox, ["r", text]);
});
inbox.onmessage = function (m) {
  var d = dataOf(m);
  if (d[0] === "r") settle(d[1]);
  else if (d[0] === "e") handOut(d[1], d[2]);
};
function settle(text) {
  var r;
  try { r = parse(text); } catch (x) { return; }
  if (!isArray(r) || typeof r[0] !== "number") return;
  var w = waiting[r[0]];
  if (!w) return;
  delete waiting[r[0]];
  if (r[1] === "j") {
    var value;
    try { value = parse(r[2]); } catch (x) { w.reject(Text(x)); return; }
    w.resolve(value);
  } else if (r[1] === "b") {
    var s = fromBase64(r[2]);
    var bytes = new Bytes(s.length);
    for (var i = 0; i < s.length; i++) bytes[i] = codeAt(s, i);
    w.resolve(bytes);
  } else {
    w.reject(Text(r[2]));
  }
}
function invoke(cmd, args) {
  return new Later(function (resolve, reject) {
    var id = next++;
    var w = blank(null);
    w.resolve = resolve;
    w.reject = reject;
    var text = stringify(args === undefined || args === null ? {} : args);
    // JSON has no text for a function, a Symbol or what a toJSON answers
    // undefined for: it is no JSON object either, as the program says.
    if (typeof text !== "string") text = "null";
    var init = blank(null);
    init.detail = "[" + id + "," + stringify(Text(cmd)) + "," + stringify(text) + "]";
    waiting[id] = w;
    dispatch(channel, new NewEvent("qf-bridge-call", init));
  });
}
function listen(event, handler) {
  var set = listeners.get(event);
  if (!set) { set = new Set(); listeners.set(event, set); }
  set.add(handler);
  return Promise.resolve(function () { unlisten(event, handler); });
}
function unlisten(event, handler) {
  var set = listeners.get(event);
  if (set) set.delete(handler);
}
function deliver(event, payloadText) { post(outbox, ["e", Text(event), Text(payloadText)]); }
function handOut(event, payloadText) {
  var set = listeners.get(event);
  if (!set) return;
  var payload = null;
  try { payload = JSON.parse(payloadText); } catch (x) {}
  Array.from(set).forEach(function (h) { try { h({ event: event, payload: payload }); } catch (x) { setTimeout(function () { throw x; }); } });
}
Object.defineProperty(window, "__QF_BRIDGE", { value: Object.freeze({
  invoke: invoke,
  listen: listen,
  unlisten: unlisten,
  emit: function (event, payload) { return invoke("event:emit", { event: event, payload: payload === undefined ? null : payload }); },
  openDialog: function (options) { return invoke("dialog:open", options || {}); },
  exit: function (code) { return invoke("process:exit", { code: code === undefined ? 0 : code }); },
  restart: function () { return invoke("process:restart", {}); },
  __deliver: deliver
}) });
})();)JS";

// Runs in the bridge's isolated world of the top frame only: the one place
// that can reach the message handler.
constexpr const char* relay_template = R"JS((function () {
var handler = window.webkit.messageHandlers.qf;
var channel = %CHANNEL%;
channel.addEventListener("qf-bridge-call", function (e) {
  var call;
  try { call = JSON.parse(e.detail); } catch (x) { return; }
  if (!Array.isArray(call) || call.length !== 3 || typeof call[1] !== "string" || typeof call[2] !== "string") return;
  var id = call[0];
  var answer = function (kind, data) {
    channel.dispatchEvent(new CustomEvent("qf-bridge-reply", { detail: JSON.stringify([id, kind, data]) }));
  };
  handler.postMessage(JSON.stringify([call[1], call[2]])).then(function (v) {
    if (typeof v === "string" && v.length > 0) answer(v[0], v.slice(1));
    else answer("e", "the bridge gave no answer");
  }, function (err) {
    answer("e", String(err && err.message !== undefined ? err.message : err));
  });
});
})();)JS";

// Each occurrence of from is replaced, and the search resumes after the inserted text, so a to
// that contains from is not scanned again. For example, replacing "%W%" with "x%W%" in "a%W%"
// gives "ax%W%" and stops there.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

}  // namespace

std::string js_string(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '<': out += "\\u003c"; break;  // never closes a script element
            default:
                if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{:04x}", c);
                else out += static_cast<char>(c);
        }
    }
    // U+2028 and U+2029 end a line in older JavaScript.
    out = replace_all(std::move(out), "\xE2\x80\xA8", "\\u2028");
    // Done after the loop because these characters take three bytes each, and the byte-by-byte
    // switch passes them through unchanged.
    out = replace_all(std::move(out), "\xE2\x80\xA9", "\\u2029");
    return out + "\"";
}

// Doubled braces are literal in fmt, so the result reads window.__QF_DESKTOP = { version: "…",
// origin: "…", titlebar: "overlay" }; with both values escaped by js_string.
std::string page_global_line(std::string_view version, std::string_view origin) {
    return fmt::format("window.__QF_DESKTOP = {{ version: {}, origin: {}, titlebar: {} }};", js_string(version),
                       js_string(origin), js_string("overlay"));
}

// The theme word fills %WORD% as a string literal and is used only when localStorage has no
// "quill-theme-mode". The mode is dark when it is "dark", or when it is not "light" and the system
// prefers dark, and a ground style in that colour goes in at once. On the first open of a session
// (no "qf-opened" in sessionStorage), a splash rolls its words every 1100 ms and ends when the
// page calls window.__qfDeskReady or after 12000 ms. On later opens only the ground is dropped, on
// that call or 400 ms after load.
std::string theme_splash_script(std::string_view theme_word, std::string_view font_base64) {
    std::string script = replace_all(theme_splash_template, "%WORD%", js_string(theme_word));
    // The base64 goes in unescaped inside a quoted CSS string; the base64 alphabet has no quote or
    // backslash, so it cannot end that string.
    return replace_all(std::move(script), "%FONT%", font_base64);
}

std::string init_script(std::string_view version, std::string_view origin, std::string_view theme_word,
                        std::string_view font_base64) {
    // Both parts go out as one script, with the global line before the splash.
    return page_global_line(version, origin) + "\n" + theme_splash_script(theme_word, font_base64);
}

// invoke numbers each call and sends a qf-bridge-call event whose detail is [id, command, argument
// JSON text]; invoke("dialog:open", {}) as the first call sends [1,"dialog:open","{}"]. The
// matching reply settles the promise: "j" parses the data as JSON, "b" decodes base64 into a
// Uint8Array, and any other kind rejects with the text. A reply with an unknown id or a bad shape
// is ignored. The first script to define __QF_BRIDGE keeps it, because the property is neither
// writable nor configurable.
std::string bridge_api_script() { return replace_all(api_template, "%CHANNEL%", meet_channel); }

// The relay drops a call whose detail is not a three-element array with a string command and
// argument. Otherwise it posts [command, argument] to the qf message handler and splits a
// non-empty string answer into its first character as the kind and the rest as the data, so
// "jnull" replies [id, "j", "null"]. An empty or non-string answer and a rejection both reply with
// kind "e".
std::string bridge_relay_script() { return replace_all(relay_template, "%CHANNEL%", meet_channel); }

// Name and payload both become string literals, so the payload JSON reaches __deliver as text and
// is parsed only in handOut, which passes null when the text does not parse. Before the API has
// run, __QF_BRIDGE is missing and the line does nothing. __deliver queues the event on the message
// port, so listeners run later, each in a task of its own.
std::string event_script(std::string_view name, std::string_view payload_json) {
    return fmt::format("window.__QF_BRIDGE && window.__QF_BRIDGE.__deliver({}, {});", js_string(name),
                       js_string(payload_json));
}

// A view of static text that stays valid for the whole run.
std::string_view splash_font_base64() { return splash_data::font_woff2_base64; }

}  // namespace app

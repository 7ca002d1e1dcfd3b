// What the stand-in serves besides the service: the built page on the same
// origin (history paths fall back to its index.html) and a captcha script.
import { readFile, stat } from "node:fs/promises";
import path from "node:path";

import { CAPTCHA_TOKEN_PREFIX } from "./records.mjs";
import { send } from "./http.mjs";

const MIME = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".mjs": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".json": "application/json",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".woff": "font/woff",
  ".woff2": "font/woff2",
  ".wasm": "application/wasm",
};

export const CAPTCHA_SCRIPT_PATH = "/__captcha/captcha.js";

// The captcha vendor's script as the page uses it: render, execute, destroy,
// subscribe. Each executed widget answers with a fresh token, unique across
// page loads too (the service takes each token once).
export const CAPTCHA_SCRIPT = `(function () {
  var next = 0, widgets = {}, load = Date.now().toString(36) + Math.random().toString(36).slice(2, 8) + "-";
  window.__fakeCaptchaLoads = (window.__fakeCaptchaLoads || 0) + 1;
  window.smartCaptcha = {
    render: function (container, params) {
      var id = ++next;
      widgets[id] = { params: params, listeners: {} };
      if (!params.invisible) setTimeout(function () { if (widgets[id]) params.callback && params.callback("${CAPTCHA_TOKEN_PREFIX}" + load + id); }, 10);
      return id;
    },
    execute: function (id) {
      var w = widgets[id];
      setTimeout(function () { if (widgets[id]) w.params.callback && w.params.callback("${CAPTCHA_TOKEN_PREFIX}" + load + id); }, 10);
    },
    destroy: function (id) { delete widgets[id]; },
    subscribe: function (id, event, cb) {
      var w = widgets[id]; if (!w) return function () {};
      (w.listeners[event] = w.listeners[event] || []).push(cb);
      return function () {};
    }
  };
})();
`;

export async function servePage(page, res, url) {
  if (!page) return send(res, 404, "no page");
  let rel;
  try {
    rel = decodeURIComponent(url.pathname);
  } catch {
    return send(res, 400, "bad path");
  }
  if (rel.includes("\0")) return send(res, 400, "bad path");
  let file = path.join(page, path.normalize(rel).replace(/^([/\\])+/, ""));
  if (!file.startsWith(page)) return send(res, 403, "outside the page");
  let info = await stat(file).catch(() => null);
  if (!info || info.isDirectory()) {
    // History routes of the page fall back to its start page.
    if (path.extname(rel) && !(info && info.isDirectory())) return send(res, 404, "not found");
    file = path.join(page, "index.html");
    info = await stat(file).catch(() => null);
    if (!info) return send(res, 404, "not found");
  }
  const data = await readFile(file);
  res.writeHead(200, { "Content-Type": MIME[path.extname(file)] ?? "application/octet-stream", "Cache-Control": "no-store" });
  res.end(data);
}

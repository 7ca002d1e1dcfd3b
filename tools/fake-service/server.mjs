#!/usr/bin/env node
// A stand-in for the online service that the page is driven against in
// end-to-end tests: REST under "/api", the realtime WebSocket under "/ws",
// a journal of requests and controls under "/__control" for tests to shape
// answers, push events and inject failures. It can also serve the built
// page on the same origin. Listens on 127.0.0.1 only and prints
// {"port": N} once it listens.
//
//   node server.mjs [--port N] [--page DIR]
import { readFile, stat } from "node:fs/promises";
import http from "node:http";
import path from "node:path";
import { WebSocketServer } from "ws";

import { API_PREFIX, CAPTCHA_TOKEN_PREFIX, ServiceState, findRoute, serviceError } from "./routes/auth.mjs";
import { controlNotify } from "./routes/social.mjs";

const JOURNAL_LIMIT = 2000;
const JOURNAL_HEADERS = ["authorization", "x-device-id", "x-captcha-token", "x-captcha-mode", "content-type", "origin"];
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

// The captcha vendor's script as the page uses it: render, execute, destroy,
// subscribe. Each executed widget answers with a fresh token.
const CAPTCHA_SCRIPT = `(function () {
  var next = 0, widgets = {};
  window.__fakeCaptchaLoads = (window.__fakeCaptchaLoads || 0) + 1;
  window.smartCaptcha = {
    render: function (container, params) {
      var id = ++next;
      widgets[id] = { params: params, listeners: {} };
      if (!params.invisible) setTimeout(function () { if (widgets[id]) params.callback && params.callback("${CAPTCHA_TOKEN_PREFIX}" + id); }, 10);
      return id;
    },
    execute: function (id) {
      var w = widgets[id];
      setTimeout(function () { if (widgets[id]) w.params.callback && w.params.callback("${CAPTCHA_TOKEN_PREFIX}" + id); }, 10);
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

function parseArgs(argv) {
  const out = { port: 0, page: "" };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === "--port") out.port = Number(argv[++i]);
    else if (argv[i] === "--page") out.page = path.resolve(argv[++i]);
  }
  return out;
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on("data", (c) => {
      size += c.length;
      if (size > 8 * 1024 * 1024) {
        reject(new Error("body too large"));
        req.destroy();
        return;
      }
      chunks.push(c);
    });
    req.on("end", () => resolve(Buffer.concat(chunks).toString("utf8")));
    req.on("error", reject);
  });
}

function cors(req, res) {
  res.setHeader("Access-Control-Allow-Origin", req.headers.origin || "*");
  res.setHeader("Vary", "Origin");
  res.setHeader("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
  res.setHeader("Access-Control-Allow-Headers", req.headers["access-control-request-headers"] || "Content-Type, Authorization");
  res.setHeader("Access-Control-Max-Age", "600");
}

function send(res, status, body, headers = {}) {
  if (body === undefined || status === 204) {
    res.writeHead(status, headers);
    res.end();
    return;
  }
  const text = typeof body === "string" ? body : JSON.stringify(body);
  res.writeHead(status, { "Content-Type": typeof body === "string" ? "text/plain; charset=utf-8" : "application/json", ...headers });
  res.end(text);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function startFakeService({ port = 0, page = "" } = {}) {
  const state = new ServiceState();
  let journal = [];
  let seq = 0;
  let faults = [];
  const sockets = new Set(); // {ws, userId, channels:Set}
  const publish = (channel, type, data, userId) => {
    let delivered = 0;
    for (const s of sockets) {
      if (userId && s.userId !== String(userId)) continue;
      if (!s.channels.has(String(channel))) continue;
      s.ws.send(JSON.stringify({ op: "event", channel_id: String(channel), type, data: data ?? null }));
      delivered += 1;
    }
    return delivered;
  };
  state.publish = publish;

  const record = (entry) => {
    journal.push({ seq: ++seq, at: Date.now(), ...entry });
    if (journal.length > JOURNAL_LIMIT) journal = journal.slice(-JOURNAL_LIMIT);
  };

  const takeFault = (method, p) => {
    const fault = faults.find((f) => (!f.method || f.method === method) && f.path === p && f.remaining > 0);
    if (fault) fault.remaining -= 1;
    return fault ?? null;
  };

  const control = {
    "POST /reset"() {
      state.reset();
      journal = [];
      faults = [];
      for (const s of sockets) s.ws.terminate();
      return { status: 204 };
    },
    "GET /journal"() {
      return { status: 200, body: journal };
    },
    // The codes the service mailed (verification and reset), oldest first.
    "GET /mail"() {
      return { status: 200, body: state.mail };
    },
    "DELETE /journal"() {
      journal = [];
      return { status: 204 };
    },
    "POST /users"(body) {
      return { status: 201, body: state.addUser(body ?? {}) };
    },
    "PATCH /users"(body) {
      const user = body?.id !== undefined ? state.users.get(String(body.id)) : state.findUser(body?.login);
      if (!user) return serviceError(404, "not_found", "user not found");
      Object.assign(user, body, { id: user.id });
      return { status: 200, body: user };
    },
    "POST /sessions"(body) {
      return { status: 201, body: state.session(String(body?.userId), { accessTtlMs: body?.accessTtlMs }) };
    },
    "POST /expire-access-tokens"(body) {
      state.expireAccessTokens(body?.userId);
      return { status: 204 };
    },
    "POST /settings"(body) {
      if (body?.accessTokenTtlMs !== undefined) state.accessTokenTtlMs = Number(body.accessTokenTtlMs);
      if (body?.rotateRefreshTokens !== undefined) state.rotateRefreshTokens = !!body.rotateRefreshTokens;
      return { status: 204 };
    },
    // {method?, path, status?, body?, contentType?, delayMs?, drop?, count?}:
    // the next count requests of that route get this answer instead.
    "POST /faults"(body) {
      faults.push({ ...body, remaining: Number(body?.count ?? 1) });
      return { status: 204 };
    },
    "POST /captcha"(body) {
      state.captchaDemands.push({ method: body?.method ?? "POST", path: body?.path, remaining: Number(body?.count ?? 1), mode: body?.mode });
      return { status: 204 };
    },
    "GET /realtime"() {
      return {
        status: 200,
        body: [...sockets].map((s) => ({ userId: s.userId, channels: [...s.channels] })),
      };
    },
    // {channel_id, type, data, userId?}: sent to every socket subscribed to
    // the channel (of that user, when given).
    "POST /realtime/push"(body) {
      return { status: 200, body: { delivered: publish(body?.channel_id, body?.type, body?.data, body?.userId) } };
    },
    // {userId, type, payload?}: a notification raised by the service.
    "POST /notifications"(body) {
      return controlNotify(state, body);
    },
    "POST /realtime/drop"(body) {
      let dropped = 0;
      for (const s of sockets) {
        if (body?.userId && s.userId !== String(body.userId)) continue;
        s.ws.terminate();
        dropped += 1;
      }
      return { status: 200, body: { dropped } };
    },
  };

  async function servePage(req, res, url) {
    if (!page) return send(res, 404, "no page");
    let rel = decodeURIComponent(url.pathname);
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

  const server = http.createServer(async (req, res) => {
    try {
      const url = new URL(req.url, "http://127.0.0.1");
      cors(req, res);
      if (req.method === "OPTIONS") return send(res, 204);
      const text = await readBody(req);
      let body = null;
      if (text) {
        try {
          body = JSON.parse(text);
        } catch {
          body = text;
        }
      }

      if (url.pathname.startsWith("/__control/")) {
        const handler = control[`${req.method} ${url.pathname.slice("/__control".length)}`];
        if (!handler) return send(res, 404, { error: { code: "not_found", message: "not found" } });
        const answer = handler(body);
        return send(res, answer.status, answer.body);
      }
      if (url.pathname === "/__captcha/captcha.js") {
        record({ method: req.method, path: url.pathname, headers: {}, status: 200 });
        return send(res, 200, CAPTCHA_SCRIPT, { "Content-Type": "text/javascript; charset=utf-8" });
      }
      if (!url.pathname.startsWith(`${API_PREFIX}/`)) return servePage(req, res, url);

      const routePath = url.pathname.slice(API_PREFIX.length);
      const headers = {};
      for (const name of JOURNAL_HEADERS) if (req.headers[name] !== undefined) headers[name] = req.headers[name];
      const entry = { method: req.method, path: routePath, headers, body };

      const fault = takeFault(req.method, routePath);
      if (fault?.delayMs) await sleep(Math.min(Number(fault.delayMs), 30000));
      if (fault?.drop) {
        record({ ...entry, status: 0, dropped: true });
        req.socket.destroy();
        return;
      }
      if (fault && fault.status) {
        record({ ...entry, status: fault.status, fault: true });
        const contentType = fault.contentType ?? (typeof fault.body === "string" ? "text/plain; charset=utf-8" : "application/json");
        res.writeHead(fault.status, { "Content-Type": contentType });
        res.end(fault.body === undefined ? "" : typeof fault.body === "string" ? fault.body : JSON.stringify(fault.body));
        return;
      }

      const captcha = state.captchaAnswer(req.method, routePath, req.headers);
      const route = findRoute(req.method, routePath);
      const answer =
        captcha ??
        (route
          ? route.handler(state, { headers: req.headers, body, query: url.searchParams, params: route.params })
          : serviceError(404, "not_found", "not found"));
      record({ ...entry, status: answer.status });
      return send(res, answer.status, answer.body);
    } catch (err) {
      if (!res.headersSent) send(res, 500, { error: { code: "internal", message: String(err?.message ?? err) } });
    }
  });

  const wss = new WebSocketServer({ noServer: true });
  server.on("upgrade", (req, socket, head) => {
    const url = new URL(req.url, "http://127.0.0.1");
    if (url.pathname !== "/ws" && url.pathname !== `${API_PREFIX}/ws`) {
      socket.destroy();
      return;
    }
    const fault = takeFault("WS", "/ws");
    const { user } = state.userOfAccessToken(`Bearer ${url.searchParams.get("access_token") ?? ""}`);
    record({ method: "WS", path: "/ws", headers: {}, status: user && !fault ? 101 : 401 });
    if (!user || fault) {
      socket.write("HTTP/1.1 401 Unauthorized\r\nConnection: close\r\n\r\n");
      socket.destroy();
      return;
    }
    wss.handleUpgrade(req, socket, head, (ws) => {
      const entry = { ws, userId: user.id, channels: new Set() };
      sockets.add(entry);
      ws.on("message", (data) => {
        let frame;
        try {
          frame = JSON.parse(String(data));
        } catch {
          return;
        }
        record({ method: "WS", path: "/ws", headers: {}, body: frame, status: 0 });
        const channel = String(frame?.channel_id ?? "");
        if (frame?.op === "subscribe" && channel) entry.channels.add(channel);
        if (frame?.op === "unsubscribe") entry.channels.delete(channel);
      });
      ws.on("close", () => sockets.delete(entry));
    });
  });

  return new Promise((resolve) => {
    server.listen(port, "127.0.0.1", () => {
      resolve({
        port: server.address().port,
        state,
        close: () =>
          new Promise((done) => {
            for (const s of sockets) s.ws.terminate();
            wss.close();
            server.closeAllConnections?.();
            server.close(() => done());
          }),
      });
    });
  });
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const args = parseArgs(process.argv.slice(2));
  const service = await startFakeService(args);
  process.stdout.write(JSON.stringify({ port: service.port }) + "\n");
  const stop = () => service.close().then(() => process.exit(0));
  process.on("SIGTERM", stop);
  process.on("SIGINT", stop);
}

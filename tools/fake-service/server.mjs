#!/usr/bin/env node
// A stand-in for the online service that the page is driven against in
// end-to-end tests: REST under "/api", the realtime WebSocket under "/ws",
// a journal of requests and controls under "/__control" for tests to shape
// answers, push events and inject failures. It can also serve the built
// page on the same origin. Listens on 127.0.0.1 only and prints
// {"port": N} once it listens.
//
//   node server.mjs [--port N] [--page DIR]
import http from "node:http";
import path from "node:path";

import { Controls } from "./controls.mjs";
import { cors, readBody, send, serveApi } from "./http.mjs";
import { API_PREFIX, ServiceState } from "./records.mjs";
import { PAYMENT_PAGE_PREFIX, servePaymentPage } from "./routes/billing.mjs";
import { CAPTCHA_SCRIPT, CAPTCHA_SCRIPT_PATH, servePage } from "./static.mjs";
import { Realtime } from "./websocket.mjs";

function parseArgs(argv) {
  const out = { port: 0, page: "" };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === "--port") out.port = Number(argv[++i]);
    else if (argv[i] === "--page") out.page = path.resolve(argv[++i]);
  }
  return out;
}

export function startFakeService({ port = 0, page = "" } = {}) {
  const state = new ServiceState();
  const realtime = new Realtime(state);
  const controls = new Controls(state, realtime);

  const server = http.createServer(async (req, res) => {
    try {
      const url = new URL(req.url, "http://127.0.0.1");
      cors(req, res);
      if (req.method === "OPTIONS") return send(res, 204);
      const raw = await readBody(req);

      if (url.pathname.startsWith("/__control/")) {
        let body = null;
        try {
          body = raw.length ? JSON.parse(raw.toString("utf8")) : null;
        } catch {
          body = raw.toString("utf8");
        }
        const answer = await controls.answer(req.method, url.pathname.slice("/__control".length), body);
        if (!answer) return send(res, 404, { error: { code: "not_found", message: "not found" } });
        return send(res, answer.status, answer.body);
      }
      if (url.pathname === CAPTCHA_SCRIPT_PATH) {
        controls.record({ method: req.method, path: url.pathname, headers: {}, status: 200 });
        return send(res, 200, CAPTCHA_SCRIPT, { "Content-Type": "text/javascript; charset=utf-8" });
      }
      if (url.pathname.startsWith(PAYMENT_PAGE_PREFIX)) return servePaymentPage(state, res, url);
      if (!url.pathname.startsWith(`${API_PREFIX}/`)) return servePage(page, res, url);
      return await serveApi({ state, controls }, req, res, url, raw);
    } catch (err) {
      if (!res.headersSent) send(res, 500, { error: { code: "internal", message: String(err?.message ?? err) } });
    }
  });
  server.on("upgrade", (req, socket, head) => realtime.upgrade(controls, req, socket, head));

  return new Promise((resolve) => {
    server.listen(port, "127.0.0.1", () => {
      resolve({
        port: server.address().port,
        state,
        close: () =>
          new Promise((done) => {
            realtime.close();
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

// The stand-in's REST handling under "/api": request bodies (JSON, text or
// multipart form data), CORS, injected faults, captcha demands, the journal
// and the dispatch to the service's routes (table.mjs).
import { jsonText } from "./masks.mjs";
import { API_PREFIX, serviceError } from "./records.mjs";
import { findRoute } from "./routes/index.mjs";

const BODY_LIMIT = 128 * 1024 * 1024;
const JOURNAL_HEADERS = ["authorization", "x-device-id", "x-captcha-token", "x-captcha-mode", "content-type", "origin"];

export function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on("data", (c) => {
      size += c.length;
      if (size > BODY_LIMIT) {
        reject(new Error("body too large"));
        req.destroy();
        return;
      }
      chunks.push(c);
    });
    req.on("end", () => resolve(Buffer.concat(chunks)));
    req.on("error", reject);
  });
}

// multipart/form-data: {fields: [{name, value}], files: [{name, filename, contentType, data}]}, or null.
export function parseMultipart(contentType, raw) {
  const boundary = /boundary=(?:"([^"]+)"|([^;]+))/i.exec(String(contentType ?? ""));
  if (!/^multipart\/form-data/i.test(String(contentType ?? "")) || !boundary) return null;
  const delimiter = Buffer.from(`--${boundary[1] ?? boundary[2].trim()}`);
  const form = { fields: [], files: [] };
  let at = raw.indexOf(delimiter);
  while (at >= 0) {
    const start = at + delimiter.length;
    if (raw.subarray(start, start + 2).toString() === "--") break;
    const next = raw.indexOf(delimiter, start);
    if (next < 0) return null;
    const part = raw.subarray(start + 2, next - 2); // after CRLF, before CRLF
    const split = part.indexOf("\r\n\r\n");
    if (split < 0) return null;
    const head = part.subarray(0, split).toString("utf8");
    const data = part.subarray(split + 4);
    const disposition = /content-disposition:[^\r\n]*/i.exec(head)?.[0] ?? "";
    const name = /\bname="([^"]*)"/i.exec(disposition)?.[1];
    const filename = /\bfilename="([^"]*)"/i.exec(disposition)?.[1];
    if (name === undefined) return null;
    if (filename !== undefined) {
      const type = /content-type:\s*([^\r\n]+)/i.exec(head)?.[1]?.trim() ?? "application/octet-stream";
      form.files.push({ name, filename, contentType: type, data: Buffer.from(data) });
    } else form.fields.push({ name, value: data.toString("utf8") });
    at = next;
  }
  return form;
}

export function decodeBody(contentType, raw) {
  const form = raw.length ? parseMultipart(contentType, raw) : null;
  if (form) return { body: null, form };
  const text = raw.toString("utf8");
  if (!text) return { body: null, form: null };
  try {
    return { body: JSON.parse(text), form: null };
  } catch {
    return { body: text, form: null };
  }
}

export function cors(req, res) {
  res.setHeader("Access-Control-Allow-Origin", req.headers.origin || "*");
  res.setHeader("Vary", "Origin");
  res.setHeader("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
  res.setHeader("Access-Control-Allow-Headers", req.headers["access-control-request-headers"] || "Content-Type, Authorization");
  res.setHeader("Access-Control-Max-Age", "600");
}

export function send(res, status, body, headers = {}) {
  if (body === undefined || status === 204) {
    res.writeHead(status, headers);
    res.end();
    return;
  }
  if (Buffer.isBuffer(body)) {
    res.writeHead(status, { "Content-Type": "application/octet-stream", ...headers });
    res.end(body);
    return;
  }
  const text = typeof body === "string" ? body : jsonText(body);
  res.writeHead(status, { "Content-Type": typeof body === "string" ? "text/plain; charset=utf-8" : "application/json", ...headers });
  res.end(text);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Width and height of a PNG upload (from its header), for the journal.
const PNG_SIGNATURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
function pngSize(data) {
  if (data.length < 24 || !data.subarray(0, 8).equals(PNG_SIGNATURE)) return {};
  return { width: data.readUInt32BE(16), height: data.readUInt32BE(20) };
}

// Answers one request under API_PREFIX.
export async function serveApi({ state, controls }, req, res, url, raw) {
  const { body, form } = decodeBody(req.headers["content-type"], raw);
  const routePath = url.pathname.slice(API_PREFIX.length);
  const headers = {};
  for (const name of JOURNAL_HEADERS) if (req.headers[name] !== undefined) headers[name] = req.headers[name];
  const entry = { method: req.method, path: routePath, headers, body };
  // The query, for tests that check which page of a list was asked for.
  if (url.search) entry.query = url.search;
  if (form) entry.form = { fields: form.fields, files: form.files.map((f) => ({ name: f.name, filename: f.filename, contentType: f.contentType, size: f.data.length, ...pngSize(f.data) })) };

  // A delay set for every request, then the faults of this one.
  if (state.requestDelayMs > 0) await sleep(state.requestDelayMs);
  const fault = controls.takeFault(req.method, routePath);
  if (fault?.delayMs) await sleep(Math.min(Number(fault.delayMs), 30000));
  if (fault?.drop) {
    controls.record({ ...entry, status: 0, dropped: true });
    req.socket.destroy();
    return;
  }
  if (fault && fault.status) {
    controls.record({ ...entry, status: fault.status, fault: true });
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
      ? await route.handler(state, { headers: req.headers, body, form, query: url.searchParams, params: route.params, ip: req.socket.remoteAddress })
      : serviceError(404, "not_found", "not found"));
  controls.record({ ...entry, status: answer.status });
  return send(res, answer.status, answer.body, answer.headers);
}

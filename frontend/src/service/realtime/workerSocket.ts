// The realtime socket run in a worker: its messages are gathered there and
// reach the page a few milliseconds' worth at a time, so that a flood of
// events costs the page one task per batch instead of one per message (each
// message of a socket in the page is a task of its own, with the engine's
// own dispatch around it). To the realtime client it looks like a WebSocket.
import { guardedWebSocketAddress } from "../../platform/networkGuards";

// Gathering window in the worker (ms).
const BATCH_MS = 8;

const WORKER_SOURCE = `
let socket = null;
let texts = [];
let timer = 0;
const flush = () => {
  if (timer) clearTimeout(timer);
  timer = 0;
  if (texts.length === 0) return;
  const batch = texts;
  texts = [];
  postMessage({ kind: "messages", texts: batch });
};
onmessage = (e) => {
  const m = e.data;
  if (m.kind === "open") {
    socket = new WebSocket(m.url);
    socket.onopen = () => postMessage({ kind: "open" });
    socket.onmessage = (event) => {
      texts.push(typeof event.data === "string" ? event.data : String(event.data));
      if (!timer) timer = setTimeout(flush, ${BATCH_MS});
    };
    socket.onerror = () => {
      flush();
      postMessage({ kind: "error" });
    };
    socket.onclose = (event) => {
      flush();
      postMessage({ kind: "close", code: event.code, reason: event.reason, wasClean: event.wasClean });
    };
  } else if (m.kind === "send") {
    try { socket && socket.send(m.text); } catch {}
  } else if (m.kind === "close") {
    try { socket && socket.close(); } catch {}
  }
};
`;

type Handler<E> = ((event: E) => void) | null;

let workerUrl: string | null = null;
// A worker that failed before it said anything: this page gets none, and its
// sockets stay in the page from then on.
let workersFail = false;

// An absolute ws(s) address: the worker resolves nothing against the page.
function absoluteSocketAddress(url: string): string {
  const resolved = new URL(guardedWebSocketAddress(url), window.location.href);
  if (resolved.protocol === "http:") resolved.protocol = "ws:";
  else if (resolved.protocol === "https:") resolved.protocol = "wss:";
  return resolved.href;
}

class WorkerSocket {
  static readonly CONNECTING = 0;
  static readonly OPEN = 1;
  static readonly CLOSING = 2;
  static readonly CLOSED = 3;
  readonly CONNECTING = 0;
  readonly OPEN = 1;
  readonly CLOSING = 2;
  readonly CLOSED = 3;
  readyState = 0;
  readonly url: string;
  onopen: Handler<Event> = null;
  onmessage: Handler<MessageEvent> = null;
  onclose: Handler<CloseEvent> = null;
  onerror: Handler<Event> = null;
  private worker: Worker;

  constructor(url: string, worker: Worker) {
    this.url = absoluteSocketAddress(url);
    this.worker = worker;
    let heard = false;
    worker.onmessage = (e: MessageEvent) => {
      heard = true;
      this.received(e.data);
    };
    worker.onerror = () => {
      if (!heard) workersFail = true;
      this.received({ kind: "close", code: 1006, reason: "", wasClean: false });
    };
    worker.postMessage({ kind: "open", url: this.url });
  }

  private received(m: { kind: string; texts?: string[]; code?: number; reason?: string; wasClean?: boolean }) {
    if (this.readyState === 3) return;
    if (m.kind === "open") {
      this.readyState = 1;
      this.onopen?.(new Event("open"));
    } else if (m.kind === "messages") {
      for (const data of m.texts ?? []) {
        if (this.readyState !== 1) break;
        this.onmessage?.({ data } as MessageEvent);
      }
    } else if (m.kind === "error") {
      this.onerror?.(new Event("error"));
    } else if (m.kind === "close") {
      this.readyState = 3;
      this.worker.terminate();
      this.onclose?.({ code: m.code ?? 1006, reason: m.reason ?? "", wasClean: m.wasClean ?? false } as CloseEvent);
    }
  }

  send(text: string) {
    if (this.readyState !== 1) throw new DOMException("the socket is not open", "InvalidStateError");
    this.worker.postMessage({ kind: "send", text });
  }

  close() {
    if (this.readyState >= 2) return;
    this.readyState = 2;
    this.worker.postMessage({ kind: "close" });
  }
}

// Opens sockets in workers where the page can start one, else in the page.
export function openRealtimeSocket(url: string): WebSocket {
  if (!workersFail && typeof Worker === "function" && typeof Blob === "function" && typeof URL.createObjectURL === "function") {
    try {
      workerUrl ??= URL.createObjectURL(new Blob([WORKER_SOURCE], { type: "text/javascript" }));
      return new WorkerSocket(url, new Worker(workerUrl)) as unknown as WebSocket;
    } catch {
      // a page that may start no worker keeps its socket itself
    }
  }
  return new WebSocket(url);
}

// The stand-in's realtime WebSocket ("/ws" or "/api/ws", the access token as
// "access_token"): {"op": "subscribe" | "unsubscribe", "channel_id"} in,
// {"op": "event", "channel_id", "type", "data"} out.
import { WebSocketServer } from "ws";

import { API_PREFIX } from "./records.mjs";
import { REALTIME_TOKEN_PARAM } from "./table.mjs";

// A user's personal topics ("dm-user:{id}", "dm-user:{id}:calls",
// "notifications:{id}", "channels-unread:{id}") are only for that user's own
// socket; a subscription from anyone else's is ignored, as the service does.
function mayListen(userId, channel) {
  const personal = /^(?:dm-user|notifications|channels-unread):([^:]+)/.exec(channel);
  return !personal || personal[1] === String(userId);
}

export class Realtime {
  constructor(state) {
    this.state = state;
    this.sockets = new Set(); // {ws, userId, channels: Set}
    this.wss = new WebSocketServer({ noServer: true });
    state.deliver = (channel, type, data) => this.deliver(channel, type, data);
  }

  // Sends an event to the sockets subscribed to the channel (of that user, when given).
  deliver(channel, type, data, userId) {
    let delivered = 0;
    for (const s of this.sockets) {
      if (userId && s.userId !== String(userId)) continue;
      if (!s.channels.has(String(channel))) continue;
      s.ws.send(JSON.stringify({ op: "event", channel_id: String(channel), type, data: data ?? null }));
      delivered += 1;
    }
    return delivered;
  }

  listing() {
    return [...this.sockets].map((s) => ({ userId: s.userId, channels: [...s.channels] }));
  }

  drop(userId) {
    let dropped = 0;
    for (const s of this.sockets) {
      if (userId && s.userId !== String(userId)) continue;
      s.ws.terminate();
      dropped += 1;
    }
    return dropped;
  }

  dropAll() {
    for (const s of this.sockets) s.ws.terminate();
  }

  close() {
    this.dropAll();
    this.wss.close();
  }

  // An upgrade request of the HTTP server: refused without a valid token or
  // when a fault waits for "WS /ws".
  upgrade(controls, req, socket, head) {
    const url = new URL(req.url, "http://127.0.0.1");
    if (url.pathname !== "/ws" && url.pathname !== `${API_PREFIX}/ws`) {
      socket.destroy();
      return;
    }
    const fault = controls.takeFault("WS", "/ws");
    const { user, error } = this.state.userOfAccessToken(`Bearer ${url.searchParams.get(REALTIME_TOKEN_PARAM) ?? ""}`);
    // A blocked account's handshake is refused with 403, other failures with 401.
    const refusal = error?.status === 403 ? "403 Forbidden" : "401 Unauthorized";
    controls.record({ method: "WS", path: "/ws", headers: {}, status: user && !fault ? 101 : Number(refusal.slice(0, 3)) });
    if (!user || fault) {
      socket.write(`HTTP/1.1 ${refusal}\r\nConnection: close\r\n\r\n`);
      socket.destroy();
      return;
    }
    this.wss.handleUpgrade(req, socket, head, (ws) => {
      const entry = { ws, userId: user.id, channels: new Set() };
      this.sockets.add(entry);
      ws.on("message", (data) => {
        let frame;
        try {
          frame = JSON.parse(String(data));
        } catch {
          return;
        }
        controls.record({ method: "WS", path: "/ws", headers: {}, body: frame, status: 0 });
        const channel = String(frame?.channel_id ?? "");
        if (frame?.op === "subscribe" && channel && mayListen(entry.userId, channel)) entry.channels.add(channel);
        if (frame?.op === "unsubscribe") entry.channels.delete(channel);
      });
      ws.on("close", () => this.sockets.delete(entry));
    });
  }
}

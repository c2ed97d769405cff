// A small scripted HTTP server that plays the local API's replies for states the real engine cannot be put into on
// this machine (and the event stream for the HUD page). Every request it receives is recorded.
import http from "node:http";

class Reply {
  constructor(status, fields) {
    this.status = status;
    Object.assign(this, fields);
  }
}

// An explicit reply: reply(500, {json: {...}}), reply(200, {text, type}), or reply(0, {destroy: true}) to drop the
// connection without an answer.
export function reply(status, fields = {}) {
  return new Reply(status, fields);
}

export class Standin {
  constructor() {
    this.routes = new Map();
    this.requests = [];
    this.eventClients = new Set();
    this.server = http.createServer((req, res) => this.handle(req, res));
  }

  // handler: a value answered as 200 JSON, or a function (body, req) returning such a value or a reply() object, or
  // a promise of one (to hold a reply until the test lets it go).
  on(method, path, handler) {
    this.routes.set(method + " " + path, handler);
    return this;
  }

  page(path, html) {
    return this.on("GET", path, () => reply(200, { text: html, type: "text/html; charset=utf-8" }));
  }

  json(method, path, value) {
    return this.on(method, path, () => value);
  }

  async listen() {
    await new Promise((resolve) => this.server.listen(0, "127.0.0.1", resolve));
    this.port = this.server.address().port;
    this.baseUrl = `http://127.0.0.1:${this.port}`;
    return this;
  }

  // Sends one event-stream message to every open /api/events connection.
  send(data) {
    for (const res of this.eventClients) res.write(`data: ${data}\n\n`);
  }

  async waitForEventClient() {
    while (this.eventClients.size === 0) await new Promise((r) => setTimeout(r, 10));
  }

  received(method, path) {
    return this.requests.filter((r) => r.method === method && r.path === path);
  }

  handle(req, res) {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", async () => {
      const body = Buffer.concat(chunks).toString("utf8");
      const record = { method: req.method, path: req.url, body };
      this.requests.push(record);
      if (req.method === "GET" && req.url === "/api/events") {
        res.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-cache", Connection: "keep-alive" });
        res.flushHeaders();
        this.eventClients.add(res);
        res.on("close", () => this.eventClients.delete(res));
        return;
      }
      const handler = this.routes.get(req.method + " " + req.url);
      if (!handler) {
        res.writeHead(404, { "Content-Length": 9, Connection: "close" });
        res.end("Not Found");
        return;
      }
      let out = typeof handler === "function" ? await handler(body, req) : handler;
      if (!(out instanceof Reply)) out = reply(200, { json: out });
      if (out.destroy) {
        req.socket.destroy();
        return;
      }
      if (out.json !== undefined) {
        const text = JSON.stringify(out.json);
        res.writeHead(out.status, { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(text), Connection: "close" });
        res.end(text);
      } else {
        const text = out.text ?? "";
        res.writeHead(out.status, { "Content-Type": out.type || "text/plain", "Content-Length": Buffer.byteLength(text), Connection: "close" });
        res.end(text);
      }
    });
  }

  async close() {
    for (const res of this.eventClients) res.destroy();
    this.eventClients.clear();
    this.server.closeAllConnections?.();
    await new Promise((resolve) => this.server.close(resolve));
  }
}

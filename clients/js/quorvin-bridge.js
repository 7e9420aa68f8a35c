// The Quorvin extension's side of quorvin-ble-bridge's protocol (docs/protocol.md): requests sent
// over a native-messaging port, answers matched to them in order, error answers turned into
// BridgeError, pushes handed to listeners. Plain ES2022, no dependencies: it runs in an
// extension's background script or service worker (Firefox's browser.runtime, Chromium's
// chrome.runtime) and in Node (where childProcessPort stands in for the browser).

export const HOST_NAME = "app.quorvin.ble_bridge";
export const SERVICE_UUID = "ae55be01-c0de-e5c1-b1e1-000000000001";
export const CHARACTERISTICS = Object.freeze(
  ["02", "03", "10", "11", "20", "a1", "a2", "b1", "b2", "c1", "c2", "d1"].map(
    (suffix) => `ae55be01-c0de-e5c1-b1e1-0000000000${suffix}`,
  ),
);
export const ERROR_CODES = Object.freeze([
  "bad-json",
  "unknown-op",
  "missing-arg",
  "uuid-not-allowed",
  "bad-base64",
  "not-connected",
  "no-device",
  "no-quorvin-service",
  "char-not-found",
  "ble-powered-off",
  "ble-permission",
  "not-supported",
  "timed-out",
  "internal",
  "caller-not-allowed",
]);

// An answer with "ok" false: `code` is the contract, `message` the bridge's text.
export class BridgeError extends Error {
  constructor(answer, request) {
    super(answer.error);
    this.name = "BridgeError";
    this.code = answer.code;
    this.answer = answer;
    this.request = request;
  }
}

// The port closed (or was never usable) while the request waited for its answer.
export class BridgeClosedError extends Error {
  constructor(message, request, portError) {
    super(message);
    this.name = "BridgeClosedError";
    this.request = request;
    this.portError = portError;
  }
}

export class QuorvinBridge {
  #port;
  #waiting = []; // {request, resolve, reject}, oldest first: the bridge answers in order
  #nextId = 1;
  #closedBy = null; // the error later requests are refused with
  #pushListeners = new Set();
  #closeListeners = new Set();
  #runtime = null; // the runtime the port came from, when connectNative opened it

  // `port` is what runtime.connectNative returns, or anything with its shape.
  constructor(port) {
    this.#port = port;
    port.onMessage.addListener((message) => this.#received(message));
    port.onDisconnect.addListener((closed) => {
      // Firefox puts why the port closed on the port; Chromium puts it in runtime.lastError, which
      // holds it only while this listener runs (reading it also keeps it from being logged as
      // unchecked).
      const lastError = this.#runtime ? this.#runtime.lastError : null;
      const cause = closed && closed.error ? closed.error : lastError;
      const error = cause && cause.message !== undefined ? String(cause.message) : null;
      this.#close(new BridgeClosedError(error ? `the bridge's port closed: ${error}` : "the bridge's port closed",
        null, error));
    });
  }

  // `runtime` is browser.runtime or chrome.runtime. In a Manifest V3 service worker the open port
  // keeps the worker running, so the bridge's pushes still find it after 30 seconds of quiet.
  static connectNative(runtime, hostName = HOST_NAME) {
    const bridge = new QuorvinBridge(runtime.connectNative(hostName));
    bridge.#runtime = runtime;
    return bridge;
  }

  get closed() {
    return this.#closedBy !== null;
  }

  // Sends one request (its id is the bridge's own business here) and resolves with its answer.
  request(request) {
    const sent = { ...request, id: String(this.#nextId++) };
    if (this.#closedBy) return Promise.reject(this.#refusalFor(sent));
    return new Promise((resolve, reject) => {
      this.#waiting.push({ request: sent, resolve, reject });
      try {
        this.#port.postMessage(sent);
      } catch (error) {
        this.#close(new BridgeClosedError(`cannot send to the bridge: ${error.message}`, null, null));
      }
    });
  }

  status() {
    return this.request({ type: "status" });
  }
  scan() {
    return this.request({ type: "scan" });
  }
  connect(deviceId) {
    return this.request({ type: "connect", deviceId });
  }
  disconnect(deviceId) {
    return this.request({ type: "disconnect", deviceId });
  }
  subscribe(deviceId, uuid) {
    return this.request({ type: "subscribe", deviceId, uuid });
  }
  read(deviceId, uuid) {
    return this.request({ type: "read", deviceId, uuid });
  }
  write(deviceId, uuid, valueB64, options = {}) {
    const request = { type: "write", deviceId, uuid, valueB64 };
    if (options.withResponse !== undefined) request.withResponse = options.withResponse;
    return this.request(request);
  }

  // Calls `listener` with every push; the result removes it.
  onPush(listener) {
    this.#pushListeners.add(listener);
    return () => this.#pushListeners.delete(listener);
  }

  // Calls `listener` once, when the bridge can no longer be used, with why: a BridgeError for a
  // refused caller, else a BridgeClosedError. The result removes it.
  onClose(listener) {
    this.#closeListeners.add(listener);
    return () => this.#closeListeners.delete(listener);
  }

  // Disconnects the port, which ends the bridge; requests still waiting are refused.
  close() {
    if (this.closed) return;
    this.#close(new BridgeClosedError("closed by the extension", null, null));
    this.#port.disconnect();
  }

  #received(message) {
    if (message === null || typeof message !== "object") return;
    if (message.type === "notify") {
      for (const listener of [...this.#pushListeners]) listener(message);
      return;
    }
    // The refusal comes unasked, in place of every answer; the bridge then goes.
    if (message.ok === false && message.code === "caller-not-allowed") {
      this.#close(new BridgeError(message, null));
      return;
    }
    const waiting = this.#waiting.shift();
    if (!waiting) return; // no request of ours is waiting: nothing to match it to
    if (message.ok === true) waiting.resolve(message);
    else waiting.reject(new BridgeError(message, waiting.request));
  }

  #refusalFor(request) {
    const reason = this.#closedBy;
    return reason instanceof BridgeError
      ? new BridgeError(reason.answer, request)
      : new BridgeClosedError(reason.message, request, reason.portError);
  }

  #close(reason) {
    if (this.closed) return;
    this.#closedBy = reason;
    for (const waiting of this.#waiting.splice(0)) waiting.reject(this.#refusalFor(waiting.request));
    for (const listener of [...this.#closeListeners]) listener(reason);
  }
}

// Base64 as the protocol writes it (standard alphabet, padded) from bytes, and back.
export function bytesToBase64(bytes) {
  let binary = "";
  for (const byte of bytes) binary += String.fromCharCode(byte);
  return btoa(binary);
}

export function base64ToBytes(text) {
  return Uint8Array.from(atob(text), (character) => character.charCodeAt(0));
}

// Frames are a native-order 32-bit length and a UTF-8 JSON body, as Firefox writes them.
const LITTLE_ENDIAN = new Uint8Array(new Uint32Array([1]).buffer)[0] === 1;

function listeners() {
  const set = new Set();
  return {
    set,
    addListener: (listener) => set.add(listener),
    removeListener: (listener) => set.delete(listener),
    hasListener: (listener) => set.has(listener),
  };
}

// A port over a child process that speaks the frames (the bridge started by a test or a tool),
// behaving as Firefox's does: messages go out as frames, frames come back as objects, and
// onDisconnect fires when the process has gone (with `error` set when it failed).
export function childProcessPort(child) {
  const encoder = new TextEncoder();
  const decoder = new TextDecoder("utf-8", { fatal: true });
  const onMessage = listeners();
  const onDisconnect = listeners();
  let pending = new Uint8Array(0);
  let disconnected = false;

  const port = {
    error: null,
    onMessage,
    onDisconnect,
    postMessage(message) {
      if (disconnected) throw new Error("Attempt to postMessage on disconnected port");
      const body = encoder.encode(JSON.stringify(message));
      const frame = new Uint8Array(4 + body.length);
      new DataView(frame.buffer).setUint32(0, body.length, LITTLE_ENDIAN);
      frame.set(body, 4);
      child.stdin.write(frame);
    },
    disconnect() {
      if (disconnected) return;
      disconnected = true;
      child.stdin.end();
    },
  };

  child.stdin.on("error", () => {}); // a bridge that has gone is reported by "close"
  child.stdout.on("data", (chunk) => {
    const joined = new Uint8Array(pending.length + chunk.length);
    joined.set(pending);
    joined.set(chunk, pending.length);
    let at = 0;
    while (joined.length - at >= 4) {
      const size = new DataView(joined.buffer, joined.byteOffset + at, 4).getUint32(0, LITTLE_ENDIAN);
      if (joined.length - at - 4 < size) break;
      const body = joined.subarray(at + 4, at + 4 + size);
      at += 4 + size;
      const message = JSON.parse(decoder.decode(body));
      if (!disconnected) for (const listener of [...onMessage.set]) listener(message);
    }
    pending = joined.slice(at);
  });
  child.on("close", (status, signal) => {
    if (disconnected) return;
    disconnected = true;
    if (status !== 0) port.error = { message: signal ? `ended by ${signal}` : `exit status ${status}` };
    for (const listener of [...onDisconnect.set]) listener(port);
  });
  return port;
}

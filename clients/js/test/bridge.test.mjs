// The client against the real executable, serving the simulated phone: what an extension gets
// from it. QUORVIN_BRIDGE names the executable.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { readFileSync } from "node:fs";
import { after, test } from "node:test";

import {
  BridgeClosedError,
  BridgeError,
  CHARACTERISTICS,
  ERROR_CODES,
  QuorvinBridge,
  base64ToBytes,
  bytesToBase64,
  childProcessPort,
} from "../quorvin-bridge.js";

const EXECUTABLE = process.env.QUORVIN_BRIDGE;
const ALLOWED_ID = process.env.QUORVIN_ALLOWED_ID || "quorvin-extension@quorvin.app";
const C1 = "ae55be01-c0de-e5c1-b1e1-0000000000c1";
const C2 = "ae55be01-c0de-e5c1-b1e1-0000000000c2";
const PHONE = "mock-phone-0001";

const children = new Set();
after(() => {
  for (const child of children) child.kill("SIGKILL");
});

// Starts the bridge as Firefox does for the allowed extension (or for `arguments`), serving
// the simulated phone; resolves `exited` with its status and standard error when it has gone.
function start({ env = {}, args = ["/tmp/app.quorvin.ble_bridge.json", ALLOWED_ID] } = {}) {
  assert.ok(EXECUTABLE, "QUORVIN_BRIDGE names the bridge to test");
  const environment = { ...process.env, QUORVIN_BLE_MOCK: "1", ...env };
  const child = spawn(EXECUTABLE, args, { env: environment, stdio: ["pipe", "pipe", "pipe"] });
  children.add(child);
  let error = "";
  child.stderr.on("data", (chunk) => (error += chunk));
  const exited = new Promise((resolve) => {
    child.on("close", (status) => {
      children.delete(child);
      resolve({ status, error });
    });
  });
  const bridge = new QuorvinBridge(childProcessPort(child));
  return { bridge, exited };
}

// chrome.runtime as a Chromium extension has it, over a bridge Node started: the port's
// onDisconnect listeners get the port with no error on it, and why it closed is in
// runtime.lastError while they run, and only then.
function chromiumRuntime(child, lastErrorText) {
  const inner = childProcessPort(child);
  const listeners = new Set();
  const port = {
    postMessage: (message) => inner.postMessage(message),
    disconnect: () => inner.disconnect(),
    onMessage: inner.onMessage,
    onDisconnect: {
      addListener: (listener) => listeners.add(listener),
      removeListener: (listener) => listeners.delete(listener),
      hasListener: (listener) => listeners.has(listener),
    },
  };
  const runtime = { lastError: undefined, connectNative: () => port };
  inner.onDisconnect.addListener(() => {
    runtime.lastError = { message: lastErrorText };
    try {
      for (const listener of [...listeners]) listener(port);
    } finally {
      runtime.lastError = undefined;
    }
  });
  return runtime;
}

// Starts the bridge with `args` (a Chromium-family browser passes the caller's origin alone).
function startForChromium(lastErrorText, args) {
  const child = spawn(EXECUTABLE, args, { env: { ...process.env, QUORVIN_BLE_MOCK: "1" } });
  children.add(child);
  child.on("close", () => children.delete(child));
  return { child, bridge: QuorvinBridge.connectNative(chromiumRuntime(child, lastErrorText)) };
}

function text(valueB64) {
  return new TextDecoder().decode(base64ToBytes(valueB64));
}

test("answers come typed, each to its request, with the push before the answer it follows", async () => {
  const { bridge, exited } = start();
  const pushes = [];
  bridge.onPush((push) => pushes.push(push));

  const status = await bridge.status();
  assert.deepEqual(status, { id: "1", ok: true, bridgeVersion: "0.4.0", os: "macos", powered: true });
  const scan = await bridge.scan();
  assert.deepEqual(scan.devices, [{ deviceId: PHONE, name: "Quorvin (mock)", rssi: -42 }]);
  const connected = await bridge.connect(PHONE);
  assert.deepEqual(connected.chars, [...CHARACTERISTICS].sort());
  await bridge.subscribe(PHONE, C2.toUpperCase());
  const written = bridge.write(PHONE, C1, bytesToBase64(new TextEncoder().encode("hello")));
  await written;
  // The push was handed over before the write's answer resolved.
  assert.deepEqual(pushes, [
    { id: "", ok: true, type: "notify", deviceId: PHONE, valueB64: "TU9DSy1SRVNQOmhlbGxv", uuid: C2 },
  ]);
  assert.equal(text((await bridge.read(PHONE, C2)).valueB64), "MOCK-RESP:hello");
  bridge.close();
  assert.equal((await exited).status, 0);
});

test("requests sent together are matched in order, also past an answer whose id is empty", async () => {
  const { bridge } = start();
  // deviceId of the wrong type: the bridge cannot read the request and answers with the id "".
  const [first, unreadable, notConnected, last] = await Promise.allSettled([
    bridge.status(),
    bridge.request({ type: "connect", deviceId: 5 }),
    bridge.read(PHONE, C2),
    bridge.scan(),
  ]);
  assert.equal(first.value.id, "1");
  assert.ok(unreadable.reason instanceof BridgeError);
  assert.equal(unreadable.reason.code, "bad-json");
  assert.equal(unreadable.reason.answer.id, "");
  assert.deepEqual(unreadable.reason.request, { type: "connect", deviceId: 5, id: "2" });
  assert.equal(notConnected.reason.code, "not-connected");
  assert.equal(notConnected.reason.message, "connect to a device first");
  assert.equal(last.value.id, "4");
  bridge.close();
});

test("bytes survive the trip through Base64 and back", async () => {
  const { bridge } = start();
  const every = Uint8Array.from({ length: 256 }, (_, byte) => byte);
  await bridge.connect(PHONE);
  await bridge.write(PHONE, "ae55be01-c0de-e5c1-b1e1-0000000000b1", bytesToBase64(every), { withResponse: false });
  const read = await bridge.read(PHONE, "ae55be01-c0de-e5c1-b1e1-0000000000b1");
  assert.deepEqual(base64ToBytes(read.valueB64), every);
  assert.equal(bytesToBase64(new Uint8Array()), "");
  bridge.close();
});

// Every code the real mode can answer, as the simulated phone answers it on request: what an
// extension's error handling is tried with.
const FAILURES = [
  ["connect", "no-device", "Device not found"],
  ["read", "not-connected", "Not connected"],
  ["subscribe", "char-not-found", `characteristic ${C2} not found`],
  ["connect", "no-quorvin-service", "peripheral does not publish the Quorvin service"],
  ["scan", "ble-permission", "Permission denied"],
  ["scan", "ble-powered-off", "no Bluetooth adapter"],
  ["write", "not-supported", "The operation is not supported: Write not permitted"],
  ["connect", "timed-out", "Timed out after 30s"],
  ["read", "internal", "Runtime Error: Not paired"],
];

for (const [operation, code, message] of FAILURES) {
  test(`a ${code} answer to ${operation} becomes a BridgeError with its code and text`, async () => {
    const { bridge } = start({ env: { QUORVIN_BLE_MOCK_FAIL: `${operation}=${code}` } });
    if (operation !== "scan" && operation !== "connect") await bridge.connect(PHONE);
    const calls = {
      scan: () => bridge.scan(),
      connect: () => bridge.connect(PHONE),
      subscribe: () => bridge.subscribe(PHONE, C2),
      read: () => bridge.read(PHONE, C2),
      write: () => bridge.write(PHONE, C2, ""),
    };
    await assert.rejects(calls[operation](), (error) => {
      assert.ok(error instanceof BridgeError);
      assert.equal(error.name, "BridgeError");
      assert.equal(error.code, code);
      assert.equal(error.message, message);
      assert.equal(error.request.type, operation);
      return true;
    });
    // The bridge goes on answering.
    assert.equal((await bridge.status()).powered, code !== "ble-powered-off");
    bridge.close();
  });
}

test("a port that closes with requests waiting refuses each of them and says so once", async () => {
  const { bridge, exited } = start();
  const closes = [];
  bridge.onClose((reason) => closes.push(reason));
  assert.equal((await bridge.status()).id, "1");
  // A request over 1 MiB ends the bridge as soon as it reads its length: it and the one sent
  // after it are still waiting when the port closes.
  const oversized = bridge.request({ type: "status", padding: "p".repeat(1024 * 1024) });
  const next = bridge.status();
  for (const waiting of [oversized, next]) {
    await assert.rejects(waiting, (error) => {
      assert.ok(error instanceof BridgeClosedError);
      assert.equal(error.message, "the bridge's port closed");
      assert.equal(error.portError, null);
      return true;
    });
  }
  assert.equal(closes.length, 1);
  assert.ok(closes[0] instanceof BridgeClosedError);
  assert.ok(bridge.closed);
  await assert.rejects(bridge.scan(), BridgeClosedError);
  const { status, error } = await exited;
  assert.equal(status, 0);
  assert.match(error, /\[quorvin-ble-bridge\] read error: native-messaging frame too large: 10486\d\d bytes\n$/);
});

test("closing the bridge refuses what still waits and ends the bridge", async () => {
  const { bridge, exited } = start();
  const waiting = bridge.status(); // answered only after this turn, when the port is gone
  bridge.close();
  await assert.rejects(waiting, { name: "BridgeClosedError", message: "closed by the extension" });
  assert.equal((await exited).status, 0);
});

test("a refused caller's requests fail with the refusal's code", async () => {
  const { bridge, exited } = start({ args: ["/tmp/app.quorvin.ble_bridge.json", "other@example.org"] });
  const reasons = [];
  bridge.onClose((reason) => reasons.push(reason));
  await assert.rejects(bridge.status(), (error) => {
    assert.ok(error instanceof BridgeError);
    assert.equal(error.code, "caller-not-allowed");
    assert.equal(error.message, "extension other@example.org is not allowed");
    return true;
  });
  assert.equal(reasons.length, 1);
  assert.equal(reasons[0].code, "caller-not-allowed");
  assert.equal((await exited).status, 1);
  await assert.rejects(bridge.scan(), { code: "caller-not-allowed" });
});

test("Chromium's runtime.lastError at the disconnect becomes the closed error's text", async () => {
  // Started as Firefox starts it, so that this build serves it; only the port is Chromium's.
  const { child, bridge } = startForChromium("Native host has exited.", ["/tmp/app.quorvin.ble_bridge.json", ALLOWED_ID]);
  const reasons = [];
  bridge.onClose((reason) => reasons.push(reason));
  assert.equal((await bridge.status()).id, "1");
  child.kill("SIGSTOP"); // the scan below stays unanswered
  const waiting = bridge.scan();
  child.kill("SIGKILL");
  await assert.rejects(waiting, (error) => {
    assert.ok(error instanceof BridgeClosedError);
    assert.equal(error.message, "the bridge's port closed: Native host has exited.");
    assert.equal(error.portError, "Native host has exited.");
    return true;
  });
  assert.equal(reasons.length, 1);
  assert.equal(reasons[0].portError, "Native host has exited.");
  await assert.rejects(bridge.status(), { name: "BridgeClosedError", portError: "Native host has exited." });
});

test("a bridge that refuses the Chromium caller is heard before the port's disconnect", async () => {
  // The default build allows no Chromium-family extension.
  const origin = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/";
  const { bridge } = startForChromium("Native host has exited.", [origin]);
  const reasons = [];
  bridge.onClose((reason) => reasons.push(reason));
  await assert.rejects(bridge.status(), (error) => {
    assert.ok(error instanceof BridgeError);
    assert.equal(error.code, "caller-not-allowed");
    assert.equal(error.message, `Chromium caller ${origin} is not allowed`);
    return true;
  });
  assert.deepEqual(reasons.map((reason) => reason.code), ["caller-not-allowed"]);
});

test("a removed listener hears no more pushes", async () => {
  const { bridge } = start();
  const heard = [];
  const stop = bridge.onPush((push) => heard.push(push.uuid));
  await bridge.connect(PHONE);
  await bridge.subscribe(PHONE, "ae55be01-c0de-e5c1-b1e1-000000000020"); // pushes the stored name
  stop();
  await bridge.subscribe(PHONE, "ae55be01-c0de-e5c1-b1e1-000000000020");
  assert.deepEqual(heard, ["ae55be01-c0de-e5c1-b1e1-000000000020"]);
  bridge.close();
});

test("the declarations' codes and characteristics are the schema's", () => {
  const schema = JSON.parse(readFileSync(new URL("../../../docs/protocol.schema.json", import.meta.url)));
  const declarations = readFileSync(new URL("../quorvin-bridge.d.ts", import.meta.url), "utf8");
  const union = (name) => {
    const body = declarations.match(new RegExp(`export type ${name} =([^;]*);`))[1];
    return [...body.matchAll(/"([^"]+)"/g)].map((match) => match[1]);
  };
  assert.deepEqual(union("ErrorCode"), schema.$defs.ErrorCode.enum);
  assert.deepEqual(union("CharacteristicUuid"), schema.$defs.CharacteristicUuid.enum);
  assert.deepEqual([...ERROR_CODES], schema.$defs.ErrorCode.enum);
  assert.deepEqual([...CHARACTERISTICS], schema.$defs.CharacteristicUuid.enum);
});

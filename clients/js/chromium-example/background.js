// The Quorvin bridge from a Chromium extension's service worker: find the phone, connect,
// subscribe to the characteristic its app answers on, write to the one it listens on, and take
// the pushes. The same client module as the Firefox example, over chrome.runtime; the open port
// keeps the service worker running for as long as the bridge serves it.
import { BridgeError, QuorvinBridge, base64ToBytes, bytesToBase64 } from "./quorvin-bridge.js";

const LISTENS = "ae55be01-c0de-e5c1-b1e1-0000000000c1";
const ANSWERS = "ae55be01-c0de-e5c1-b1e1-0000000000c2";

// Each step goes to the console (the service worker's, from chrome://extensions) and, as a
// "quorvin-example" event, to whatever else in the worker wants to follow the example (its test does).
/** @param {string} step @param {object} detail */
function report(step, detail) {
  console.log(`quorvin example: ${step}`, detail);
  globalThis.dispatchEvent(new CustomEvent("quorvin-example", { detail: { step, detail } }));
}

async function run() {
  const bridge = QuorvinBridge.connectNative(chrome.runtime);
  bridge.onPush((push) => {
    report("push", { ...push, text: new TextDecoder().decode(base64ToBytes(push.valueB64)) });
  });
  // Chromium says why the port closed in chrome.runtime.lastError, which the client turns into
  // the reason ("Native host has exited.", "Specified native messaging host not found.", …).
  bridge.onClose((reason) => {
    report("closed", { code: reason instanceof BridgeError ? reason.code : null, message: reason.message });
  });
  try {
    const status = await bridge.status();
    report("status", status);
    if (!status.powered) return; // scans would answer ble-powered-off
    const scan = await bridge.scan();
    report("scan", scan);
    const phone = scan.devices[0];
    if (!phone) return;
    report("connect", await bridge.connect(phone.deviceId));
    // A phone's subscriptions end with its link: subscribe after every connect.
    report("subscribe", await bridge.subscribe(phone.deviceId, ANSWERS));
    report("write", await bridge.write(phone.deviceId, LISTENS, bytesToBase64(new TextEncoder().encode("hello"))));
  } catch (error) {
    // BridgeError carries the bridge's code, which never changes; its message is for people.
    if (error instanceof BridgeError) report("error", { code: error.code, message: error.message });
    else report("error", { code: null, message: String(error) });
  }
}

run();

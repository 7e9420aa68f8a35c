"use strict";
// Talks to the bridge the way the Quorvin extension does, one request at a time, and reports
// every event (each message received, the disconnect, the end) to the test's HTTP server in the
// order it happened. config.js, written by the test, defines QUORVIN_TEST.

const { hostName, reportUrl, listenOnly } = globalThis.QUORVIN_TEST;
const WRITTEN = "ae55be01-c0de-e5c1-b1e1-0000000000c1";
const ECHOED = "ae55be01-c0de-e5c1-b1e1-0000000000c2";

let reported = Promise.resolve();
let sequence = 0;
function report(kind, data) {
  const body = JSON.stringify({ sequence: sequence++, kind, data });
  // Chained, so the server receives the reports in the order they were made.
  reported = reported.then(() => fetch(reportUrl, { method: "POST", body })).catch(() => {});
}

// Each step builds its request from the answers before it: the device comes from the scan.
const steps = [
  () => ({ type: "status" }),
  () => ({ type: "scan" }),
  (answers) => ({ type: "connect", deviceId: scannedDevice(answers) }),
  (answers) => ({ type: "subscribe", deviceId: scannedDevice(answers), uuid: ECHOED }),
  (answers) => ({ type: "write", deviceId: scannedDevice(answers), uuid: WRITTEN, valueB64: btoa("hello") }),
  (answers) => ({ type: "read", deviceId: scannedDevice(answers), uuid: ECHOED }),
];

function scannedDevice(answers) {
  const devices = answers["2"] && answers["2"].devices;
  return devices && devices.length > 0 ? devices[0].deviceId : "";
}

function run() {
  let port;
  try {
    port = browser.runtime.connectNative(hostName);
  } catch (error) {
    report("error", String(error));
    report("end", null);
    return;
  }
  const answers = {};
  let next = 0;
  let pendingId = null;

  function sendNext() {
    if (next === steps.length) {
      port.disconnect();
      report("end", null);
      return;
    }
    pendingId = String(next + 1);
    const request = { id: pendingId, ...steps[next](answers) };
    next += 1;
    report("sent", request);
    port.postMessage(request);
  }

  port.onMessage.addListener((message) => {
    report("message", message);
    if (message && message.id === pendingId) {
      answers[pendingId] = message;
      pendingId = null;
      sendNext();
    }
  });
  port.onDisconnect.addListener((p) => {
    report("disconnect", { error: p.error ? String(p.error.message) : null });
    report("end", null);
  });
  // A host that exits at once must be left to speak first: when a write to it fails, Firefox
  // drops the port with whatever the host wrote still unread.
  if (!listenOnly) sendNext();
}

run();

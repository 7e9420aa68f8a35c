"use strict";
// Talks to the bridge the way the Quorvin extension does, one request at a time, and reports
// every event (each message received, the disconnect, the end) to the test's HTTP server in the
// order it happened. config.js, written by the test, defines QUORVIN_TEST, whose plan names the
// steps in order.

const { hostName, reportUrl, listenOnly, plan } = globalThis.QUORVIN_TEST;
const WRITTEN = "ae55be01-c0de-e5c1-b1e1-0000000000c1";
const ECHOED = "ae55be01-c0de-e5c1-b1e1-0000000000c2";

let reported = Promise.resolve();
let sequence = 0;
function report(kind, data) {
  const body = JSON.stringify({ sequence: sequence++, kind, data });
  // Chained, so the server receives the reports in the order they were made.
  reported = reported.then(() => fetch(reportUrl, { method: "POST", body })).catch(() => {});
}

// Each request builds from the answers before it: the device comes from the scan.
const requests = {
  status: () => ({ type: "status" }),
  scan: () => ({ type: "scan" }),
  connect: (answers) => ({ type: "connect", deviceId: scannedDevice(answers) }),
  subscribe: (answers) => ({ type: "subscribe", deviceId: scannedDevice(answers), uuid: ECHOED }),
  write: (answers) => ({ type: "write", deviceId: scannedDevice(answers), uuid: WRITTEN, valueB64: btoa("hello") }),
  read: (answers) => ({ type: "read", deviceId: scannedDevice(answers), uuid: ECHOED }),
};
// The "push" step sends nothing: it waits for the next push. Its "awaiting" report is the test's
// cue to make the phone notify, so the push cannot overtake an answer.
const AWAIT_PUSH = "push";

function scannedDevice(answers) {
  const devices = answers.scan && answers.scan.devices;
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
  let sentCount = 0;
  let pending = null;  // {id, step} of the request awaiting its answer
  let awaitingPush = false;

  function finish() {
    port.disconnect();
    report("end", null);
  }

  function sendNext() {
    if (next === plan.length) {
      finish();
      return;
    }
    const step = plan[next];
    next += 1;
    if (step === AWAIT_PUSH) {
      awaitingPush = true;
      report("awaiting", step);
      return;
    }
    if (!Object.hasOwn(requests, step)) {
      report("error", `unknown step ${step}`);
      finish();
      return;
    }
    sentCount += 1;
    pending = { id: String(sentCount), step };
    const request = { id: pending.id, ...requests[step](answers) };
    report("sent", request);
    port.postMessage(request);
  }

  port.onMessage.addListener((message) => {
    report("message", message);
    if (!message) return;
    if (pending && message.id === pending.id) {
      answers[pending.step] = message;
      pending = null;
      sendNext();
    } else if (awaitingPush && message.id === "") {
      awaitingPush = false;
      sendNext();
    }
  });
  port.onDisconnect.addListener((p) => {
    report("disconnect", { error: p.error ? String(p.error.message) : null });
    report("end", null);
  });
  // listenOnly: the host speaks first. Otherwise the first request goes out at once, as the
  // Quorvin extension sends it, even to a host that is about to refuse the caller.
  if (!listenOnly) sendNext();
}

run();

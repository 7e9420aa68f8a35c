// What the declarations let an extension write, and what they refuse (each @ts-expect-error
// line must be an error, or tsc fails). Checked by tsc --noEmit, never run.
import {
  BridgeClosedError,
  BridgeError,
  CHARACTERISTICS,
  CharacteristicUuid,
  ERROR_CODES,
  ErrorCode,
  NotificationPush,
  QuorvinBridge,
  Request,
} from "../quorvin-bridge.js";

declare const bridge: QuorvinBridge;

async function answersHaveTheirOperationsMembers(): Promise<void> {
  const status = await bridge.status();
  const powered: boolean = status.powered;
  const os: "macos" = status.os;
  const scan = await bridge.scan();
  const rssi: number | undefined = scan.devices[0].rssi;
  const connected = await bridge.connect(scan.devices[0].deviceId);
  const first: CharacteristicUuid = connected.chars[0];
  const read = await bridge.read("d", "AE55BE01-C0DE-E5C1-B1E1-0000000000C2");
  const value: string = read.valueB64;
  const done = await bridge.write("d", first, "aGk=", { withResponse: false });
  const ok: true = done.ok;
  // @ts-expect-error a read's answer has no chars
  read.chars;
  // @ts-expect-error a done answer has no value
  done.valueB64;
  // @ts-expect-error a write needs its value
  await bridge.write("d", first);
  void [powered, os, rssi, value, ok];
}

async function theGenericRequestIsTypedByItsOperation(): Promise<void> {
  const read = await bridge.request({ type: "read", deviceId: "d", uuid: "ae55be01-c0de-e5c1-b1e1-0000000000c2" });
  const value: string = read.valueB64;
  const scan = await bridge.request({ type: "scan" });
  scan.devices.length;
  // @ts-expect-error status takes no deviceId
  await bridge.request({ type: "status", deviceId: "d" });
  // @ts-expect-error subscribe needs its uuid
  await bridge.request({ type: "subscribe", deviceId: "d" });
  // @ts-expect-error there is no unsubscribe
  await bridge.request({ type: "unsubscribe", deviceId: "d" });
  // @ts-expect-error the client chooses the id
  await bridge.request({ id: "1", type: "status" });
  void value;
}

function errorsCarryTheirCode(error: unknown): ErrorCode | null {
  if (error instanceof BridgeError) {
    const request: Request | null = error.request;
    const text: string = error.answer.error;
    void [request, text];
    return error.code;
  }
  if (error instanceof BridgeClosedError) {
    const portError: string | null = error.portError;
    void portError;
  }
  // @ts-expect-error not one of the codes
  const wrong: ErrorCode = "timeout";
  void wrong;
  return null;
}

function pushesAreTyped(): void {
  const stop = bridge.onPush((push: NotificationPush) => {
    const kind: "notify" = push.type;
    const id: "" = push.id;
    const uuid: CharacteristicUuid = push.uuid;
    void [kind, id, uuid];
  });
  stop();
  bridge.onClose((reason) => {
    // @ts-expect-error only a BridgeError has a code
    reason.code;
  });
}

const codes: readonly ErrorCode[] = ERROR_CODES;
const characteristics: readonly CharacteristicUuid[] = CHARACTERISTICS;
void [answersHaveTheirOperationsMembers, theGenericRequestIsTypedByItsOperation, errorsCarryTheirCode, pushesAreTyped];
void [codes, characteristics];

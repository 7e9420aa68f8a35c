// Types of quorvin-bridge.js, following docs/protocol.schema.json: one type per request, answer
// and push, and the error codes as a union.

/** One of the twelve characteristics of the Quorvin service the bridge may touch, in lower case. */
export type CharacteristicUuid =
  | "ae55be01-c0de-e5c1-b1e1-000000000002"
  | "ae55be01-c0de-e5c1-b1e1-000000000003"
  | "ae55be01-c0de-e5c1-b1e1-000000000010"
  | "ae55be01-c0de-e5c1-b1e1-000000000011"
  | "ae55be01-c0de-e5c1-b1e1-000000000020"
  | "ae55be01-c0de-e5c1-b1e1-0000000000a1"
  | "ae55be01-c0de-e5c1-b1e1-0000000000a2"
  | "ae55be01-c0de-e5c1-b1e1-0000000000b1"
  | "ae55be01-c0de-e5c1-b1e1-0000000000b2"
  | "ae55be01-c0de-e5c1-b1e1-0000000000c1"
  | "ae55be01-c0de-e5c1-b1e1-0000000000c2"
  | "ae55be01-c0de-e5c1-b1e1-0000000000d1";

/** What went wrong; docs/protocol.md says when each comes. */
export type ErrorCode =
  | "bad-json"
  | "unknown-op"
  | "missing-arg"
  | "uuid-not-allowed"
  | "bad-base64"
  | "not-connected"
  | "no-device"
  | "no-quorvin-service"
  | "char-not-found"
  | "ble-powered-off"
  | "ble-permission"
  | "not-supported"
  | "timed-out"
  | "internal"
  | "caller-not-allowed";

/**
 * A characteristic as a request may name it: an allowlisted one, in any letter case. Any string
 * is taken, since the bridge itself refuses one off the allowlist (uuid-not-allowed).
 */
export type RequestedCharacteristicUuid = CharacteristicUuid | Uppercase<CharacteristicUuid> | (string & {});

export interface StatusRequest {
  id: string;
  type: "status";
}
export interface ScanRequest {
  id: string;
  type: "scan";
}
export interface ConnectRequest {
  id: string;
  type: "connect";
  deviceId: string;
}
export interface DisconnectRequest {
  id: string;
  type: "disconnect";
  deviceId: string;
}
export interface SubscribeRequest {
  id: string;
  type: "subscribe";
  deviceId: string;
  uuid: RequestedCharacteristicUuid;
}
export interface ReadRequest {
  id: string;
  type: "read";
  deviceId: string;
  uuid: RequestedCharacteristicUuid;
}
export interface WriteRequest {
  id: string;
  type: "write";
  deviceId: string;
  uuid: RequestedCharacteristicUuid;
  /** Base64, standard alphabet, padded, canonical; "" is zero bytes. */
  valueB64: string;
  /** false writes without response (a GATT write command); absent or true with response. */
  withResponse?: boolean;
}
export type Request =
  | StatusRequest
  | ScanRequest
  | ConnectRequest
  | DisconnectRequest
  | SubscribeRequest
  | ReadRequest
  | WriteRequest;

export interface StatusAnswer {
  id: string;
  ok: true;
  bridgeVersion: string;
  /** "macos" on every platform: extensions key on this value. */
  os: "macos";
  powered: boolean;
}
export interface DeviceEntry {
  deviceId: string;
  name?: string;
  /** dBm of the latest advertisement; absent when not measured. */
  rssi?: number;
}
export interface ScanAnswer {
  id: string;
  ok: true;
  devices: DeviceEntry[];
}
export interface ConnectAnswer {
  id: string;
  ok: true;
  /** Sorted by their bytes. */
  chars: CharacteristicUuid[];
}
export interface ReadAnswer {
  id: string;
  ok: true;
  valueB64: string;
  /** The request's uuid exactly as it was sent. */
  uuid: RequestedCharacteristicUuid;
}
/** The answer to disconnect, subscribe and write when they succeed. */
export interface DoneAnswer {
  id: string;
  ok: true;
}
export interface ErrorAnswer {
  /** The request's id; "" for bad-json (the request was not read) and caller-not-allowed. */
  id: string;
  ok: false;
  error: string;
  code: ErrorCode;
}
export type Answer = StatusAnswer | ScanAnswer | ConnectAnswer | ReadAnswer | DoneAnswer | ErrorAnswer;

export interface NotificationPush {
  id: "";
  ok: true;
  type: "notify";
  deviceId: string;
  valueB64: string;
  uuid: CharacteristicUuid;
}
export type BridgeFrame = Answer | NotificationPush;

export interface PortEvent<Listener> {
  addListener(listener: Listener): void;
  removeListener(listener: Listener): void;
  hasListener(listener: Listener): boolean;
}

/** What runtime.connectNative returns, as far as the client uses it. */
export interface NativePort {
  postMessage(message: object): void;
  disconnect(): void;
  onMessage: PortEvent<(message: any) => void>;
  onDisconnect: PortEvent<(port: NativePort) => void>;
  error?: { message: string } | null;
}

/** A child process with piped standard streams, such as Node's spawn returns. */
export interface FramingChild {
  stdin: { write(chunk: Uint8Array): unknown; end(): unknown; on(event: "error", listener: (error: Error) => void): unknown };
  stdout: { on(event: "data", listener: (chunk: Uint8Array) => void): unknown };
  on(event: "close", listener: (status: number | null, signal: string | null) => void): unknown;
}

export declare const HOST_NAME: "app.quorvin.ble_bridge";
export declare const SERVICE_UUID: "ae55be01-c0de-e5c1-b1e1-000000000001";
export declare const CHARACTERISTICS: readonly CharacteristicUuid[];
export declare const ERROR_CODES: readonly ErrorCode[];

/** An answer with "ok" false: `code` is the contract, `message` the bridge's text. */
export declare class BridgeError extends Error {
  readonly name: "BridgeError";
  readonly code: ErrorCode;
  readonly answer: ErrorAnswer;
  /** The request it answers; null for a refusal that came unasked. */
  readonly request: Request | null;
}

/** The port closed (or could not send) while the request waited for its answer. */
export declare class BridgeClosedError extends Error {
  readonly name: "BridgeClosedError";
  readonly request: Request | null;
  /** The port's error, when the browser gave one. */
  readonly portError: string | null;
}

export declare class QuorvinBridge {
  constructor(port: NativePort);
  /**
   * Opens the port with `runtime.connectNative` (browser.runtime or chrome.runtime); Chromium's
   * `runtime.lastError` at the port's disconnect becomes the BridgeClosedError's text.
   */
  static connectNative(
    runtime: { connectNative(application: string): NativePort; readonly lastError?: { message?: string } | null },
    hostName?: string,
  ): QuorvinBridge;
  /** True once the port closed, the caller was refused or close() was called. */
  readonly closed: boolean;
  /**
   * Sends one request; resolves with its answer, rejects with a BridgeError for an error answer
   * or a BridgeClosedError when the port closes first.
   */
  request(request: Omit<StatusRequest, "id">): Promise<StatusAnswer>;
  request(request: Omit<ScanRequest, "id">): Promise<ScanAnswer>;
  request(request: Omit<ConnectRequest, "id">): Promise<ConnectAnswer>;
  request(request: Omit<DisconnectRequest, "id">): Promise<DoneAnswer>;
  request(request: Omit<SubscribeRequest, "id">): Promise<DoneAnswer>;
  request(request: Omit<ReadRequest, "id">): Promise<ReadAnswer>;
  request(request: Omit<WriteRequest, "id">): Promise<DoneAnswer>;
  status(): Promise<StatusAnswer>;
  scan(): Promise<ScanAnswer>;
  connect(deviceId: string): Promise<ConnectAnswer>;
  disconnect(deviceId: string): Promise<DoneAnswer>;
  subscribe(deviceId: string, uuid: RequestedCharacteristicUuid): Promise<DoneAnswer>;
  read(deviceId: string, uuid: RequestedCharacteristicUuid): Promise<ReadAnswer>;
  write(
    deviceId: string,
    uuid: RequestedCharacteristicUuid,
    valueB64: string,
    options?: { withResponse?: boolean },
  ): Promise<DoneAnswer>;
  /** Calls `listener` with every push; the result removes it. */
  onPush(listener: (push: NotificationPush) => void): () => void;
  /** Calls `listener` once when the bridge can no longer be used; the result removes it. */
  onClose(listener: (reason: BridgeError | BridgeClosedError) => void): () => void;
  /** Disconnects the port, which ends the bridge; requests still waiting are refused. */
  close(): void;
}

export declare function bytesToBase64(bytes: Uint8Array): string;
export declare function base64ToBytes(text: string): Uint8Array;
export declare function childProcessPort(child: FramingChild): NativePort;

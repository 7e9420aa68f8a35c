// The little of Chromium's extension API that the example uses, for checking it with tsc.
declare const chrome: {
  runtime: {
    connectNative(application: string): import("./quorvin-bridge.js").NativePort;
    readonly lastError?: { message?: string };
  };
};

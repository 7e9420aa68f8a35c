// The little of Firefox's WebExtension API that the example uses, for checking it with tsc.
declare const browser: {
  runtime: { connectNative(application: string): import("./quorvin-bridge.js").NativePort };
};

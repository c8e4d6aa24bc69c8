// Lazily loaded page-interface module: command calls to the desktop program.
// Kept free of imports from the main bundle so that it stays a small file of its own.

type Invoke = (cmd: string, args: Record<string, unknown>) => Promise<unknown>;

function text(reason: unknown): string {
  if (typeof reason === "string") return reason;
  if (reason instanceof Error) return reason.message;
  try {
    return JSON.stringify(reason) ?? String(reason);
  } catch {
    return String(reason);
  }
}

export function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    const bridge = (globalThis as Record<string, unknown>).__VELTRO_BRIDGE__ as { invoke?: Invoke } | undefined;
    if (!bridge || typeof bridge.invoke !== "function") return Promise.reject("desktop bridge unavailable");
    return Promise.resolve(bridge.invoke(cmd, args)).then(
      (value) => value as T,
      (reason) => Promise.reject(text(reason)),
    );
  } catch (reason) {
    return Promise.reject(text(reason));
  }
}

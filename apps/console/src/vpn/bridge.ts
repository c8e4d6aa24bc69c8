// The object that the desktop program's window layer injects before the page's script runs.
// See BRIDGE.md beside this project for the contract.

export const BRIDGE_GLOBAL = "__VELTRO_BRIDGE__";

export interface VeltroBridge {
  /** Runs a named backend command; resolves with its parsed JSON result, rejects with its error text. */
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  /** Subscribes to a named event; resolves with a listener id once delivery is in place. */
  listen(event: string, handler: (payload: unknown) => void): Promise<number>;
  /** Ends delivery to the listener with that id. */
  unlisten(event: string, id: number): Promise<void>;
}

export function isBridge(value: unknown): value is VeltroBridge {
  if (value === null || (typeof value !== "object" && typeof value !== "function")) return false;
  const b = value as Record<string, unknown>;
  return typeof b.invoke === "function" && typeof b.listen === "function" && typeof b.unlisten === "function";
}

/** Reads the injected bridge from a global object; never throws. */
export function findBridge(scope: unknown): VeltroBridge | null {
  try {
    const value = (scope as Record<string, unknown> | null | undefined)?.[BRIDGE_GLOBAL];
    return isBridge(value) ? value : null;
  } catch {
    return null;
  }
}

/** Any rejection reason as the plain text the contract promises. */
export function errorText(reason: unknown): string {
  if (typeof reason === "string") return reason;
  if (reason instanceof Error) return reason.message;
  try {
    return JSON.stringify(reason) ?? String(reason);
  } catch {
    return String(reason);
  }
}

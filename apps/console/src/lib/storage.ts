// Browser storage, wrapped: a missing or throwing localStorage never breaks the page.

export const GATEWAY_KEY = "veltro.gateway";

function storage(): Storage | null {
  try {
    const s = globalThis.localStorage;
    return s && typeof s.getItem === "function" ? s : null;
  } catch {
    return null;
  }
}

export function readStoredGateway(): string {
  try {
    const value = storage()?.getItem(GATEWAY_KEY);
    return typeof value === "string" ? value : "";
  } catch {
    return "";
  }
}

/** Stores the trimmed endpoint; an empty one is not stored. */
export function storeGateway(endpoint: string): void {
  const trimmed = endpoint.trim();
  if (trimmed === "") return;
  try {
    storage()?.setItem(GATEWAY_KEY, trimmed);
  } catch {
    // Full or forbidden storage: the endpoint is simply not remembered.
  }
}

// Lazily loaded page-interface module: listen to and unlisten from desktop events.
// Kept free of imports from the main bundle so that it stays a small file of its own.

interface EventBridge {
  listen(event: string, handler: (payload: unknown) => void): Promise<number>;
  unlisten(event: string, id: number): Promise<void>;
}

export type UnlistenFn = () => void;

function bridge(): EventBridge {
  const b = (globalThis as Record<string, unknown>).__VELTRO_BRIDGE__ as Partial<EventBridge> | undefined;
  if (!b || typeof b.listen !== "function" || typeof b.unlisten !== "function") {
    throw "desktop bridge unavailable";
  }
  return b as EventBridge;
}

/**
 * Subscribes to a named event. Resolves once the desktop program has registered the
 * listener, with a function that ends delivery (calling it more than once is harmless).
 */
export async function listen(event: string, handler: (payload: unknown) => void): Promise<UnlistenFn> {
  const b = bridge();
  let open = true;
  const id = await b.listen(event, (payload) => {
    if (open) handler(payload);
  });
  return () => {
    if (!open) return;
    open = false;
    try {
      Promise.resolve(b.unlisten(event, id)).catch(() => undefined);
    } catch {
      // A bridge that throws here has nothing left to deliver to us.
    }
  };
}

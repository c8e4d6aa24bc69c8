import { sampleBundle } from "./sample";
import type { ConsoleData, DataBundle } from "./types";

/** Where the management service listens when the page is built without a setting. */
export const DEFAULT_API_BASE = "http://127.0.0.1:8787";
/** Each request, body included, is abandoned after this long. */
export const API_TIMEOUT_MS = 1500;

/** An absolute base address without trailing slashes; the default when unset or blank. */
export function normalizeBase(value: unknown): string {
  if (typeof value !== "string") return DEFAULT_API_BASE;
  const trimmed = value.trim().replace(/\/+$/, "");
  return trimmed === "" ? DEFAULT_API_BASE : trimmed;
}

/** The management API's base address, fixed when the page is built. */
export const apiBase: string = normalizeBase(import.meta.env.VITE_VELTRO_API_BASE);

export type BundleKey = keyof DataBundle;

/** The nine resources, in the order in which they are requested. */
export const RESOURCES: ReadonlyArray<readonly [BundleKey, string]> = [
  ["profiles", "/api/profiles"],
  ["users", "/api/users"],
  ["devices", "/api/devices"],
  ["gateways", "/api/gateways"],
  ["sites", "/api/sites"],
  ["policies", "/api/policies"],
  ["sessions", "/api/sessions"],
  ["audit", "/api/audit"],
  ["overview", "/api/overview"],
];

export class ApiError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "ApiError";
  }
}

export interface FetchOptions {
  base?: string;
  fetch?: typeof fetch;
  timeoutMs?: number;
}

/** One GET of the base address followed by the path, read as JSON within the time limit. */
export async function fetchApi(path: string, options: FetchOptions = {}): Promise<unknown> {
  const base = options.base ?? apiBase;
  const doFetch = options.fetch ?? globalThis.fetch.bind(globalThis);
  const timeoutMs = options.timeoutMs ?? API_TIMEOUT_MS;
  const abort = new AbortController();
  let timer: ReturnType<typeof setTimeout> | undefined;
  const deadline = new Promise<never>((_, reject) => {
    timer = setTimeout(() => {
      abort.abort();
      reject(new ApiError(`${path} timed out`));
    }, timeoutMs);
  });
  const work = (async () => {
    const response = await doFetch(base + path, {
      method: "GET",
      credentials: "omit",
      signal: abort.signal,
    });
    if (response.status < 200 || response.status > 299) {
      throw new ApiError(`${path} ${response.status}`);
    }
    const body = await response.text();
    try {
      return JSON.parse(body) as unknown;
    } catch {
      throw new ApiError(`${path} is not JSON`);
    }
  })();
  // The work may still settle after the deadline; its outcome is then of no interest.
  work.catch(() => undefined);
  try {
    return await Promise.race([work, deadline]);
  } finally {
    clearTimeout(timer);
  }
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

/**
 * Puts the nine answers together. A list that is not an array, or an overview that is
 * not an object, makes the whole answer unusable. Profile records take their use text
 * from `useCase` when the service sends one.
 */
export function bundleFromAnswers(answers: readonly unknown[]): DataBundle {
  if (answers.length !== RESOURCES.length) throw new ApiError("incomplete answer");
  const bundle: Record<string, unknown> = {};
  RESOURCES.forEach(([key, path], i) => {
    const value = answers[i];
    if (key === "overview") {
      if (!isRecord(value)) throw new ApiError(`${path} is not an object`);
    } else if (!Array.isArray(value)) {
      throw new ApiError(`${path} is not a list`);
    }
    bundle[key] = value;
  });
  bundle.profiles = (bundle.profiles as unknown[]).map((record) =>
    isRecord(record) && record.useCase !== undefined && record.useCase !== null
      ? { ...record, use: record.useCase }
      : record,
  );
  return bundle as unknown as DataBundle;
}

/**
 * Reads the nine resources side by side. All of them, or none: the first failure gives
 * the built-in sample. Never fails.
 */
export async function loadConsoleData(options: FetchOptions = {}): Promise<ConsoleData> {
  try {
    const answers = await Promise.all(RESOURCES.map(([, path]) => fetchApi(path, options)));
    return { bundle: bundleFromAnswers(answers), live: true };
  } catch {
    return { bundle: sampleBundle, live: false };
  }
}

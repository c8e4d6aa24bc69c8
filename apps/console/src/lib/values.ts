// Reading values from records that came from outside (the management service, the
// backend). Whatever their type, they come out as plain text for React to render as text.

export const DASH = "—";

export function isRecord(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

/** A field of a record, or undefined when the record is not an object. */
export function field(record: unknown, key: string): unknown {
  return isRecord(record) ? record[key] : undefined;
}

/** Any value as display text: strings as they are, null and undefined as a dash. */
export function asText(value: unknown): string {
  if (typeof value === "string") return value;
  if (value === null || value === undefined) return DASH;
  if (typeof value === "number" || typeof value === "boolean" || typeof value === "bigint") return String(value);
  try {
    const json = JSON.stringify(value);
    return json === undefined ? String(value) : json;
  } catch {
    return Object.prototype.toString.call(value);
  }
}

/** A field of a record as display text. */
export function text(record: unknown, key: string): string {
  return asText(field(record, key));
}

/** A list, or an empty one when the value is not an array. */
export function asList(value: unknown): unknown[] {
  return Array.isArray(value) ? value : [];
}

/** A text list field: an array shows its entries, a lone value shows as one entry. */
export function textList(record: unknown, key: string): string[] {
  const value = field(record, key);
  if (Array.isArray(value)) return value.map(asText);
  if (value === null || value === undefined) return [];
  return [asText(value)];
}

export function count(value: unknown): number {
  return Array.isArray(value) ? value.length : 0;
}

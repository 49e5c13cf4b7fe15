// The types of generate.mjs for the front end's tests.
export function typeOf(kind: string, table: unknown): string;
export function generate(table: unknown): string;

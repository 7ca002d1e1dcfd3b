// JSON answers of the service, read so that no integer loses digits: a whole
// number beyond 2^53 - 1 (a 64-bit permission mask, an id) cannot be held by
// a JavaScript number, so it is handed on as its decimal text instead, which
// every reader of such fields accepts. Everything else parses as JSON.parse
// reads it.

const MAX_SAFE = BigInt(Number.MAX_SAFE_INTEGER);

// A string token is skipped whole so that digits inside text stay untouched;
// a whole integer token of 16 digits or more (not the fraction or exponent of
// another number) is the only candidate.
const TOKEN = /"(?:[^"\\]|\\.)*"|(?<![\d.eE+-])-?\d{16,}(?![\d.eE])/g;

export function parseJsonExact(text: string): unknown {
  if (!/\d{16}/.test(text)) return JSON.parse(text);
  const kept = text.replace(TOKEN, (token) => {
    if (token.startsWith('"')) return token;
    const value = BigInt(token);
    return value > MAX_SAFE || value < -MAX_SAFE ? `"${token}"` : token;
  });
  return JSON.parse(kept);
}

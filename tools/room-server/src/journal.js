// The signalling journal: one JSON object a line, in the order the server saw
// or sent the messages. Tokens are never written.
import { appendFileSync } from 'node:fs';

export class Journal {
  constructor(file) {
    this.file = file;
  }

  write(entry) {
    if (!this.file) return;
    const line = JSON.stringify({ time: new Date().toISOString(), ...entry }, (_k, v) =>
      typeof v === 'bigint' ? Number(v) : v);
    appendFileSync(this.file, line + '\n');
  }
}

// The open server's structure, one for the page: the sidebar, the channel
// page and the top bar all show this copy, and every re-read and local change
// goes through it. Reads are numbered as they start; an answer is dropped when
// a later read or a local change is already shown, so an older answer never
// replaces a newer one.
import { canonicalStructure, withStreamLive } from "./channelTree";
import { parseServerStructure, type ServerStructure } from "./serverRecords";

export type StructureSnapshot = {
  readonly serverId: string;
  readonly structure: ServerStructure | null;
  // Reads of this server still running.
  readonly reading: number;
  // The failure of the latest read, null once one succeeds.
  readonly failure: unknown;
};

export type StructureStoreDeps = {
  read: (serverId: string) => Promise<unknown>;
  // Called after a re-read replaced a shown structure with a different one.
  changed: () => void;
};

export class ServerStructureStore {
  private snapshot: StructureSnapshot = { serverId: "", structure: null, reading: 0, failure: null };
  private canonical = "";
  private issued = 0;
  private shownSeq = 0;
  // Live flags of stream channels heard since reads began: channel id to the
  // flag and the number of the last read started before it was heard.
  private readonly live = new Map<string, { isLive: boolean; seq: number }>();
  private readonly listeners = new Set<() => void>();

  constructor(private readonly deps: StructureStoreDeps) {}

  getSnapshot = (): StructureSnapshot => this.snapshot;

  subscribe = (fn: () => void): (() => void) => {
    this.listeners.add(fn);
    return () => {
      this.listeners.delete(fn);
    };
  };

  structureOf(serverId: string): ServerStructure | null {
    return this.snapshot.serverId === serverId ? this.snapshot.structure : null;
  }

  // Another server empties the shown structure until its own arrives; answers
  // for the previous server are dropped from then on.
  open(serverId: string): void {
    if (this.snapshot.serverId === serverId) return;
    this.shownSeq = ++this.issued;
    this.live.clear();
    this.show({ serverId, structure: null, reading: 0, failure: null }, "");
  }

  // Reads the structure and adopts it when nothing newer is shown meanwhile.
  // The parsed answer is returned either way and a failure is thrown to the
  // caller; a quiet read's failure is not kept for the sidebar to show.
  async reload(serverId: string, options: { quiet?: boolean } = {}): Promise<ServerStructure> {
    const seq = ++this.issued;
    const current = () => serverId === this.snapshot.serverId;
    if (current()) this.show({ ...this.snapshot, reading: this.snapshot.reading + 1 }, this.canonical);
    let next: ServerStructure;
    try {
      next = parseServerStructure(await this.deps.read(serverId));
    } catch (e) {
      if (current()) {
        const kept = seq < this.shownSeq || options.quiet ? this.snapshot.failure : (e ?? new Error(""));
        this.show({ ...this.snapshot, reading: this.done(), failure: kept }, this.canonical);
      }
      throw e;
    }
    if (!current()) return next;
    next = this.withLiveSince(next, seq);
    const adopt = seq >= this.shownSeq && next.id === serverId;
    if (adopt) this.shownSeq = seq;
    const canonical = adopt ? canonicalStructure(next) : this.canonical;
    const differs = canonical !== this.canonical;
    const hadOne = this.snapshot.structure !== null;
    this.show(
      {
        ...this.snapshot,
        structure: differs ? next : this.snapshot.structure,
        reading: this.done(),
        failure: adopt ? null : this.snapshot.failure,
      },
      canonical,
    );
    if (differs && hadOne) this.deps.changed();
    return next;
  }

  // A change made here (a created, edited or moved channel, a live flag) is
  // shown at once and outranks every read started before it.
  update(serverId: string, change: (s: ServerStructure) => ServerStructure): ServerStructure | null {
    const current = this.structureOf(serverId);
    if (!current) return null;
    const next = change(current);
    this.shownSeq = ++this.issued;
    this.show({ ...this.snapshot, structure: next }, canonicalStructure(next));
    return next;
  }

  // A stream's live flag, from its topic or its room page. It does not
  // outrank reads in flight (their answers may carry other changes); a read
  // that started before the flag was heard gets the flag laid over it.
  setLive(serverId: string, channelId: string, isLive: boolean): void {
    const current = this.structureOf(serverId);
    if (!current) return;
    this.live.set(channelId, { isLive, seq: this.issued });
    const next = withStreamLive(current, channelId, isLive);
    if (next !== current) this.show({ ...this.snapshot, structure: next }, canonicalStructure(next));
  }

  private withLiveSince(structure: ServerStructure, seq: number): ServerStructure {
    let out = structure;
    for (const [channelId, flag] of this.live) {
      if (flag.seq >= seq) out = withStreamLive(out, channelId, flag.isLive);
      else this.live.delete(channelId);
    }
    return out;
  }

  private done(): number {
    return Math.max(0, this.snapshot.reading - 1);
  }

  private show(snapshot: StructureSnapshot, canonical: string): void {
    this.snapshot = snapshot;
    this.canonical = canonical;
    for (const fn of [...this.listeners]) fn();
  }
}

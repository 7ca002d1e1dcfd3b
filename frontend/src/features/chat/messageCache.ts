import type { Message } from "../../service/messages/records";

// Page-wide cache of each channel's newest page, as the service returned it
// (newest first). Any local change or live event of a channel drops its entry.

export const CHANNEL_PAGE_FRESH_MS = 15000;

export interface ChannelPageCaller {
  newestPage(channelId: string): Promise<Message[]>;
}

interface Entry {
  page: Message[];
  fetchedAt: number;
}

export class ChannelMessageCache {
  private readonly entries = new Map<string, Entry>();
  private readonly inFlight = new Map<string, Promise<Message[]>>();

  constructor(
    private readonly caller: ChannelPageCaller,
    private readonly now: () => number = () => Date.now(),
  ) {}

  // The fresh page, if there is one, to show before any request.
  peekFresh(channelId: string): Message[] | null {
    const entry = this.entries.get(channelId);
    return entry && this.now() - entry.fetchedAt < CHANNEL_PAGE_FRESH_MS ? entry.page : null;
  }

  newestPage(channelId: string): Promise<Message[]> {
    const fresh = this.peekFresh(channelId);
    if (fresh) return Promise.resolve(fresh);
    const pending = this.inFlight.get(channelId);
    if (pending) return pending;
    const request = this.caller.newestPage(channelId).then(
      (page) => {
        if (this.inFlight.get(channelId) === request) {
          this.inFlight.delete(channelId);
          this.entries.set(channelId, { page, fetchedAt: this.now() });
        }
        return page;
      },
      (error: unknown) => {
        if (this.inFlight.get(channelId) === request) this.inFlight.delete(channelId);
        throw error;
      },
    );
    this.inFlight.set(channelId, request);
    return request;
  }

  drop(channelId: string): void {
    this.entries.delete(channelId);
    this.inFlight.delete(channelId);
  }
}

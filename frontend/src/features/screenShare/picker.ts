// The picker's sources: the host's listing (served from the page-wide cache
// while fresh), the tab and selection over it, and the refresh while the
// picker stays open.
import { includesSystemAudio } from "./presets";
import { errorMessage, readCapabilities, readSources, type Capabilities, type Source } from "./records";
import type { ShareCore, TimerId } from "./shareCore";
import { SourceCache, keptSelection, noSourcesText, pageSourceCache, sourcesOfTab, visibleSources, type SourceTab } from "./sources";
import { shareTexts } from "./texts";

export const SOURCE_REFRESH_MS = 8000;

export class SourcePicker {
  private readonly cache: SourceCache;
  private sourceTimer: TimerId | null = null;
  // The listing that runs, for a start to wait on.
  round: Promise<void> | null = null;

  constructor(private readonly core: ShareCore) {
    this.cache = core.deps.sourceCache ?? pageSourceCache;
  }

  shownSources(): Source[] {
    return sourcesOfTab(this.core.s.sources, this.core.s.tab);
  }

  selectedSource(): Source | null {
    const s = this.core.s;
    return s.sources.find((source) => source.id === s.selectedSourceId) ?? null;
  }

  audioIncluded(): boolean {
    const s = this.core.s;
    return includesSystemAudio(s.preset, s.audioSwitch, s.capabilities.supportsSystemAudio, this.selectedSource());
  }

  close() {
    this.core.update({ pickerOpen: false, settingsOpen: false });
    this.stopRefresh();
  }

  setTab(tab: SourceTab) {
    this.core.update({ tab });
    this.core.update({ selectedSourceId: keptSelection(this.shownSources(), this.core.s.selectedSourceId) });
  }

  selectSource(id: string) {
    if (this.shownSources().some((source) => source.id === id)) this.core.update({ selectedSourceId: id });
  }

  load(options: { preferCache?: boolean; silent?: boolean } = {}): Promise<void> {
    const round = this.list(options);
    this.round = round;
    return round.finally(() => {
      if (this.round === round) this.round = null;
    });
  }

  private async list(options: { preferCache?: boolean; silent?: boolean }): Promise<void> {
    const core = this.core;
    const cached = options.preferCache ? this.cache.fresh(core.timers.now()) : null;
    if (cached) {
      this.applyListing(cached.sources, cached.error, cached.capabilities);
      return;
    }
    if (!options.silent) core.update({ loading: true });
    try {
      const listed = readSources(await core.deps.host.capture.listSources());
      const capabilities = readCapabilities(await core.deps.host.capture.getCapabilities());
      const sources = visibleSources(listed);
      const error = sources.length > 0 ? "" : noSourcesText(listed, capabilities);
      this.cache.keep({ fetchedAt: core.timers.now(), sources, error, capabilities });
      this.applyListing(sources, error, capabilities);
    } catch (err) {
      if (core.s.pickerOpen) {
        core.update({ error: errorMessage(err) || shareTexts.sourcesFailed, sources: [], selectedSourceId: "" });
      }
    } finally {
      if (!options.silent) core.update({ loading: false });
    }
  }

  private applyListing(sources: Source[], error: string, capabilities: Capabilities) {
    const core = this.core;
    core.update({ sources, capabilities });
    core.update({ selectedSourceId: keptSelection(this.shownSources(), core.s.selectedSourceId) });
    if (error && core.s.pickerOpen) core.update({ error });
  }

  startRefresh() {
    if (this.sourceTimer !== null) return;
    const core = this.core;
    this.sourceTimer = core.timers.setInterval(() => {
      if (!core.s.pickerOpen) return this.stopRefresh();
      if (!core.s.starting && !core.startRunning && !core.stopRunning) void this.load({ silent: true });
    }, SOURCE_REFRESH_MS);
  }

  stopRefresh() {
    if (this.sourceTimer !== null) this.core.timers.clearInterval(this.sourceTimer);
    this.sourceTimer = null;
  }
}

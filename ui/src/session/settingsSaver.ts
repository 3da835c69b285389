// Settings saves, one `settings_set` at a time. Replies can settle out of order on the back end
// (each command is its own job), so a second save is never sent while one runs: the changes
// made meanwhile wait and go out together, merged over what the first reply saved. When nothing
// is left to send the page shows the saved record, never a guess.
import type { ApiError, Envelope } from "../api/envelope";
import type { Settings } from "../api/types";

export interface SaveOutcome {
  ok: boolean;
  /** The last failure of this burst of saves, or null when every save of it succeeded. */
  error: ApiError | null;
  /** The settings as saved once the burst ended. */
  settings: Settings;
}

export class SettingsSaver {
  private saved: Settings;
  private inflight = false;
  private queued: Partial<Settings> | null = null;
  private optimistic = false;
  private burstError: ApiError | null = null;
  private waiters: ((outcome: SaveOutcome) => void)[] = [];

  constructor(
    initial: Settings,
    private readonly send: (settings: Settings) => Promise<Envelope<Settings>>,
    private readonly show: (settings: Settings) => void,
  ) {
    this.saved = initial;
  }

  /** The record the back end last answered (or the session adopted). */
  adopt(settings: Settings): void {
    this.saved = settings;
  }

  get busy(): boolean {
    return this.inflight;
  }

  /**
   * Saves a change over the saved settings and the changes not yet answered. With `optimistic`
   * the page shows the change at once (the quick toggles); otherwise only after the answer.
   */
  save(change: Partial<Settings>, optimistic = false): Promise<SaveOutcome> {
    this.queued = { ...(this.queued ?? {}), ...change };
    if (optimistic) this.optimistic = true;
    const done = new Promise<SaveOutcome>((resolve) => this.waiters.push(resolve));
    if (this.optimistic) this.show({ ...this.saved, ...this.pendingView(), ...this.queued });
    if (!this.inflight) void this.flush();
    return done;
  }

  private sending: Partial<Settings> | null = null;

  // Read through a method: the field changes across the await, which narrowing cannot see.
  private waiting(): Partial<Settings> | null {
    return this.queued;
  }

  private pendingView(): Partial<Settings> {
    return this.sending ?? {};
  }

  private async flush(): Promise<void> {
    this.inflight = true;
    while (this.waiting() !== null) {
      this.sending = this.queued;
      this.queued = null;
      let reply: Envelope<Settings>;
      try {
        reply = await this.send({ ...this.saved, ...this.sending });
      } catch {
        reply = { ok: false, data: null, error: { code: "internal", message: "chiamata al comando non riuscita" } };
      }
      if (reply.ok) this.saved = reply.data;
      else this.burstError = reply.error;
      this.sending = null;
      const next = this.waiting();
      if (next !== null && this.optimistic) this.show({ ...this.saved, ...next });
    }
    this.inflight = false;
    const outcome: SaveOutcome = { ok: this.burstError === null, error: this.burstError, settings: this.saved };
    const waiters = this.waiters;
    this.waiters = [];
    this.burstError = null;
    this.optimistic = false;
    this.show(this.saved);
    for (const resolve of waiters) resolve(outcome);
  }
}

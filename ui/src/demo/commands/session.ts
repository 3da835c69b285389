// Demo commands: session.
import { okReply } from "../../api/envelope";
import type { Settings } from "../../api/types";
import { estimateStrength, randomUuid } from "../codes";
import type { DemoContext, Handlers } from "../context";
import { isText } from "../context";

export function sessionCommands(
  ctx: DemoContext,
): Pick<
  Handlers,
  "clipboard_copy" | "session_touch" | "hardware_key_cancel" | "generator_generate" | "strength_estimate" | "settings_get" | "settings_set"
> {
  const { INVALID, putOnClipboard, generate } = ctx;
  return {
    clipboard_copy: ({ value }) => {
      if (!isText(value) || value.length < 1 || value.length > 4096) return INVALID("testo non valido");
      return okReply(putOnClipboard(value));
    },

    session_touch: () => okReply(null),
    hardware_key_cancel: () => okReply(null),

    generator_generate: ({ options: o }) => generate(o),
    strength_estimate: ({ password }) => (isText(password) ? okReply(estimateStrength(password)) : INVALID()),

    settings_get: () => okReply({ ...ctx.settings }),

    settings_set: ({ settings: s }) => {
      if (typeof s !== "object" || s === null) return INVALID();
      const whole = (v: unknown, lo: number, hi: number) => Number.isInteger(v) && (v as number) >= lo && (v as number) <= hi;
      const bool = (v: unknown) => typeof v === "boolean";
      if (!whole(s.autoLockMinutes, 0, 240) || !whole(s.clipboardClearSeconds, 10, 90)) return INVALID("valore fuori intervallo");
      if (!["it", "en", "system"].includes(s.language) || !["dark", "light", "system"].includes(s.theme))
        return INVALID("valore non valido");
      for (const key of ["lockOnSleep", "lockOnScreenLock", "lockOnMinimize", "screenCaptureProtection"])
        if (!bool(s[key])) return INVALID();
      if ("breachCheck" in s && !bool(s.breachCheck)) return INVALID();
      if ("quickUnlockDays" in s && !whole(s.quickUnlockDays, 1, 30)) return INVALID();
      if ("updateChannel" in s && !["stable", "beta"].includes(s.updateChannel)) return INVALID();
      if ("installationStats" in s && !bool(s.installationStats)) return INVALID();
      const next: Settings = {
        autoLockMinutes: s.autoLockMinutes,
        lockOnSleep: s.lockOnSleep,
        lockOnScreenLock: s.lockOnScreenLock,
        lockOnMinimize: s.lockOnMinimize,
        clipboardClearSeconds: s.clipboardClearSeconds,
        screenCaptureProtection: s.screenCaptureProtection,
        language: s.language,
        theme: s.theme,
        breachCheck: s.breachCheck ?? ctx.settings.breachCheck,
        quickUnlockDays: s.quickUnlockDays ?? ctx.settings.quickUnlockDays,
        updateChannel: s.updateChannel ?? ctx.settings.updateChannel,
        installationStats: s.installationStats ?? ctx.settings.installationStats,
      };
      if (!next.installationStats) ctx.installationId = null;
      else if (!ctx.settings.installationStats) ctx.installationId = randomUuid();
      ctx.settings = next;
      return okReply({ ...ctx.settings });
    },
  };
}

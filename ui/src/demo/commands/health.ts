// Demo commands: health.
import { errReply, okReply } from "../../api/envelope";
import { estimateStrength } from "../codes";
import { BREACH_TABLE, TOTP_SITES } from "../sample";
import type { DemoContext, Handlers } from "../context";
import { DAY, now, hostOf } from "../context";

export function healthCommands(ctx: DemoContext): Pick<Handlers, "password_health" | "breach_check"> {
  const { open, LOCKED, liveEntries } = ctx;
  return {
    password_health: () => {
      const rec = open();
      if (!rec) return LOCKED();
      const t = now();
      const logins = liveEntries(rec).filter((i) => i.kind === "login" && i.password);
      const weak = logins.filter((i) => estimateStrength(i.password!).score < 3).map((i) => i.id);
      const byPassword = new Map<string, string[]>();
      for (const i of logins) byPassword.set(i.password!, [...(byPassword.get(i.password!) ?? []), i.id]);
      const reused = [...byPassword.values()].filter((g) => g.length >= 2);
      const old = logins.filter((i) => t - (i.history[0]?.changedAt ?? i.createdAt) > 365 * DAY).map((i) => i.id);
      const missingTotp = logins.filter((i) => !i.totp && TOTP_SITES.includes(hostOf(i.urls[0]) ?? "")).map((i) => i.id);
      return okReply({
        checked: logins.length,
        checkedAt: t,
        summary: { weak: weak.length, reused: reused.reduce((n, g) => n + g.length, 0), old: old.length, missingTotp: missingTotp.length },
        weak,
        reused,
        old,
        missingTotp,
      });
    },

    breach_check: () => {
      const rec = open();
      if (!rec) return LOCKED();
      if (!ctx.settings.breachCheck) return errReply("unsupported", "controllo disattivato");
      const logins = liveEntries(rec).filter((i) => i.kind === "login" && i.password);
      const breached = logins
        .filter((i) => BREACH_TABLE[i.password!] !== undefined)
        .map((i) => ({ id: i.id, count: BREACH_TABLE[i.password!] }));
      return okReply({ checked: logins.length, breached });
    },
  };
}

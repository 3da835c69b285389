// Demo commands: updates.
import { okReply } from "../../api/envelope";
import type { DemoContext, Handlers } from "../context";

export function updatesCommands(
  ctx: DemoContext,
): Pick<Handlers, "update_check" | "update_install" | "installation_info" | "account_open"> {
  const { INVALID, options } = ctx;
  return {
    update_check: () =>
      okReply({
        currentVersion: "0.1.0",
        available: !!options.update,
        version: options.update?.version ?? null,
        notes: null,
        critical: options.update?.critical ?? false,
      }),
    update_install: () => okReply({ state: "not_available" }),

    installation_info: () => okReply({ enabled: ctx.settings.installationStats, id: ctx.installationId, pendingDelete: false }),

    account_open: ({ page, lang }) => (page === "devices" && (lang === "it" || lang === "en") ? okReply(null) : INVALID()),
  };
}

// Demo commands: transfer.
import { okReply } from "../../api/envelope";
import { blankItem } from "../sample";
import type { DemoContext, Handlers } from "../context";
import { now, isText, hostOf } from "../context";

export function transferCommands(ctx: DemoContext): Pick<Handlers, "import_preview" | "import_commit" | "export_file"> {
  const { DOCUMENTS, open, LOCKED, INVALID, passwordCheck, isReply, importFile, importPlan } = ctx;
  return {
    import_preview: ({ path, options: o }) => {
      const found = importFile({ path });
      if (isReply(found)) return found;
      const file = found.file;
      const csv =
        file.kind === "unknown_csv" || o?.format === "generic"
          ? {
              delimiter: file.delimiter,
              columns: file.headers?.length ?? 0,
              headers: file.headers,
              suggested: {
                delimiter: file.delimiter,
                hasHeader: true,
                title: 0,
                url: 1,
                username: 2,
                password: 3,
                notes: null,
                totp: null,
                folder: null,
                tags: null,
                favorite: null,
              },
            }
          : null;
      if (file.kind === "unknown_csv" && o?.format !== "generic") return okReply({ path: file.path, format: null, counts: null, csv });
      const plan = importPlan(file, o ?? {});
      if (isReply(plan)) return plan;
      return okReply({ path: file.path, format: o?.format === "generic" ? "generic" : "chrome", counts: plan.counts, csv });
    },

    import_commit: ({ path, options: o }) => {
      const found = importFile({ path });
      if (isReply(found)) return found;
      if (found.file.kind === "unknown_csv" && o?.format !== "generic") return INVALID("formato non riconosciuto");
      const plan = importPlan(found.file, o ?? {});
      if (isReply(plan)) return plan;
      const rec = open()!;
      const t = now();
      for (const row of plan.rows) {
        const url = plan.map.url !== null ? row[plan.map.url] : "";
        const title = (plan.map.title !== null ? row[plan.map.title] : "") || hostOf(url) || "Senza titolo";
        const item = blankItem("login", title, t);
        item.urls = url ? [url] : [];
        item.username = plan.map.username !== null ? row[plan.map.username] || null : null;
        item.password = plan.map.password !== null ? row[plan.map.password] || null : null;
        rec.items.set(item.id, item);
      }
      rec.revision += 1;
      const counts = plan.counts as { skipped: number; duplicates: number };
      return okReply({
        imported: plan.rows.length,
        foldersCreated: 0,
        foldersReused: 0,
        skipped: counts.skipped,
        duplicates: counts.duplicates,
      });
    },

    export_file: ({ format, path, masterPassword, pin }) => {
      const rec = open();
      if (!rec) return LOCKED();
      if (!["chrome_csv", "bitwarden_csv", "quorel_json"].includes(format)) return INVALID("formato non valido");
      const denied = passwordCheck(rec, masterPassword, pin);
      if (denied) return denied;
      const live = [...rec.items.values()].filter((i) => i.trashedAt === null);
      const json = format === "quorel_json";
      const exported = json ? live.length : live.filter((i) => i.kind === "login").length;
      return okReply({
        path: isText(path) && path ? path : `${DOCUMENTS}\\quorel-export.${json ? "json" : "csv"}`,
        exported,
        skipped: live.length - exported,
        warning: "plaintext_file",
      });
    },
  };
}

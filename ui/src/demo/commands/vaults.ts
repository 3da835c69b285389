// Demo commands: vaults.
import { errReply, okReply, type ErrorCode } from "../../api/envelope";
import { estimateStrength, makeSecretKey, readSecretKey } from "../codes";
import { blankItem } from "../sample";
import type { DemoContext, Handlers } from "../context";
import { DAY, COLLATOR, now, isText, hasControl } from "../context";

export function vaultsCommands(
  ctx: DemoContext,
): Pick<
  Handlers,
  | "vault_list"
  | "vault_create"
  | "vault_open_file"
  | "vault_rename"
  | "vault_forget"
  | "vault_unlock"
  | "vault_lock"
  | "emergency_kit_save"
  | "quick_unlock_status"
  | "quick_unlock_set"
> {
  const {
    world,
    DOCUMENTS,
    quickUnlockAvailable,
    vaults,
    newVault,
    open,
    LOCKED,
    INVALID,
    listed,
    lock,
    keyCheck,
    refreshInfo,
    liveEntries,
    quickStatus,
  } = ctx;
  return {
    vault_list: () =>
      okReply(
        listed()
          .map(refreshInfo)
          .map((info) => ({ ...info }))
          .sort((a, b) => COLLATOR.compare(a.name, b.name) || (a.path < b.path ? -1 : a.path > b.path ? 1 : 0)),
      ),

    vault_create: ({ name, masterPassword }) => {
      const trimmed = isText(name) ? name.trim() : "";
      if (trimmed.length < 1 || trimmed.length > 64) return INVALID("nome non valido");
      const lower = trimmed.toLowerCase();
      if (
        [...vaults.values()].some(
          (v) => (!v.info.external && v.fileName.toLowerCase() === lower) || (!v.forgotten && v.info.name.toLowerCase() === lower),
        )
      ) {
        return errReply("already_exists", "esiste già una cassaforte con questo nome");
      }
      if (!isText(masterPassword) || !estimateStrength(masterPassword).acceptableAsPrimary)
        return errReply("weak_password", "password troppo debole");
      const rec = newVault(trimmed, masterPassword, makeSecretKey(), []);
      ctx.openId = rec.info.id;
      return okReply({ vault: { ...refreshInfo(rec) }, secretKey: rec.secretKey });
    },

    vault_open_file: ({ path }) => {
      if (isText(path)) {
        const rec = [...vaults.values()].find((v) => v.info.path === path);
        if (!rec) return errReply("not_found", "file non trovato");
        rec.forgotten = false;
        return okReply({ ...refreshInfo(rec) });
      }
      if (ctx.vaultFileDialog === "cancel") return errReply("cancelled", "operazione annullata dall'utente");
      if (ctx.vaultFileDialog === "invalid") return INVALID("non è un file di cassaforte di Quorel Vedu (.quorel)");
      if (ctx.vaultFileDialog === "duplicate") return errReply("already_exists", "cassaforte già nell'elenco");
      const external = world.external;
      let rec = [...vaults.values()].find((v) => v.info.path === external.path);
      if (!rec || !ctx.externalAdded) {
        ctx.externalAdded = true;
        rec = newVault(
          external.name,
          world.masterPassword,
          makeSecretKey(),
          [blankItem("note", external.noteTitle, now())],
          true,
          external.path,
        );
        rec.secretKeyStored = false;
      }
      rec.forgotten = false;
      return okReply({ ...refreshInfo(rec) });
    },

    vault_rename: ({ vaultId, name }) => {
      const rec = isText(vaultId) ? vaults.get(vaultId) : undefined;
      if (!rec || rec.forgotten) return errReply("not_found", "cassaforte sconosciuta");
      const trimmed = isText(name) ? name.trim() : "";
      if (!trimmed) {
        rec.info.name = rec.fileName;
        return okReply({ ...refreshInfo(rec) });
      }
      if (trimmed.length > 64 || hasControl(trimmed)) return INVALID("nome non valido");
      if (listed().some((v) => v !== rec && v.info.name.toLowerCase() === trimmed.toLowerCase())) {
        return errReply("already_exists", "esiste già una cassaforte con questo nome");
      }
      rec.info.name = trimmed;
      return okReply({ ...refreshInfo(rec) });
    },

    vault_forget: ({ vaultId, path }) => {
      // Without an id, an external entry by its path (how a file that cannot be read leaves the list).
      const rec = isText(vaultId)
        ? vaults.get(vaultId)
        : isText(path) && vaultId == null
          ? [...vaults.values()].find((v) => v.info.external && v.info.path === path)
          : undefined;
      if (!rec || rec.forgotten) return errReply("not_found", "cassaforte sconosciuta");
      if (rec.info.id === ctx.openId || rec.info.id === ctx.recoveryId) return INVALID("cassaforte aperta");
      rec.forgotten = true;
      rec.info.name = rec.fileName;
      return okReply(null);
    },

    vault_unlock: ({ vaultId, masterPassword, secretKey, options: opts }) => {
      const o = (typeof opts === "object" && opts) || {};
      let typedKey: string | null = null;
      if (isText(secretKey) && secretKey.trim() !== "") {
        typedKey = readSecretKey(secretKey);
        if (!typedKey) return errReply("secret_key_invalid", "chiave segreta non valida");
      }
      if (ctx.failures >= 5) {
        ctx.failures = 0;
        return errReply("rate_limited", "troppi tentativi");
      }
      const rec = isText(vaultId) ? vaults.get(vaultId) : undefined;
      if (!rec || rec.forgotten) return errReply("not_found", "cassaforte sconosciuta");
      if (!typedKey && !rec.secretKeyStored && !o.quickUnlock) return errReply("secret_key_missing", "chiave segreta non salvata");
      const requiresKey = rec.hwKeys.length > 0;
      if (o.quickUnlock) {
        if (o.acceptRollback || o.acceptDowngrade) return INVALID("conferme non ammesse");
        if (requiresKey || !(rec.quickUnlockUntil !== null && rec.quickUnlockUntil > now())) {
          return errReply("quick_unlock_password_required", "serve la password principale");
        }
        if (ctx.quickUnlockOutcome !== null) {
          const code = ctx.quickUnlockOutcome as ErrorCode;
          ctx.quickUnlockOutcome = null;
          if (code === "quick_unlock_password_required") rec.quickUnlockUntil = null;
          return errReply(code, "Windows Hello non riuscito");
        }
      } else {
        if (requiresKey) {
          if (!o.useHardwareKey) return errReply("hardware_key_required", "serve la chiave hardware");
          const key = keyCheck(false, o.hardwareKeyPin);
          if (key) return key;
        }
        // The typed Secret Key, then the one kept here: a wrong typed key does not stop the kept one.
        const keyOpens = typedKey === rec.secretKey || rec.secretKeyStored;
        if (masterPassword !== rec.masterPassword || !keyOpens) {
          ctx.failures += 1;
          return errReply("unlock_failed", "password o chiave segreta errata");
        }
        if (rec.expectKey && !requiresKey && !o.acceptDowngrade)
          return errReply("hardware_key_downgrade", "il file non richiede più la chiave");
      }
      if (rec.rollback && !o.acceptRollback) return errReply("rollback", "copia più vecchia");
      rec.expectKey = requiresKey;
      rec.rollback = false;
      if (typedKey === rec.secretKey) rec.secretKeyStored = true;
      ctx.failures = 0;
      ctx.openId = rec.info.id;
      ctx.recoveryId = null;
      return okReply({ itemCount: liveEntries(rec).length });
    },

    vault_lock: () => {
      lock("manual");
      return okReply(null);
    },

    emergency_kit_save: ({ vaultId }) => {
      const rec = open();
      if (!rec || rec.info.id !== vaultId) return LOCKED();
      return okReply({ path: `${DOCUMENTS}\\Quorel-Kit-${rec.info.name}.pdf` });
    },

    quick_unlock_status: () => {
      const rec = open();
      return rec ? okReply(quickStatus(rec)) : LOCKED();
    },

    quick_unlock_set: ({ enabled, masterPassword }) => {
      const rec = open();
      if (!rec) return LOCKED();
      if (!enabled) {
        rec.quickUnlockUntil = null;
        return okReply(quickStatus(rec));
      }
      if (rec.hwKeys.length > 0) return errReply("unsupported", "non disponibile con la chiave hardware");
      if (!quickUnlockAvailable) return errReply("quick_unlock_unavailable", "sblocco rapido non disponibile");
      if (!isText(masterPassword) || !masterPassword) return INVALID("password mancante");
      if (masterPassword !== rec.masterPassword) {
        ctx.failures += 1;
        return errReply("unlock_failed", "password errata");
      }
      if (ctx.quickUnlockOutcome === "cancelled") {
        ctx.quickUnlockOutcome = null;
        return errReply("cancelled", "operazione annullata dall'utente");
      }
      rec.quickUnlockUntil = now() + ctx.settings.quickUnlockDays * DAY;
      return okReply(quickStatus(rec));
    },
  };
}

// Demo commands: items.
import { errReply, okReply } from "../../api/envelope";
import { fakeTotp, randomHex32, readTotpUri } from "../codes";
import { blankItem, type DemoItem } from "../sample";
import type { DemoContext, Handlers, Args } from "../context";
import { now, clone, isText } from "../context";

// Search, the windowed list and the counts of the sidebar.
function itemsListCommands(ctx: DemoContext): Pick<Handlers, "items_search" | "items_window" | "items_counts"> {
  const { open, LOCKED, INVALID, summary, ordered } = ctx;
  // The items a search keeps, in the order of its sort.
  const searchRows = (rec: NonNullable<ReturnType<typeof open>>, q: string, filters: unknown, sort: unknown): DemoItem[] => {
    const f = ((typeof filters === "object" && filters) || {}) as Record<string, unknown>;
    const terms = q.trim().toLowerCase().split(/\s+/).filter(Boolean);
    return ordered(rec, sort === "modified" || sort === "created" ? sort : "title")
      .filter(({ item, text }) => {
        if (f.scope === "trash" ? item.trashedAt === null : item.trashedAt !== null) return false;
        if (f.scope === "favorites" && !item.favorite) return false;
        if (f.kind ? item.kind !== f.kind : item.kind === "folder") return false;
        if (f.folderId && item.folderId !== f.folderId) return false;
        if (f.tag && !item.tags.includes(f.tag as string)) return false;
        return terms.every((term) => text.includes(term));
      })
      .map(({ item }) => item);
  };
  return {
    items_search: ({ query, filters, sort }) => {
      const rec = open();
      if (!rec) return LOCKED();
      const q = isText(query) ? query : "";
      if (Array.from(q).length > 256) return INVALID("ricerca troppo lunga");
      return okReply(searchRows(rec, q, filters, sort).map(summary));
    },

    items_window: ({ query, filters, sort, from, count, favoritesFirst, totpOnly, only, find }) => {
      const rec = open();
      if (!rec) return LOCKED();
      const q = isText(query) ? query : "";
      if (Array.from(q).length > 256) return INVALID("ricerca troppo lunga");
      const wanted = Array.isArray(only) ? new Set(only as unknown[]) : null;
      const matches = searchRows(rec, q, filters, sort);
      let rows = matches.filter((item) => !(totpOnly === true && !item.totp) && !(wanted && !wanted.has(item.id)));
      let favorites = 0;
      if (favoritesFirst === true) {
        const ahead = rows.filter((item) => item.favorite);
        favorites = ahead.length;
        rows = [...ahead, ...rows.filter((item) => !item.favorite)];
      }
      const start = typeof from === "number" ? Math.max(0, Math.floor(from)) : 0;
      const size = typeof count === "number" ? Math.max(0, Math.floor(count)) : 0;
      const at = isText(find) ? rows.findIndex((item) => item.id === find) : -1;
      return okReply({
        matched: matches.length,
        total: rows.length,
        favorites,
        from: start,
        rows: rows.slice(start, start + size).map(summary),
        found: at < 0 ? null : at,
      });
    },

    items_counts: () => {
      const rec = open();
      if (!rec) return LOCKED();
      const counts = {
        all: 0,
        favorites: 0,
        trash: 0,
        kinds: {} as Record<string, number>,
        folders: {} as Record<string, number>,
        tags: {} as Record<string, number>,
      };
      for (const item of rec.items.values()) {
        if (item.kind === "folder") continue;
        if (item.trashedAt !== null) {
          counts.trash += 1;
          continue;
        }
        counts.all += 1;
        if (item.favorite) counts.favorites += 1;
        counts.kinds[item.kind] = (counts.kinds[item.kind] ?? 0) + 1;
        if (item.folderId) counts.folders[item.folderId] = (counts.folders[item.folderId] ?? 0) + 1;
        for (const tag of item.tags) counts.tags[tag] = (counts.tags[tag] ?? 0) + 1;
      }
      return okReply(counts);
    },
  };
}

// Reading an item, its secrets and its codes, and scanning a code into one.
function itemsViewCommands(
  ctx: DemoContext,
): Pick<Handlers, "item_get" | "item_reveal" | "item_copy" | "totp_code" | "totp_qr_scan" | "totp_qr_discard"> {
  const { qrContent, open, LOCKED, INVALID, putOnClipboard, detail, fieldValue, findItem, isReply } = ctx;
  return {
    item_get: (args) => {
      const item = findItem(args);
      return isReply(item) ? item : okReply(detail(item));
    },

    item_reveal: (args) => {
      const item = findItem(args);
      if (isReply(item)) return item;
      const value = isText(args.field) ? fieldValue(item, args.field) : null;
      if (!value) return errReply("not_found", "campo vuoto");
      return okReply({ value, expiresIn: args.field === "totp" ? 30 - (now() % 30) : null });
    },

    item_copy: (args) => {
      const item = findItem(args);
      if (isReply(item)) return item;
      const value = isText(args.field) ? fieldValue(item, args.field) : null;
      if (!value) return errReply("not_found", "campo vuoto");
      return okReply(putOnClipboard(value));
    },

    totp_code: (args) => {
      const item = findItem(args);
      if (isReply(item)) return item;
      if (!item.totp) return errReply("not_found", "nessun codice");
      const t = now();
      return okReply({ code: fakeTotp(item.totp, Math.floor(t / 30)), remaining: 30 - (t % 30), period: 30 });
    },

    totp_qr_scan: ({ source, itemId }) => {
      const rec = open();
      if (!rec) return LOCKED();
      if (itemId != null) {
        const item = rec.items.get(itemId);
        if (!item) return errReply("not_found", "elemento non trovato");
        if (item.kind !== "login") return INVALID("non è un login");
      }
      if (!["clipboard", "file", "screen"].includes(source)) return INVALID("origine non valida");
      if (source === "screen") ctx.screenCaptures += 1;
      const content = qrContent[source];
      if (content === "unsupported") return errReply("unsupported", "non disponibile");
      if (content === null) {
        if (source === "clipboard") return errReply("qr_no_image", "nessuna immagine negli appunti");
        if (source === "file") return errReply("cancelled", "operazione annullata dall'utente");
        return errReply("qr_not_found", "nessun codice QR");
      }
      if (content === "") return errReply("qr_not_found", "nessun codice QR");
      const params = readTotpUri(content);
      if (!params) return errReply("qr_not_totp", "non è un codice a tempo");
      ctx.pendingQr = { token: randomHex32(), itemId: itemId ?? null, uri: content };
      return okReply({ token: ctx.pendingQr.token, ...params });
    },

    totp_qr_discard: ({ token }) => {
      if (!open()) return LOCKED();
      if (ctx.pendingQr && ctx.pendingQr.token === token) ctx.pendingQr = null;
      return okReply(null);
    },
  };
}

// Creating and editing an item.
function itemSaveCommand(ctx: DemoContext): Pick<Handlers, "item_save"> {
  const { open, LOCKED, INVALID, detail, validateSave, brandOf, secretUpdate } = ctx;
  return {
    item_save: ({ item: input }) => {
      const rec = open();
      if (!rec) return LOCKED();
      if (typeof input !== "object" || input === null) return INVALID();
      let qrUri: string | null = null;
      if (input.totpToken != null) {
        if (isText(input.totp) && input.totp !== "") return INVALID("codice e token insieme");
        if (!ctx.pendingQr || ctx.pendingQr.token !== input.totpToken) return INVALID("token sconosciuto");
        if (ctx.pendingQr.itemId !== null && ctx.pendingQr.itemId !== (input.id ?? null)) return INVALID("token di un altro elemento");
        qrUri = ctx.pendingQr.uri;
      }
      const existing = input.id != null ? rec.items.get(input.id) : undefined;
      if (input.id != null && !existing) return errReply("not_found", "elemento non trovato");
      if (!["login", "note", "card", "identity", "folder"].includes(input.kind)) return INVALID("tipo non valido");
      const invalid = validateSave(rec, input, existing);
      if (invalid) return invalid;
      const t = now();
      const item: DemoItem = existing ? clone(existing) : blankItem(input.kind, "", t);
      item.title = input.title.trim();
      item.urls = Array.isArray(input.urls) ? input.urls.filter(isText) : [];
      item.username = isText(input.username) && input.username !== "" ? input.username : null;
      const newPassword = secretUpdate(item.password, input.password);
      if (item.password && newPassword !== item.password) item.history.unshift({ value: item.password, changedAt: t });
      item.password = newPassword;
      item.totp = qrUri ?? secretUpdate(item.totp, input.totp);
      if (item.totp && !qrUri && !readTotpUri(item.totp) && !/^[A-Z2-7 ]{16,}=*$/i.test(item.totp))
        return INVALID("chiave TOTP non valida");
      item.notes = secretUpdate(item.notes, input.notes);
      item.folderId = input.folderId ?? null;
      item.tags = Array.isArray(input.tags) ? input.tags.filter(isText) : [];
      item.favorite = input.favorite === true;
      if (Array.isArray(input.fields)) {
        item.fields = input.fields.map((f: Args) => {
          let value = isText(f.value) ? f.value : "";
          if (f.kind === "hidden" && (f.value === null || f.value === undefined) && Number.isInteger(f.source)) {
            value = existing?.fields[f.source]?.value ?? "";
          }
          return { label: f.label.trim(), kind: f.kind, value };
        });
      }
      if (input.card) {
        const c = input.card;
        const old = item.card ?? { holder: null, number: null, expMonth: null, expYear: null, brand: null, cvv: null, pin: null };
        const number = secretUpdate(old.number, isText(c.number) ? c.number.replace(/[\s-]/g, "") : c.number);
        item.card = {
          holder: c.holder ?? null,
          number,
          expMonth: c.expMonth ?? null,
          expYear: c.expYear ?? null,
          brand: c.brand ?? (number ? brandOf(number) : null),
          cvv: secretUpdate(old.cvv, c.cvv),
          pin: secretUpdate(old.pin, c.pin),
        };
      }
      if (input.identity) {
        const id = input.identity;
        const old = item.identity;
        // Empty parts are stored as none, and a part-less address or document as none at all.
        const part = (v: unknown): string | null => (isText(v) && v !== "" ? v : null);
        const a = typeof id.address === "object" && id.address ? id.address : {};
        const lines = {
          street: part(a.street),
          city: part(a.city),
          postalCode: part(a.postalCode),
          region: part(a.region),
          country: part(a.country),
        };
        const address = Object.values(lines).some((v) => v !== null) ? lines : null;
        const docIn = typeof id.document === "object" && id.document ? id.document : {};
        const docNumber = secretUpdate(old?.document?.number ?? null, id.document ? docIn.number : undefined);
        const docParts = {
          kind: part(docIn.kind),
          issuer: part(docIn.issuer),
          issuedOn: part(docIn.issuedOn),
          expiresOn: part(docIn.expiresOn),
        };
        const document =
          id.document && (Object.values(docParts).some((v) => v !== null) || docNumber)
            ? {
                kind: docParts.kind,
                number: docNumber,
                issuer: docParts.issuer,
                issuedOn: docParts.issuedOn,
                expiresOn: docParts.expiresOn,
              }
            : null;
        item.identity = {
          firstName: id.firstName ?? null,
          lastName: id.lastName ?? null,
          birthDate: id.birthDate || null,
          address,
          phone: id.phone ?? null,
          email: id.email ?? null,
          taxCode: secretUpdate(old?.taxCode ?? null, id.taxCode),
          document,
        };
      }
      item.modifiedAt = t;
      rec.items.set(item.id, item);
      rec.revision += 1;
      if (qrUri) ctx.pendingQr = null;
      return okReply(detail(item));
    },
  };
}

// The trash: moving in and out, deleting for good.
function itemsTrashCommands(ctx: DemoContext): Pick<Handlers, "item_trash" | "item_restore" | "item_delete" | "trash_empty"> {
  const { open, LOCKED, INVALID, detail, findItem, isReply } = ctx;
  return {
    item_trash: (args) => {
      const item = findItem(args);
      if (isReply(item)) return item;
      item.trashedAt = now();
      open()!.revision += 1;
      return okReply(detail(item));
    },

    item_restore: (args) => {
      const item = findItem(args);
      if (isReply(item)) return item;
      item.trashedAt = null;
      open()!.revision += 1;
      return okReply(detail(item));
    },

    item_delete: (args) => {
      const item = findItem(args);
      if (isReply(item)) return item;
      if (item.trashedAt === null) return INVALID("elemento non nel cestino");
      const rec = open()!;
      rec.items.delete(item.id);
      if (item.kind === "folder") for (const other of rec.items.values()) if (other.folderId === item.id) other.folderId = null;
      rec.revision += 1;
      return okReply(null);
    },

    trash_empty: () => {
      const rec = open();
      if (!rec) return LOCKED();
      let deleted = 0;
      for (const item of [...rec.items.values()]) {
        if (item.trashedAt !== null) {
          rec.items.delete(item.id);
          deleted += 1;
        }
      }
      rec.revision += 1;
      return okReply({ deleted });
    },
  };
}

export function itemsCommands(
  ctx: DemoContext,
): Pick<
  Handlers,
  | "items_search"
  | "items_window"
  | "items_counts"
  | "item_get"
  | "item_reveal"
  | "item_copy"
  | "totp_code"
  | "totp_qr_scan"
  | "totp_qr_discard"
  | "item_save"
  | "item_trash"
  | "item_restore"
  | "item_delete"
  | "trash_empty"
> {
  return {
    ...itemsListCommands(ctx),
    ...itemsViewCommands(ctx),
    ...itemSaveCommand(ctx),
    ...itemsTrashCommands(ctx),
  };
}

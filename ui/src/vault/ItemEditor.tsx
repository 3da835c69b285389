// The form that creates or changes a login, note, card or identity. Secrets already stored are
// never loaded (the notes only on request); an empty secret input keeps the stored value.
import { useEffect, useId, useRef, useState, type FormEvent } from "react";
import { generatorApi, itemApi, type ApiError } from "../api";
import type { ItemDetail, ItemKind, ItemSummary } from "../api/types";
import { useText, type TextKey } from "../i18n";
import { Icon } from "../look/Icon";
import type { IconName } from "../look/icons";
import { CardFieldset, CustomFieldsEditor, IdentityFieldsets } from "./EditorSections";
import {
  buildItemInput,
  collectCustomFields,
  isValidTotpInput,
  joinTags,
  readCardInput,
  readIdentityInput,
  rowsFromFields,
  sameFieldShape,
  type FieldRow,
} from "./editorLogic";
import { ItemAvatar } from "../shared/ItemAvatar";
import { useLatest } from "../shared/useLatest";
import type { TotpScanResult } from "../api";

export type ScanResult = TotpScanResult;

export const EDITOR_GENERATOR_OPTIONS = {
  mode: "password",
  length: 20,
  lowercase: true,
  uppercase: true,
  digits: true,
  symbols: true,
  excludeAmbiguous: false,
} as const;

const NEW_HEADINGS: Record<Exclude<ItemKind, "folder">, TextKey> = {
  login: "editor.newLogin",
  note: "editor.newNote",
  card: "editor.newCard",
  identity: "editor.newIdentity",
};

const KIND_NAMES: Record<ItemKind, TextKey> = {
  login: "kind.login",
  note: "kind.note",
  card: "kind.card",
  identity: "kind.identity",
  folder: "kind.folder",
};

export const QR_SOURCES: readonly { source: "clipboard" | "file" | "screen"; label: TextKey; icon: IconName }[] = [
  { source: "clipboard", label: "editor.qrClipboard", icon: "clipboard" },
  { source: "file", label: "editor.qrFile", icon: "file" },
  { source: "screen", label: "editor.qrScreen", icon: "screen" },
];

export interface ItemEditorProps {
  kind: ItemKind;
  initial: ItemDetail | null;
  defaultFolderId: string | null;
  folders: ItemSummary[];
  onCancel(): void;
  onSaved(detail: ItemDetail, fieldsLost: boolean): void;
}

export function ItemEditor({ kind, initial, defaultFolderId, folders, onCancel, onSaved }: ItemEditorProps) {
  const { t, errorText } = useText();
  const form = useRef<HTMLFormElement>(null);
  const titleInput = useRef<HTMLInputElement>(null);
  const passwordInput = useRef<HTMLInputElement>(null);
  const totpInput = useRef<HTMLInputElement>(null);
  const notesInput = useRef<HTMLTextAreaElement>(null);
  const headingId = useId();

  const [title, setTitle] = useState(initial?.title ?? "");
  const [url, setUrl] = useState(initial?.urls[0] ?? "");
  const [username, setUsername] = useState(initial?.username ?? "");
  const [folder, setFolder] = useState(initial ? (initial.folderId ?? "") : (defaultFolderId ?? ""));
  const [tagsText, setTagsText] = useState(initial ? joinTags(initial.tags) : "");
  const [favorite, setFavorite] = useState(initial?.favorite ?? false);
  const [rows, setRows] = useState<FieldRow[]>(() => (initial ? rowsFromFields(initial.fields) : []));
  const [removeTotp, setRemoveTotp] = useState(false);
  const [pending, setPending] = useState<ScanResult | null>(null);
  const token = useRef<string | null>(null);
  const [showPassword, setShowPassword] = useState(false);
  const [generated, setGenerated] = useState<{ score: number; length: number } | null>(null);
  const [notesOpen, setNotesOpen] = useState(!initial || !initial.hasNotes);
  const [notesValue, setNotesValue] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);

  useEffect(() => {
    titleInput.current?.focus();
  }, []);

  // A control reached by Tab is scrolled clear of the sticky Annulla/Salva bar, which would
  // otherwise cover it (the scroll padding in the style sheet is not honoured by every engine).
  const foot = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const root = form.current;
    if (!root) return;
    const onFocusIn = (event: FocusEvent) => {
      const target = event.target;
      if (!(target instanceof HTMLElement) || foot.current?.contains(target)) return;
      requestAnimationFrame(() => keepClearOfBar(target, foot.current));
    };
    root.addEventListener("focusin", onFocusIn);
    return () => root.removeEventListener("focusin", onFocusIn);
  }, []);

  // A scan that no save used up is dropped on the back end when the editor goes.
  useEffect(
    () => () => {
      if (token.current !== null) void itemApi.discardTotpQr(token.current);
    },
    [],
  );

  const login = kind === "login";
  const discardPending = () => {
    if (token.current !== null) void itemApi.discardTotpQr(token.current);
    token.current = null;
    setPending(null);
  };

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (saving || !form.current) return;
    setError(null);
    if (title.trim() === "") {
      setError(t("editor.titleRequired"));
      return;
    }
    const data = new FormData(form.current);
    const password = passwordInput.current?.value ?? "";
    const totpText = (totpInput.current?.value ?? "").trim();
    const sendToken = login && !removeTotp ? token.current : null;
    if (login && !removeTotp && sendToken === null && totpText !== "" && !isValidTotpInput(totpText)) {
      setError(t("editor.totpInvalid"));
      return;
    }
    const card = kind === "card" ? readCardInput(data) : null;
    if (card && !card.ok) return setError(t(card.error));
    const identity = kind === "identity" ? readIdentityInput(data) : null;
    if (identity && !identity.ok) return setError(t(identity.error));
    const fields = collectCustomFields(rows, data);
    if (!fields.ok) return setError(t(fields.error));

    const input = buildItemInput(kind, initial, {
      title,
      url,
      username,
      password,
      totpText,
      removeTotp,
      token: sendToken,
      notesOpen,
      notes: notesInput.current?.value ?? "",
      folder,
      tagsText,
      favorite,
      fields: fields.value,
      card: card?.ok ? card.value : undefined,
      identity: identity?.ok ? identity.value : undefined,
    });
    setSaving(true);
    const reply = await itemApi.save(input as unknown as Record<string, unknown>);
    setSaving(false);
    if (!reply.ok) {
      setError(errorText(reply.error));
      return;
    }
    for (const el of form.current.querySelectorAll<HTMLInputElement | HTMLTextAreaElement>("[data-secret], textarea")) el.value = "";
    if (sendToken !== null) token.current = null;
    onSaved(reply.data, !sameFieldShape(fields.value, reply.data.fields));
  };

  // Two quick presses: the field ends with the second password, whichever answer comes last.
  const latestGenerated = useLatest();
  const generate = () =>
    latestGenerated(generatorApi.generate({ ...EDITOR_GENERATOR_OPTIONS }), (reply) => {
      if (!reply.ok || !passwordInput.current) return;
      passwordInput.current.value = reply.data.password;
      setShowPassword(true);
      setGenerated({ score: Number(reply.data.strength.score) || 0, length: 20 });
    });

  const loadNotes = async () => {
    if (!initial) return;
    const reply = await itemApi.reveal(initial.id, "notes");
    if (!reply.ok) {
      setError(errorText(reply.error));
      return;
    }
    setNotesValue(reply.data.value);
    setNotesOpen(true);
  };

  const confirmScan = (scan: ScanResult) => {
    token.current = scan.token;
    setPending(scan);
    if (totpInput.current) totpInput.current.value = "";
    if (!initial) {
      if (title.trim() === "" && scan.issuer) setTitle(scan.issuer);
      if (username.trim() === "" && scan.account) setUsername(scan.account);
    }
  };

  const notes = notesOpen ? (
    <label className="field">
      <span className="field__label">{t("editor.notes")}</span>
      <textarea ref={notesInput} rows={kind === "note" ? 10 : 4} spellCheck={false} defaultValue={notesValue ?? ""} />
    </label>
  ) : (
    <div className="notes-locked">
      <p className="hint">{t("editor.notesKeep")}</p>
      <button type="button" className="btn btn--secondary btn--small" onClick={() => void loadNotes()}>
        <Icon name="unlock" size="sm" />
        {t("editor.notesLoad")}
      </button>
    </div>
  );

  const heading = initial ? t("editor.editTitle", { title: initial.title }) : t(NEW_HEADINGS[kind as Exclude<ItemKind, "folder">]);
  const strengthKeys = ["strength.0", "strength.1", "strength.2", "strength.3", "strength.4"] as const;

  return (
    <section className="editor" aria-labelledby={headingId}>
      <form ref={form} noValidate onSubmit={(event) => void submit(event)}>
        <div className="editor__hero">
          <ItemAvatar kind={kind} title={title || t(KIND_NAMES[kind])} size="xl" lit={login} />
          <div>
            <span className={`chip chip--${kind}`}>
              <Icon name={kind} />
              {t(KIND_NAMES[kind])}
            </span>
            <h1 id={headingId}>{heading}</h1>
            <p className="hint editor__lead">
              <Icon name={initial ? "info" : "lock"} size="sm" />
              {t(initial ? "editor.lead.edit" : "editor.lead.new")}
            </p>
          </div>
        </div>

        <fieldset className="fieldset editor__section">
          <legend>
            <Icon name={kind} className={`section-icon section-icon--${kind}`} />
            {t("editor.section.main")}
          </legend>
          <label className="field">
            <span className="field__label">{t("editor.title")}</span>
            <input ref={titleInput} value={title} maxLength={256} onChange={(e) => setTitle(e.currentTarget.value)} />
          </label>
          {login && (
            <>
              <label className="field">
                <span className="field__label">{t("editor.url")}</span>
                <input
                  type="url"
                  inputMode="url"
                  placeholder="https://"
                  spellCheck={false}
                  value={url}
                  onChange={(e) => setUrl(e.currentTarget.value)}
                />
              </label>
              <label className="field">
                <span className="field__label">{t("editor.username")}</span>
                <input spellCheck={false} autoComplete="off" value={username} onChange={(e) => setUsername(e.currentTarget.value)} />
              </label>
              <div className="field">
                <label className="field__label" htmlFor={`${headingId}-password`}>
                  <Icon name="key" size="sm" /> {t("editor.password")}
                </label>
                <div className="input-row">
                  <input
                    id={`${headingId}-password`}
                    ref={passwordInput}
                    type={showPassword ? "text" : "password"}
                    className="mono"
                    data-secret=""
                    autoComplete="new-password"
                    spellCheck={false}
                    placeholder={initial?.hasPassword ? t("editor.passwordKeep") : undefined}
                    onChange={() => setGenerated(null)}
                  />
                  <button
                    type="button"
                    className="icon-btn"
                    aria-label={t("unlock.showPassword")}
                    aria-pressed={showPassword}
                    onClick={() => setShowPassword(!showPassword)}
                  >
                    <Icon name={showPassword ? "eyeOff" : "eye"} />
                  </button>
                  <button type="button" className="btn btn--secondary" onClick={() => void generate()}>
                    <Icon name="generator" size="sm" />
                    {t("editor.generate")}
                  </button>
                </div>
                {generated && (
                  <p className="generated hint" role="status">
                    <span className={`generated__bars generated__bars--${generated.score}`} aria-hidden="true">
                      {[0, 1, 2, 3].map((k) => (
                        <span
                          key={k}
                          className={k < Math.max(generated.score, 1) ? "generated__bar generated__bar--on" : "generated__bar"}
                        />
                      ))}
                    </span>
                    {t("editor.generated", { strength: t(strengthKeys[generated.score] ?? "strength.0"), n: generated.length })}
                  </p>
                )}
              </div>
            </>
          )}
          {kind === "note" && notes}
        </fieldset>

        {login && (
          <fieldset className="fieldset editor__section">
            <legend>
              <Icon name="shield" className="section-icon section-icon--ok" />
              {t("editor.section.totp")}
            </legend>
            <label className="field">
              <span className="field__label">{t("editor.totp")}</span>
              <input
                ref={totpInput}
                type="password"
                className="mono"
                data-secret=""
                maxLength={2048}
                autoComplete="off"
                spellCheck={false}
                aria-describedby={`${headingId}-totp-hint`}
                disabled={removeTotp || pending !== null}
                placeholder={initial?.totp ? t("editor.totpKeep") : "otpauth://totp/…"}
              />
            </label>
            <p className="hint" id={`${headingId}-totp-hint`}>
              {t("editor.totpHint")}
            </p>
            {pending ? (
              <div className="notice notice--ok notice--icon qr-pending" role="status">
                <Icon name="check" size="sm" />
                <span>
                  {t("editor.qrPending", { name: [pending.issuer, pending.account].filter(Boolean).join(" · ") || t("editor.qrUnknown") })}
                </span>
                <button type="button" className="btn btn--link" onClick={discardPending}>
                  {t("editor.qrPendingRemove")}
                </button>
              </div>
            ) : (
              <QrReader itemId={initial?.id ?? null} disabled={removeTotp} onConfirm={confirmScan} />
            )}
            {initial?.totp && (
              <label className="check">
                <input
                  type="checkbox"
                  checked={removeTotp}
                  onChange={(e) => {
                    setRemoveTotp(e.currentTarget.checked);
                    if (e.currentTarget.checked) discardPending();
                  }}
                />
                <span>{t("editor.totpRemove")}</span>
              </label>
            )}
          </fieldset>
        )}

        {kind === "card" && <CardFieldset card={initial?.card ?? null} />}
        {kind === "identity" && <IdentityFieldsets identity={initial?.identity ?? null} />}
        <CustomFieldsEditor rows={rows} onChange={setRows} />

        <fieldset className="fieldset editor__section">
          <legend>
            <Icon name="folder" className="section-icon" />
            {t(kind === "note" ? "editor.section.organizeOnly" : "editor.section.organize")}
          </legend>
          {kind !== "note" && notes}
          <div className="field-grid">
            <label className="field">
              <span className="field__label">{t("editor.folder")}</span>
              <select value={folder} onChange={(e) => setFolder(e.currentTarget.value)}>
                <option value="">{t("common.none")}</option>
                {folders.map((f) => (
                  <option key={f.id} value={f.id}>
                    {f.title}
                  </option>
                ))}
              </select>
            </label>
            <label className="field">
              <span className="field__label">{t("editor.tags")}</span>
              <input value={tagsText} onChange={(e) => setTagsText(e.currentTarget.value)} />
            </label>
          </div>
          <label className="check">
            <input type="checkbox" checked={favorite} onChange={(e) => setFavorite(e.currentTarget.checked)} />
            <span>
              <Icon name="star" size="sm" filled={favorite} className="editor__star" /> {t("editor.favorite")}
            </span>
          </label>
        </fieldset>

        <div className="editor__foot" ref={foot}>
          {error && (
            <p className="error-text" role="alert">
              {error}
            </p>
          )}
          <div className="actions">
            <button type="button" className="btn btn--secondary" onClick={onCancel}>
              {t("common.cancel")}
            </button>
            <button type="submit" className="btn btn--primary" disabled={saving}>
              {!saving && <Icon name="check" size="sm" />}
              {saving ? t("common.working") : t("common.save")}
            </button>
          </div>
        </div>
      </form>
    </section>
  );
}

// Scrolls the nearest scrolling ancestor so that the element ends a little above the bar.
function keepClearOfBar(element: HTMLElement, bar: HTMLElement | null) {
  if (!bar || document.activeElement !== element) return;
  const gap = 12;
  const overlap = element.getBoundingClientRect().bottom + gap - bar.getBoundingClientRect().top;
  if (overlap <= 0) return;
  for (let node = element.parentElement; node; node = node.parentElement) {
    const overflow = getComputedStyle(node).overflowY;
    if ((overflow === "auto" || overflow === "scroll") && node.scrollHeight > node.clientHeight) {
      node.scrollTop += overlap;
      return;
    }
  }
}

function QrReader({ itemId, disabled, onConfirm }: { itemId: string | null; disabled: boolean; onConfirm(scan: ScanResult): void }) {
  const { t, errorText } = useText();
  const [open, setOpen] = useState(false);
  const [reading, setReading] = useState<string | null>(null);
  const [found, setFound] = useState<ScanResult | null>(null);
  const [error, setError] = useState<ApiError | null>(null);
  const useButton = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    if (found) useButton.current?.focus();
  }, [found]);

  const read = async (source: "clipboard" | "file" | "screen") => {
    setError(null);
    setFound(null);
    setReading(source);
    const reply = await itemApi.scanTotpQr(source, itemId);
    setReading(null);
    if (reply.ok) setFound(reply.data);
    else if (reply.error.code !== "cancelled") setError(reply.error);
  };

  if (found) {
    return (
      <div className="qr-found">
        <p className="qr-found__title">
          <span className="tile tile--small" aria-hidden="true">
            <Icon name="qr" size="sm" />
          </span>
          {t("editor.qrFoundTitle")}
        </p>
        <dl className="fields">
          <div className="fields__row">
            <dt className="fields__label">{t("editor.qrIssuer")}</dt>
            <dd className="fields__data">{found.issuer ?? t("editor.qrUnknown")}</dd>
          </div>
          <div className="fields__row">
            <dt className="fields__label">{t("editor.qrAccount")}</dt>
            <dd className="fields__data">{found.account ?? t("editor.qrUnknown")}</dd>
          </div>
          <div className="fields__row">
            <dt className="fields__label">{t("editor.qrCode")}</dt>
            <dd className="fields__data">
              {t("editor.qrParams", { digits: found.digits, period: found.period, algorithm: found.algorithm })}
            </dd>
          </div>
        </dl>
        <p className="hint">{t("editor.qrConfirmHint")}</p>
        <div className="actions actions--start">
          <button
            ref={useButton}
            type="button"
            className="btn btn--primary btn--small"
            onClick={() => {
              onConfirm(found);
              setFound(null);
              setOpen(false);
            }}
          >
            {t("editor.qrUse")}
          </button>
          <button
            type="button"
            className="btn btn--secondary btn--small"
            onClick={() => {
              void itemApi.discardTotpQr(found.token);
              setFound(null);
            }}
          >
            {t("editor.qrDiscard")}
          </button>
        </div>
      </div>
    );
  }

  return (
    <div className="qr-reader">
      <button
        type="button"
        className="btn btn--secondary btn--small"
        aria-expanded={open}
        disabled={disabled}
        onClick={() => {
          setOpen(!open);
          setError(null);
        }}
      >
        <Icon name="qr" size="sm" />
        {t("editor.qrRead")}
        <Icon name="chevronDown" size="sm" />
      </button>
      {open && !disabled && (
        <div className="qr-reader__sources">
          <div className="actions actions--start">
            {QR_SOURCES.map((s) => (
              <button
                key={s.source}
                type="button"
                className="btn btn--secondary btn--small"
                disabled={reading !== null}
                onClick={() => void read(s.source)}
              >
                <Icon name={s.icon} size="sm" />
                {reading === s.source ? t("editor.qrReading") : t(s.label)}
              </button>
            ))}
          </div>
          <p className="hint">{t("editor.qrSourcesHint")}</p>
        </div>
      )}
      {error && (
        <p className="error-text" role="alert">
          {errorText(error)}
        </p>
      )}
    </div>
  );
}

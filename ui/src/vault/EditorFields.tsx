// The editor's sections that hold their own state or only draw: the password with its generator,
// the one-time code with its QR reader, the notes, the organize section and the heading.
import { useEffect, useRef, useState, type ReactNode, type RefObject } from "react";
import { generatorApi, itemApi, type ApiError, type TotpScanResult } from "../api";
import type { ItemDetail, ItemKind, ItemSummary } from "../api/types";
import { useText, type TextKey } from "../i18n";
import { Icon } from "../look/Icon";
import type { IconName } from "../look/icons";
import { ItemAvatar } from "../shared/ItemAvatar";
import { useLatest } from "../shared/useLatest";
import { KIND_NAMES } from "./logic";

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

export const QR_SOURCES: readonly { source: "clipboard" | "file" | "screen"; label: TextKey; icon: IconName }[] = [
  { source: "clipboard", label: "editor.qrClipboard", icon: "clipboard" },
  { source: "file", label: "editor.qrFile", icon: "file" },
  { source: "screen", label: "editor.qrScreen", icon: "screen" },
];

export function EditorHero({
  kind,
  title,
  heading,
  headingId,
  editing,
}: {
  kind: ItemKind;
  title: string;
  heading: string;
  headingId: string;
  editing: boolean;
}) {
  const { t } = useText();
  const login = kind === "login";
  return (
    <div className="editor__hero">
      <ItemAvatar kind={kind} title={title || t(KIND_NAMES[kind])} size="xl" lit={login} />
      <div>
        <span className={`chip chip--${kind}`}>
          <Icon name={kind} />
          {t(KIND_NAMES[kind])}
        </span>
        <h1 id={headingId}>{heading}</h1>
        <p className="hint editor__lead">
          <Icon name={editing ? "info" : "lock"} size="sm" />
          {t(editing ? "editor.lead.edit" : "editor.lead.new")}
        </p>
      </div>
    </div>
  );
}

const STRENGTH_KEYS = ["strength.0", "strength.1", "strength.2", "strength.3", "strength.4"] as const;

/** The password input is left uncontrolled: its value is read on save and cleared after. */
export function PasswordField({ headingId, inputRef, keep }: { headingId: string; inputRef: RefObject<HTMLInputElement>; keep: boolean }) {
  const { t } = useText();
  const [showPassword, setShowPassword] = useState(false);
  const [generated, setGenerated] = useState<{ score: number; length: number } | null>(null);
  const passwordInput = inputRef;
  // Two quick presses: the field ends with the second password, whichever answer comes last.
  const latestGenerated = useLatest();
  const generate = () =>
    latestGenerated(generatorApi.generate({ ...EDITOR_GENERATOR_OPTIONS }), (reply) => {
      if (!reply.ok || !passwordInput.current) return;
      passwordInput.current.value = reply.data.password;
      setShowPassword(true);
      setGenerated({ score: Number(reply.data.strength.score) || 0, length: 20 });
    });
  return (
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
          placeholder={keep ? t("editor.passwordKeep") : undefined}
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
              <span key={k} className={k < Math.max(generated.score, 1) ? "generated__bar generated__bar--on" : "generated__bar"} />
            ))}
          </span>
          {t("editor.generated", { strength: t(STRENGTH_KEYS[generated.score] ?? "strength.0"), n: generated.length })}
        </p>
      )}
    </div>
  );
}

interface TotpFieldsetProps {
  headingId: string;
  inputRef: RefObject<HTMLInputElement>;
  initial: ItemDetail | null;
  removeTotp: boolean;
  pending: ScanResult | null;
  onRemoveTotp(remove: boolean): void;
  onDiscardPending(): void;
  onConfirmScan(scan: ScanResult): void;
}

export function TotpFieldset(props: TotpFieldsetProps) {
  const { headingId, inputRef: totpInput, initial, removeTotp, pending } = props;
  const { onRemoveTotp: setRemoveTotp, onDiscardPending: discardPending, onConfirmScan: confirmScan } = props;
  const { t } = useText();
  return (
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
  );
}

interface NotesFieldProps {
  open: boolean;
  inputRef: RefObject<HTMLTextAreaElement>;
  rows: number;
  value: string | null;
  onLoad(): void;
}

export function NotesField({ open, inputRef, rows, value, onLoad }: NotesFieldProps) {
  const { t } = useText();
  return open ? (
    <label className="field">
      <span className="field__label">{t("editor.notes")}</span>
      <textarea ref={inputRef} rows={rows} spellCheck={false} defaultValue={value ?? ""} />
    </label>
  ) : (
    <div className="notes-locked">
      <p className="hint">{t("editor.notesKeep")}</p>
      <button type="button" className="btn btn--secondary btn--small" onClick={onLoad}>
        <Icon name="unlock" size="sm" />
        {t("editor.notesLoad")}
      </button>
    </div>
  );
}

interface OrganizeFieldsetProps {
  kind: ItemKind;
  notes: ReactNode;
  folders: ItemSummary[];
  folder: string;
  tagsText: string;
  favorite: boolean;
  onFolder(id: string): void;
  onTagsText(text: string): void;
  onFavorite(on: boolean): void;
}

export function OrganizeFieldset(props: OrganizeFieldsetProps) {
  const { kind, notes, folders, folder, tagsText, favorite, onFolder: setFolder, onTagsText: setTagsText, onFavorite: setFavorite } = props;
  const { t } = useText();
  return (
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
  );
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

// The import wizard: choose a file (the back end's dialog), map the columns of an unrecognised
// CSV file, check the preview, confirm. Reading and importing are the back end's work; the
// wizard only ever sends a null path or the path the back end's preview named.
import { useId, useState, type FormEvent } from "react";
import { transferApi } from "../api";
import { useText, type TextKey } from "../i18n";
import { Icon } from "../look/Icon";
import type { IconName } from "../look/icons";
import { DEFAULT_IMPORT_OPTIONS, type ImportOptions } from "../session/defaults";
import { ErrorText, Notice } from "../session/ErrorText";
import { BusyButton } from "../shared/BusyButton";
import { useFocusInView } from "../shared/focus";
import { SettingsTile } from "../shared/SettingsTile";

export const MAPPING_FIELDS = ["title", "url", "username", "password", "notes", "totp", "folder", "tags", "favorite"] as const;
export type MappingField = (typeof MAPPING_FIELDS)[number];

export const IMPORT_FORMATS = [
  "chrome",
  "firefox",
  "safari",
  "onepassword",
  "bitwarden_csv",
  "bitwarden_json",
  "keepass_xml",
  "quorel_json",
  "generic",
] as const;

export const IMPORT_WARNING_CODES = [
  "malformed",
  "empty",
  "too_large",
  "duplicate",
  "unsupported",
  "trashed",
  "protected",
  "truncated",
] as const;

/** Warnings listed one by one; the rest are counted. */
export const WARNINGS_SHOWN = 20;

export type ColumnMapping = Record<string, unknown> & { hasHeader?: boolean };

export interface CsvInfo {
  delimiter: string;
  columns: number;
  headers: string[] | null;
  suggested: ColumnMapping;
}

export interface ImportCounts {
  logins: number;
  notes: number;
  cards: number;
  identities: number;
  folders: number;
  duplicates: number;
  skipped: number;
  warnings: { record: number; code: string }[];
  warningsOmitted: number;
}

export interface ImportPreview {
  path: string;
  format: string | null;
  counts: ImportCounts | null;
  csv: CsvInfo | null;
}

interface ImportResult {
  imported: number;
  foldersCreated: number;
  foldersReused: number;
  skipped: number;
  duplicates: number;
}

type Options = Omit<ImportOptions, "mapping"> & { mapping: ColumnMapping | null };

type Step =
  | { kind: "start" }
  | { kind: "mapping"; preview: ImportPreview; csv: CsvInfo; mapping: ColumnMapping; options: Options }
  | { kind: "preview"; preview: ImportPreview; options: Options }
  | { kind: "done"; result: ImportResult };

const POSITION: Record<Step["kind"], number> = { start: 0, mapping: 1, preview: 2, done: 3 };

export const COUNT_CHIPS: readonly { key: keyof ImportCounts; text: TextKey; style: string; icon: IconName }[] = [
  { key: "logins", text: "import.count.logins", style: "login", icon: "login" },
  { key: "notes", text: "import.count.notes", style: "note", icon: "note" },
  { key: "cards", text: "import.count.cards", style: "card", icon: "card" },
  { key: "identities", text: "import.count.identities", style: "identity", icon: "identity" },
  { key: "folders", text: "import.count.folders", style: "plain", icon: "folder" },
  { key: "duplicates", text: "import.count.duplicates", style: "plain", icon: "copy" },
  { key: "skipped", text: "import.count.skipped", style: "warn", icon: "alert" },
];

export function importErrorKey(code: string): TextKey | null {
  if (code === "unsupported" || code === "backup_invalid") return "import.unsupportedFile";
  if (code === "invalid_input") return "import.invalidFile";
  return null;
}

export function delimiterKey(delimiter: string): TextKey {
  if (delimiter === ";") return "import.delimiter.semicolon";
  if (delimiter === "\t") return "import.delimiter.tab";
  if (delimiter === "|") return "import.delimiter.pipe";
  return "import.delimiter.comma";
}

export function formatKey(format: string | null): TextKey {
  return format !== null && (IMPORT_FORMATS as readonly string[]).includes(format)
    ? (`import.format.${format}` as TextKey)
    : "import.format.unknown";
}

export function warningKey(code: string): TextKey {
  return (IMPORT_WARNING_CODES as readonly string[]).includes(code) ? (`import.warning.${code}` as TextKey) : "import.warning.other";
}

/** The warnings listed and the number left out: the reply's own omitted count plus those past the first 20. */
export function warningSummary(counts: ImportCounts): { shown: ImportCounts["warnings"]; omitted: number } {
  const all = Array.isArray(counts.warnings) ? counts.warnings : [];
  const shown = all.slice(0, WARNINGS_SHOWN);
  return { shown, omitted: (counts.warningsOmitted ?? 0) + (all.length - shown.length) };
}

export const itemsToImport = (c: ImportCounts) => c.logins + c.notes + c.cards + c.identities;

/** The label of a column: its header cell when there is one and it is not blank, else its number. */
export function columnLabel(headers: string[] | null, index: number, t: (key: TextKey, values?: Record<string, number>) => string): string {
  const cell = headers?.[index];
  return typeof cell === "string" && cell.trim() !== "" ? cell : t("import.column", { n: index + 1 });
}

export function ImportSteps({ position }: { position: number }) {
  const { t } = useText();
  const entries: { label: TextKey; icon: IconName }[] = [
    { label: "import.step.choose", icon: "file" },
    { label: "import.step.check", icon: "search" },
    { label: "import.step.confirm", icon: "check" },
  ];
  return (
    <ol className="tr-steps" aria-label={t("import.stepsLabel")}>
      {entries.map((e, i) => {
        const done = i < position;
        const current = i === position;
        return (
          <li
            key={e.label}
            className={`tr-steps__step${current ? " tr-steps__step--current" : ""}${done ? " tr-steps__step--done" : ""}`}
            aria-current={current ? "step" : undefined}
          >
            <span className="tr-steps__dot" aria-hidden="true">
              <Icon name={done ? "check" : e.icon} size="sm" />
            </span>
            {t(e.label)}
          </li>
        );
      })}
    </ol>
  );
}

export interface ImportPreviewPanelProps {
  preview: ImportPreview & { counts: ImportCounts };
  options: Options;
  busy: boolean;
  error: string | null;
  onOptions: (options: Options) => void;
  onEditMapping?: () => void;
  onCancel: () => void;
  onConfirm: () => void;
}

export function ImportPreviewPanel({
  preview,
  options,
  busy,
  error,
  onOptions,
  onEditMapping,
  onCancel,
  onConfirm,
}: ImportPreviewPanelProps) {
  const { t } = useText();
  const counts = preview.counts;
  const { shown, omitted } = warningSummary(counts);
  const n = itemsToImport(counts);
  return (
    <div className="import-preview">
      <p className="import-preview__file">
        <Icon name="file" />
        <span>
          <span className="import-preview__format">{t("import.detected", { format: t(formatKey(preview.format)) })}</span>
          <span className="import-preview__path mono">{preview.path}</span>
        </span>
      </p>
      <h3>{t("import.previewTitle")}</h3>
      <ul className="import-preview__chips">
        {COUNT_CHIPS.filter((c) => (counts[c.key] as number) > 0).map((c) => (
          <li key={c.key} className={`chip chip--${c.style}`}>
            <Icon name={c.icon} size="sm" />
            {t(c.text, { n: counts[c.key] as number })}
          </li>
        ))}
      </ul>
      {shown.length > 0 && (
        <div className="import-preview__warnings">
          <h3>
            <Icon name="alert" size="sm" />
            {t("import.warnings", { n: shown.length + omitted })}
          </h3>
          <ul>
            {shown.map((w, i) => (
              <li key={i}>
                {t("import.warningAt", { record: w.record })} {t(warningKey(w.code))}
              </li>
            ))}
          </ul>
          {omitted > 0 && <p className="hint">{t("import.warningsOmitted", { n: omitted })}</p>}
        </div>
      )}
      <fieldset className="fieldset fieldset--plain">
        <legend className="field__label">{t("import.options")}</legend>
        <label className="check">
          <input
            type="checkbox"
            checked={options.deduplicate}
            disabled={busy}
            onChange={(e) => onOptions({ ...options, deduplicate: e.target.checked })}
          />
          <span>{t("import.deduplicate")}</span>
        </label>
        <label className="check">
          <input
            type="checkbox"
            checked={options.skipExisting}
            disabled={busy}
            onChange={(e) => onOptions({ ...options, skipExisting: e.target.checked })}
          />
          <span>{t("import.skipExisting")}</span>
        </label>
      </fieldset>
      <ErrorText text={error} />
      <div className="actions actions--start">
        <button type="button" className="btn btn--secondary" disabled={busy} onClick={onCancel}>
          {t("common.cancel")}
        </button>
        {onEditMapping && (
          <button type="button" className="btn btn--secondary" disabled={busy} onClick={onEditMapping}>
            {t("import.editMapping")}
          </button>
        )}
        <BusyButton type="button" className="btn btn--primary" busy={busy} disabled={n === 0} onClick={onConfirm}>
          <Icon name="download" size="sm" />
          {busy ? t("common.working") : t("import.confirm", { n })}
        </BusyButton>
      </div>
    </div>
  );
}

export function ImportCard({ onImported }: { onImported: () => void }) {
  const { t, errorText } = useText();
  const [step, setStep] = useState<Step>({ kind: "start" });
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const formId = useId();
  useFocusInView(step.kind);

  const failureText = (error: { code: string }) => {
    const own = importErrorKey(error.code);
    return own ? t(own) : errorText(error);
  };

  const askPreview = async (path: string | null, options: Options) => {
    setBusy(true);
    setError(null);
    const reply = await transferApi.preview(path, options);
    setBusy(false);
    if (!reply.ok) {
      if (reply.error.code !== "cancelled") setError(failureText(reply.error));
      return;
    }
    const preview: ImportPreview = reply.data;
    if (preview.counts == null && preview.csv != null) {
      setStep({ kind: "mapping", preview, csv: preview.csv, mapping: { ...preview.csv.suggested }, options });
    } else if (preview.counts != null) {
      setStep({ kind: "preview", preview, options });
    } else {
      setError(t("import.invalidFile"));
    }
  };

  const commit = async (preview: ImportPreview, options: Options) => {
    setBusy(true);
    setError(null);
    const reply = await transferApi.commit(preview.path, options);
    setBusy(false);
    if (!reply.ok) {
      setError(failureText(reply.error));
      return;
    }
    setStep({ kind: "done", result: reply.data });
    onImported();
  };

  let body;
  if (step.kind === "start") {
    body = (
      <>
        <div className="actions actions--start">
          <button
            type="button"
            className="btn btn--primary"
            disabled={busy}
            onClick={() => void askPreview(null, { ...DEFAULT_IMPORT_OPTIONS })}
          >
            <Icon name="file" size="sm" />
            {busy ? t("common.working") : t("import.choose")}
          </button>
        </div>
        <ErrorText text={error} />
      </>
    );
  } else if (step.kind === "mapping") {
    const { csv, mapping } = step;
    const setField = (field: string, value: unknown) => setStep({ ...step, mapping: { ...mapping, [field]: value } });
    const submit = (event: FormEvent) => {
      event.preventDefault();
      if (busy) return;
      void askPreview(step.preview.path, { ...step.options, format: "generic", mapping });
    };
    body = (
      <form className="mapping-form" onSubmit={submit} noValidate>
        <Notice tone="info" text={t("import.unknownCsv", { columns: csv.columns, delimiter: t(delimiterKey(csv.delimiter)) })} />
        {csv.headers === null && <p className="hint">{t("import.noHeaders")}</p>}
        <label className="check">
          <input type="checkbox" checked={mapping.hasHeader === true} onChange={(e) => setField("hasHeader", e.target.checked)} />
          <span>{t("import.hasHeader")}</span>
        </label>
        <div className="mapping">
          {MAPPING_FIELDS.map((field) => {
            const value = mapping[field];
            const id = `${formId}-${field}`;
            return (
              <div key={field} className="mapping__row field">
                <label className="field__label" htmlFor={id}>
                  {t(`import.field.${field}`)}
                  {field === "password" ? " *" : ""}
                </label>
                <select
                  id={id}
                  value={typeof value === "number" ? String(value) : ""}
                  onChange={(e) => setField(field, e.target.value === "" ? null : Number(e.target.value))}
                >
                  <option value="">{t("import.notMapped")}</option>
                  {Array.from({ length: csv.columns }, (_, i) => (
                    <option key={i} value={String(i)}>
                      {columnLabel(csv.headers, i, t)}
                    </option>
                  ))}
                </select>
              </div>
            );
          })}
        </div>
        <p className="hint">{t("import.mappingHint")}</p>
        <ErrorText text={error} />
        <div className="actions actions--start">
          <button type="button" className="btn btn--secondary" onClick={() => setStep({ kind: "start" })}>
            {t("common.cancel")}
          </button>
          <BusyButton type="submit" className="btn btn--primary" busy={busy}>
            {busy ? t("common.working") : t("import.updatePreview")}
          </BusyButton>
        </div>
      </form>
    );
  } else if (step.kind === "preview") {
    const { preview, options } = step;
    const csv = preview.csv;
    body = (
      <ImportPreviewPanel
        preview={preview as ImportPreview & { counts: ImportCounts }}
        options={options}
        busy={busy}
        error={error}
        onOptions={(next) => void askPreview(preview.path, next)}
        onEditMapping={
          csv
            ? () =>
                setStep({
                  kind: "mapping",
                  preview,
                  csv,
                  mapping: options.mapping ? { ...options.mapping } : { ...csv.suggested },
                  options,
                })
            : undefined
        }
        onCancel={() => {
          setError(null);
          setStep({ kind: "start" });
        }}
        onConfirm={() => void commit(preview, options)}
      />
    );
  } else {
    const r = step.result;
    let text = t("import.done", { n: r.imported });
    if (r.foldersCreated + r.foldersReused > 0)
      text += ` ${t("import.doneFolders", { created: r.foldersCreated, reused: r.foldersReused })}`;
    if (r.skipped + r.duplicates > 0) text += ` ${t("import.doneSkipped", { skipped: r.skipped, duplicates: r.duplicates })}`;
    body = (
      <>
        <Notice tone="ok" role="status" text={text} />
        <Notice tone="warn" icon="trash" text={t("import.deleteSource")} />
        <div className="actions actions--start">
          <button type="button" className="btn btn--secondary" onClick={() => setStep({ kind: "start" })}>
            {t("import.another")}
          </button>
        </div>
      </>
    );
  }

  return (
    <section className="card transfer-card" aria-labelledby="import-title">
      <h2 id="import-title" className="set-title">
        <SettingsTile icon="download" tone="login" />
        {t("import.title")}
      </h2>
      <p className="set-lead">{t("import.lead")}</p>
      <ImportSteps position={POSITION[step.kind]} />
      {body}
    </section>
  );
}

// The editor's structured sections: card, identity (with address and document) and custom fields.
// Inputs are uncontrolled and read by name at save time; secrets are never prefilled.
import { useId } from "react";
import type { CardView, IdentityView } from "../api/types";
import { useText, type TextKey } from "../i18n";
import { Icon } from "../look/Icon";
import { CARD_BRAND_NAMES, DOCUMENT_NAMES } from "./ItemDetailView";
import { CARD_BRANDS, DOCUMENT_KINDS, MAX_CUSTOM_FIELDS, nextRowNumber, type FieldRow } from "./editorLogic";

const OFF = { autoComplete: "off", spellCheck: false } as const;

function PlainInput(props: {
  name: string;
  label: TextKey;
  value?: string | null;
  max?: number;
  type?: string;
  inputMode?: "numeric" | "email" | "tel";
}) {
  const { t } = useText();
  return (
    <label className="field">
      <span className="field__label">{t(props.label)}</span>
      <input
        name={props.name}
        type={props.type ?? "text"}
        inputMode={props.inputMode}
        maxLength={props.max ?? 256}
        defaultValue={props.value ?? ""}
        {...OFF}
      />
    </label>
  );
}

/** A password-type input that keeps the stored value when left empty, with a remove box when one is stored. */
export function SecretInput(props: { name: string; label: TextKey; has: boolean; max?: number; numeric?: boolean }) {
  const { t } = useText();
  const id = useId();
  return (
    <div className="field">
      <label className="field__label" htmlFor={id}>
        {t(props.label)}
      </label>
      <input
        id={id}
        name={props.name}
        type="password"
        className="mono"
        data-secret=""
        inputMode={props.numeric ? "numeric" : undefined}
        maxLength={props.max ?? 256}
        placeholder={props.has ? t("editor.secretKeep") : undefined}
        {...OFF}
      />
      {props.has && (
        <label className="check check--small">
          <input type="checkbox" name={`${props.name}.remove`} />
          <span>{t("editor.secretRemove", { field: t(props.label) })}</span>
        </label>
      )}
    </div>
  );
}

export function CardFieldset({ card }: { card: CardView | null }) {
  const { t } = useText();
  const brand = card?.brand && (CARD_BRANDS as readonly string[]).includes(card.brand) ? card.brand : "";
  return (
    <fieldset className="fieldset editor__section">
      <legend>
        <Icon name="card" className="section-icon section-icon--card" />
        {t("kind.card")}
      </legend>
      <PlainInput name="card.holder" label="card.holder" value={card?.holder} />
      <SecretInput name="card.number" label="card.number" has={!!card?.hasNumber} max={32} numeric />
      <div className="field-grid">
        <label className="field">
          <span className="field__label">{t("card.expMonth")}</span>
          <select name="card.expMonth" defaultValue={card?.expMonth ? String(card.expMonth) : ""}>
            <option value="">—</option>
            {Array.from({ length: 12 }, (_, i) => (
              <option key={i} value={String(i + 1)}>
                {String(i + 1).padStart(2, "0")}
              </option>
            ))}
          </select>
        </label>
        <PlainInput
          name="card.expYear"
          label="card.expYear"
          value={card?.expYear ? String(card.expYear) : ""}
          max={4}
          inputMode="numeric"
        />
      </div>
      <div className="field-grid">
        <SecretInput name="card.cvv" label="card.cvv" has={!!card?.hasCvv} max={4} numeric />
        <SecretInput name="card.pin" label="card.pin" has={!!card?.hasPin} max={12} numeric />
      </div>
      <label className="field">
        <span className="field__label">{t("card.brand")}</span>
        <select name="card.brand" defaultValue={brand}>
          <option value="">{t("card.brand.auto")}</option>
          {CARD_BRANDS.map((b) => (
            <option key={b} value={b}>
              {b === "other" ? t("card.brand.other") : CARD_BRAND_NAMES[b]}
            </option>
          ))}
        </select>
      </label>
    </fieldset>
  );
}

export function IdentityFieldsets({ identity }: { identity: IdentityView | null }) {
  const { t } = useText();
  const a = identity?.address;
  const doc = identity?.document;
  return (
    <>
      <fieldset className="fieldset editor__section">
        <legend>
          <Icon name="identity" className="section-icon section-icon--identity" />
          {t("kind.identity")}
        </legend>
        <div className="field-grid">
          <PlainInput name="identity.firstName" label="identity.firstName" value={identity?.firstName} />
          <PlainInput name="identity.lastName" label="identity.lastName" value={identity?.lastName} />
        </div>
        <PlainInput name="identity.birthDate" label="identity.birthDate" value={identity?.birthDate} type="date" />
        <SecretInput name="identity.taxCode" label="identity.taxCode" has={!!identity?.hasTaxCode} max={64} />
        <div className="field-grid">
          <PlainInput name="identity.email" label="identity.email" value={identity?.email} type="email" />
          <PlainInput name="identity.phone" label="identity.phone" value={identity?.phone} type="tel" max={64} />
        </div>
      </fieldset>
      <fieldset className="fieldset editor__section">
        <legend>
          <Icon name="globe" className="section-icon" />
          {t("identity.address")}
        </legend>
        <PlainInput name="identity.street" label="identity.street" value={a?.street} />
        <div className="field-grid">
          <PlainInput name="identity.postalCode" label="identity.postalCode" value={a?.postalCode} max={32} />
          <PlainInput name="identity.city" label="identity.city" value={a?.city} />
        </div>
        <div className="field-grid">
          <PlainInput name="identity.region" label="identity.region" value={a?.region} max={64} />
          <PlainInput name="identity.country" label="identity.country" value={a?.country} max={64} />
        </div>
      </fieldset>
      <fieldset className="fieldset editor__section">
        <legend>
          <Icon name="file" className="section-icon" />
          {t("identity.document")}
        </legend>
        <label className="field">
          <span className="field__label">{t("identity.documentKind")}</span>
          <select
            name="identity.docKind"
            defaultValue={doc?.kind && (DOCUMENT_KINDS as readonly string[]).includes(doc.kind) ? doc.kind : ""}
          >
            <option value="">—</option>
            {DOCUMENT_KINDS.map((k) => (
              <option key={k} value={k}>
                {t(DOCUMENT_NAMES[k])}
              </option>
            ))}
          </select>
        </label>
        <SecretInput name="identity.docNumber" label="identity.documentNumber" has={!!doc?.hasNumber} max={64} />
        <PlainInput name="identity.issuer" label="identity.issuer" value={doc?.issuer} />
        <div className="field-grid">
          <PlainInput name="identity.issuedOn" label="identity.issuedOn" value={doc?.issuedOn} type="date" />
          <PlainInput name="identity.expiresOn" label="identity.expiresOn" value={doc?.expiresOn} type="date" />
        </div>
      </fieldset>
    </>
  );
}

export function CustomFieldsEditor({ rows, onChange }: { rows: FieldRow[]; onChange(rows: FieldRow[]): void }) {
  const { t } = useText();
  const add = (kind: FieldRow["kind"]) => onChange([...rows, { row: nextRowNumber(rows), label: "", kind, text: "", source: null }]);
  const update = (row: number, patch: Partial<FieldRow>) => onChange(rows.map((r) => (r.row === row ? { ...r, ...patch } : r)));
  return (
    <fieldset className="fieldset editor__section">
      <legend>
        <Icon name="plus" className="section-icon" />
        {t("fields.title")}
      </legend>
      {rows.length === 0 && <p className="hint">{t("fields.empty")}</p>}
      {rows.map((r, position) => {
        const name = r.label.trim() || t("fields.number", { n: position + 1 });
        return (
          <div key={r.row} className="custom-field" role="group" aria-label={name}>
            <Icon name={r.kind === "hidden" ? "lock" : "note"} size="sm" className="custom-field__icon" />
            <label className="field">
              <span className="field__label">{t("fields.label")}</span>
              <input value={r.label} maxLength={128} {...OFF} onChange={(e) => update(r.row, { label: e.currentTarget.value })} />
            </label>
            {r.kind === "text" ? (
              <label className="field">
                <span className="field__label">{t("fields.valueText")}</span>
                <input value={r.text} maxLength={4096} {...OFF} onChange={(e) => update(r.row, { text: e.currentTarget.value })} />
              </label>
            ) : (
              <label className="field">
                <span className="field__label">{t("fields.valueHidden")}</span>
                <input
                  type="password"
                  className="mono"
                  data-secret=""
                  name={`customField.${r.row}`}
                  maxLength={4096}
                  placeholder={r.source !== null ? t("editor.secretKeep") : undefined}
                  {...OFF}
                />
              </label>
            )}
            <button
              type="button"
              className="btn btn--ghost btn--small"
              aria-label={t("fields.remove", { field: name })}
              onClick={() => onChange(rows.filter((x) => x.row !== r.row))}
            >
              {t("fields.removeShort")}
            </button>
          </div>
        );
      })}
      {rows.length < MAX_CUSTOM_FIELDS && (
        <div className="actions actions--start">
          <button type="button" className="btn btn--secondary btn--small" onClick={() => add("text")}>
            <Icon name="plus" size="sm" />
            {t("fields.addText")}
          </button>
          <button type="button" className="btn btn--secondary btn--small" onClick={() => add("hidden")}>
            <Icon name="plus" size="sm" />
            {t("fields.addHidden")}
          </button>
        </div>
      )}
    </fieldset>
  );
}

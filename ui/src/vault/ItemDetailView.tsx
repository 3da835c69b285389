// The pane of one item: actions, hero, fields by kind, custom fields, history, health verdict.
// Secrets are fetched one at a time when asked, shown for at most 60 s and dropped.
import { memo, useEffect, useId, useLayoutEffect, useRef, useState, type MutableRefObject, type ReactNode } from "react";
import { itemApi, type ApiError } from "../api";
import type { Envelope } from "../api/envelope";
import type { CardView, IdentityView, ItemDetail } from "../api/types";
import { useText, type TextKey } from "../i18n";
import { Icon } from "../look/Icon";
import { ConfirmStrip } from "../shared/ConfirmStrip";
import { focusLost } from "../shared/focus";
import { DetailBar, DetailHero } from "./DetailHeader";
import type { LoadedItem } from "./detailPreload";
import { addressLines, cardExpiryText, groupCode, identityName, isCardExpired, isDocumentExpired, type ItemHealthIssues } from "./logic";

export interface DetailHandle {
  copy(field: string): void;
  togglePassword(): void;
}

export const REVEAL_MS = 60_000;
const COPIED_MS = 2_000;

export const CARD_BRAND_NAMES: Record<string, string> = {
  visa: "Visa",
  mastercard: "Mastercard",
  amex: "American Express",
  maestro: "Maestro",
  discover: "Discover",
  diners: "Diners Club",
  jcb: "JCB",
  unionpay: "UnionPay",
};

export const DOCUMENT_NAMES: Record<string, TextKey> = {
  id_card: "identity.document.id_card",
  passport: "identity.document.passport",
  driving_license: "identity.document.driving_license",
  other: "identity.document.other",
};

const FIELD_LABELS: Record<string, TextKey> = {
  password: "detail.password",
  username: "detail.username",
  totp: "detail.totp",
  notes: "detail.notes",
  card_number: "card.number",
  card_cvv: "card.cvv",
  card_pin: "card.pin",
  tax_code: "identity.taxCode",
  document_number: "identity.documentNumber",
};

export interface ItemDetailViewProps {
  id: string;
  folderNames: Map<string, string>;
  health: { issues: ItemHealthIssues | null } | null;
  onEdit(detail: ItemDetail): void;
  onChanged(): void;
  onDeleted(): void;
  onCopied(label: string, result: { clearsInSeconds: number }): void;
  handle: MutableRefObject<DetailHandle | null>;
  /** The item asked for ahead of its selection, if it was. */
  takeLoaded?: (id: string) => LoadedItem | null;
  /**
   * The list has yet to draw the item's row as it now is (it was just saved): the item waits for
   * it, so the row and the item show in one frame.
   */
  waitForRow?: boolean;
}

export function favoriteToggleInput(detail: ItemDetail) {
  return {
    id: detail.id,
    kind: detail.kind,
    title: detail.title,
    urls: detail.urls,
    username: detail.username,
    password: null,
    totp: null,
    notes: null,
    folderId: detail.folderId,
    tags: detail.tags,
    favorite: !detail.favorite,
  };
}

// Memoised: the list's changes (a search keystroke, its reply) leave the open item as it is.
export const ItemDetailView = memo(function ItemDetailView(props: ItemDetailViewProps) {
  const { id, folderNames, health, onEdit, onChanged, onDeleted, onCopied, handle, takeLoaded, waitForRow = false } = props;
  const { t, errorText, formatDate, formatDay } = useText();
  const [detail, setDetail] = useState<ItemDetail | null>(null);
  const [error, setError] = useState<ApiError | null>(null);
  const [confirmDelete, setConfirmDelete] = useState(false);
  const [deleting, setDeleting] = useState(false);
  const [copiedField, setCopiedField] = useState<string | null>(null);
  const passwordToggle = useRef<(() => void) | null>(null);
  const gone = useRef(false);
  const headingId = useId();
  const section = useRef<HTMLElement>(null);

  // Asked in the commit that draws the pane, not after its frame; an item already in is drawn
  // before that frame, so the loading pane never shows.
  useLayoutEffect(() => {
    gone.current = false;
    const show = (reply: Envelope<ItemDetail>) => {
      if (gone.current) return;
      if (reply.ok) setDetail(reply.data);
      else setError(reply.error);
    };
    const loaded = takeLoaded?.(id) ?? null;
    if (loaded?.done) show(loaded.done);
    else void (loaded?.reply ?? itemApi.get(id)).then(show);
    return () => {
      gone.current = true;
    };
  }, [id, takeLoaded]);

  // The item just saved, or drawn anew after a change made from its own bar, takes the focus that
  // left with the editor or the old bar: while it loads, on the pane that stands for it; once drawn,
  // on its first action. Each in the commit that draws it, so no task finds the focus on the page.
  const shown = detail !== null && !waitForRow;
  const loading = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    if (!focusLost()) return;
    if (shown) section.current?.querySelector<HTMLElement>(".detail__bar button")?.focus();
    else loading.current?.focus();
  }, [shown]);

  useEffect(() => {
    if (copiedField === null) return;
    const timer = setTimeout(() => setCopiedField(null), COPIED_MS);
    return () => clearTimeout(timer);
  }, [copiedField]);

  const labelOf = (field: string): string => {
    const key = FIELD_LABELS[field];
    if (key) return t(key);
    const history = /^history:(\d+)$/.exec(field);
    if (history && detail) return historyLabel(Number(history[1]));
    const custom = /^field:(\d+)$/.exec(field);
    if (custom && detail) return detail.fields[Number(custom[1])]?.label ?? field;
    return field;
  };

  const historyLabel = (i: number): string => {
    const entry = detail?.passwordHistory?.[i];
    return entry?.changedAt ? t("detail.historyEntry", { date: formatDate(entry.changedAt) }) : t("detail.historyEntryN", { n: i + 1 });
  };

  const copy = async (field: string) => {
    if (!detail) return;
    if (field === "password" && !detail.hasPassword) return;
    if (field === "totp" && !detail.totp) return;
    if (field === "username" && !detail.username) return;
    const reply = await itemApi.copy(detail.id, field);
    if (gone.current) return;
    if (reply.ok) {
      setCopiedField(field);
      onCopied(labelOf(field), reply.data);
    } else {
      setError(reply.error);
    }
  };

  const copyRef = useRef(copy);
  copyRef.current = copy;
  useEffect(() => {
    handle.current = {
      copy: (field) => void copyRef.current(field),
      togglePassword: () => passwordToggle.current?.(),
    };
    return () => {
      handle.current = null;
    };
  }, [handle]);

  const change = async (send: () => ReturnType<typeof itemApi.get>) => {
    const reply = await send();
    if (gone.current) return;
    if (reply.ok) {
      setDetail(reply.data);
      onChanged();
    } else {
      setError(reply.error);
    }
  };

  const confirmDeletion = async () => {
    if (!detail || deleting) return;
    setDeleting(true);
    setError(null);
    const reply = await itemApi.delete(detail.id);
    if (gone.current) return;
    setDeleting(false);
    setConfirmDelete(false);
    if (reply.ok) onDeleted();
    else setError(reply.error);
  };

  if (!detail || !shown) {
    // Nothing after the loading pane takes the focus, so Tab from it would start again at the top
    // of the page: it waits there instead, and the focus goes on to the item's first action.
    return (
      <div
        className="detail detail--loading"
        aria-live="polite"
        ref={loading}
        tabIndex={-1}
        onKeyDown={(event) => {
          if (event.key === "Tab" && !(event.shiftKey || event.altKey || event.ctrlKey || event.metaKey) && error === null)
            event.preventDefault();
        }}
      >
        {error ? errorText(error) : t("app.loading")}
      </div>
    );
  }

  const trashed = detail.trashedAt !== null;
  const folderName = detail.folderId ? folderNames.get(detail.folderId) : undefined;
  const secretProps = { itemId: detail.id, onError: setError, copiedField };
  const historyCount = detail.passwordHistory ? detail.passwordHistory.length : detail.passwordHistoryCount;
  const card = detail.kind === "card" ? detail.card : null;
  const identity = detail.kind === "identity" ? detail.identity : null;
  const showFields =
    detail.urls.length > 1 || !!detail.username || detail.hasPassword || !!detail.totp || !!card || !!identity || detail.hasNotes;

  return (
    <section ref={section} className="detail" aria-labelledby={headingId}>
      <DetailBar
        detail={detail}
        confirmDelete={confirmDelete}
        onFavorite={() => void change(() => itemApi.save(favoriteToggleInput(detail)))}
        onEdit={() => onEdit(detail)}
        onRestore={() => void change(() => itemApi.restore(detail.id))}
        onAskDelete={() => setConfirmDelete(true)}
        onTrash={() => void change(() => itemApi.trash(detail.id))}
      />
      <DetailHero detail={detail} headingId={headingId} folderName={folderName} />
      {trashed && (
        <p className="notice notice--warn notice--icon">
          <Icon name="trash" size="sm" />
          <span>{t("detail.trashedAt", { date: formatDate(detail.trashedAt!) })}</span>
        </p>
      )}
      {trashed && confirmDelete && (
        <ConfirmStrip
          text={t("detail.deleteConfirm", { title: detail.title })}
          cancelLabel={t("common.cancel")}
          confirmLabel={t("detail.deleteConfirmButton")}
          workingLabel={t("common.working")}
          busy={deleting}
          onCancel={() => setConfirmDelete(false)}
          onConfirm={() => void confirmDeletion()}
        />
      )}
      {showFields && (
        <dl className="fields">
          {detail.urls.length > 1 && (
            <FieldRow label={t("detail.website")}>
              {detail.urls.map((url, i) => (
                <span key={i} className="fields__line">
                  {url}
                </span>
              ))}
            </FieldRow>
          )}
          {detail.username && (
            <FieldRow label={t("detail.username")}>
              <span className="mono fields__value">{detail.username}</span>
              <CopyButton label={t("detail.username")} copied={copiedField === "username"} onCopy={() => void copy("username")} />
            </FieldRow>
          )}
          {detail.hasPassword && (
            <FieldRow label={t("detail.password")}>
              <SecretField
                {...secretProps}
                field="password"
                label={t("detail.password")}
                onCopy={() => void copy("password")}
                toggleRef={passwordToggle}
              />
            </FieldRow>
          )}
          {detail.totp && (
            <FieldRow label={t("detail.totp")}>
              <LiveTotp itemId={detail.id} onError={setError} copied={copiedField === "totp"} onCopy={() => void copy("totp")} />
            </FieldRow>
          )}
          {card && <CardDetails card={card} secret={secretProps} copy={copy} />}
          {identity && <IdentityDetails identity={identity} secret={secretProps} copy={copy} formatDay={formatDay} />}
          {detail.hasNotes && (
            <FieldRow label={t("detail.notes")}>
              <SecretField {...secretProps} field="notes" label={t("detail.notes")} multiline />
            </FieldRow>
          )}
        </dl>
      )}
      {detail.fields.length > 0 && <ExtraFields detail={detail} headingId={headingId} secretProps={secretProps} copy={copy} />}
      {historyCount > 0 && <HistorySection count={historyCount} labelOf={historyLabel} secretProps={secretProps} copy={copy} />}
      {detail.kind === "login" && detail.hasPassword && !trashed && health && (
        <HealthVerdict issues={health.issues} hasTotp={!!detail.totp} />
      )}
      <p className="detail__meta hint">
        {t("detail.created")} {formatDate(detail.createdAt)} · {t("detail.modified")} {formatDate(detail.modifiedAt)}
      </p>
      {error && (
        <p className="error-text" role="alert">
          {errorText(error)}
        </p>
      )}
    </section>
  );
});

function ExtraFields({
  detail,
  headingId,
  secretProps,
  copy,
}: {
  detail: ItemDetail;
  headingId: string;
  secretProps: SecretBits;
  copy(field: string): Promise<void>;
}) {
  const { t } = useText();
  return (
    <section className="detail__extra" aria-labelledby={`${headingId}-extra`}>
      <h2 id={`${headingId}-extra`}>{t("detail.extraFields")}</h2>
      <dl className="fields">
        {detail.fields.map((field, i) => (
          <FieldRow key={i} label={field.label}>
            {field.kind === "text" ? (
              <span className="fields__value">{field.value}</span>
            ) : (
              <SecretField {...secretProps} field={`field:${i}`} label={field.label} onCopy={() => void copy(`field:${i}`)} />
            )}
          </FieldRow>
        ))}
      </dl>
    </section>
  );
}

interface HistorySectionProps {
  count: number;
  labelOf(i: number): string;
  secretProps: SecretBits;
  copy(field: string): Promise<void>;
}

function HistorySection({ count: historyCount, labelOf: historyLabel, secretProps, copy }: HistorySectionProps) {
  const { t } = useText();
  return (
    <details className="history">
      <summary>
        <Icon name="history" size="sm" />
        {t("detail.history")}
        <span className="badge badge--dim" aria-hidden="true">
          {historyCount}
        </span>
        <span className="visually-hidden"> ({historyCount})</span>
        <Icon name="chevronDown" size="sm" className="history__chevron" />
      </summary>
      <p className="hint">{t("detail.historyLead")}</p>
      <dl className="fields">
        {Array.from({ length: historyCount }, (_, i) => (
          <FieldRow key={i} label={historyLabel(i)}>
            <SecretField {...secretProps} field={`history:${i}`} label={historyLabel(i)} onCopy={() => void copy(`history:${i}`)} />
          </FieldRow>
        ))}
      </dl>
    </details>
  );
}

function FieldRow({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div className="fields__row">
      <dt className="fields__label">{label}</dt>
      <dd className="fields__data">{children}</dd>
    </div>
  );
}

export function CopyButton({
  label,
  copied,
  onCopy,
  disabled = false,
}: {
  label: string;
  copied: boolean;
  onCopy(): void;
  disabled?: boolean;
}) {
  const { t } = useText();
  return (
    <button
      type="button"
      className={`btn btn--copy btn--small${copied ? " btn--copied" : ""}`}
      aria-label={t("detail.copyField", { field: label })}
      disabled={disabled}
      onClick={onCopy}
    >
      <Icon name={copied ? "check" : "copy"} size="sm" />
      <span aria-hidden="true">{t(copied ? "common.copied" : "common.copy")}</span>
    </button>
  );
}

interface SecretFieldProps {
  itemId: string;
  field: string;
  label: string;
  mask?: string;
  maskLabel?: string;
  multiline?: boolean;
  onCopy?: () => void;
  copiedField: string | null;
  onError(error: ApiError): void;
  toggleRef?: MutableRefObject<(() => void) | null>;
}

export function SecretField(props: SecretFieldProps) {
  const { itemId, field, label, mask, maskLabel, multiline = false, onCopy, copiedField, onError, toggleRef } = props;
  const { t } = useText();
  const [value, setValue] = useState<string | null>(null);
  const [countdown, setCountdown] = useState<number | null>(null);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const shown = value !== null;
  const hide = () => {
    setValue(null);
    setCountdown(null);
  };
  const toggle = async () => {
    if (shown) {
      hide();
      return;
    }
    const reply = await itemApi.reveal(itemId, field);
    if (!alive.current) return;
    if (reply.ok) {
      setValue(reply.data.value);
      setCountdown(reply.data.expiresIn);
    } else {
      onError(reply.error);
    }
  };
  if (toggleRef) toggleRef.current = () => void toggle();

  // Whatever else happens, a shown value goes after 60 s.
  useEffect(() => {
    if (!shown) return;
    const timer = setTimeout(hide, REVEAL_MS);
    return () => clearTimeout(timer);
  }, [shown]);

  useEffect(() => {
    if (countdown === null || !shown) return;
    const timer = setTimeout(() => {
      if (countdown <= 1) hide();
      else setCountdown(countdown - 1);
    }, 1_000);
    return () => clearTimeout(timer);
  }, [countdown, shown]);

  const toggleLabel = t(shown ? "detail.hideField" : "detail.showField", { field: label });
  return (
    <span className={`secret${multiline ? " secret--multiline" : ""}`}>
      {shown ? (
        <span className={`secret__value mono${multiline ? " secret__value--multiline" : ""}`}>{value}</span>
      ) : (
        <span className="secret__mask" aria-label={maskLabel ?? t("detail.hidden")} role="img">
          {mask ?? "••••••••••••"}
        </span>
      )}
      {shown && countdown !== null && <span className="hint secret__expires">{t("detail.totpExpires", { n: countdown })}</span>}
      <button
        type="button"
        className="icon-btn icon-btn--small"
        aria-pressed={shown}
        aria-label={toggleLabel}
        title={toggleLabel}
        onClick={() => void toggle()}
      >
        <Icon name={shown ? "eyeOff" : "eye"} size="sm" />
      </button>
      {onCopy && !multiline && <CopyButton label={label} copied={copiedField === field} onCopy={onCopy} />}
    </span>
  );
}

const RING_R = 15;
const RING_C = 2 * Math.PI * RING_R;

export function LiveTotp({
  itemId,
  onError,
  copied,
  onCopy,
}: {
  itemId: string;
  onError(e: ApiError): void;
  copied: boolean;
  onCopy(): void;
}) {
  const { t } = useText();
  const [code, setCode] = useState<string | null>(null);
  const [remaining, setRemaining] = useState(0);
  const [period, setPeriod] = useState(30);
  const [failed, setFailed] = useState(false);
  const counter = useRef(0);
  const [asks, setAsks] = useState(0);

  useEffect(() => {
    const number = ++counter.current;
    void itemApi.totp(itemId).then((reply) => {
      if (number !== counter.current) return;
      if (reply.ok) {
        setCode(reply.data.code);
        setRemaining(reply.data.remaining);
        setPeriod(reply.data.period);
      } else {
        setCode(null);
        setFailed(true);
        onError(reply.error);
      }
    });
    return () => {
      counter.current += 1;
    };
    // onError is the detail's setter, stable for the view's life.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [itemId, asks]);

  useEffect(() => {
    if (code === null || failed) return;
    const timer = setTimeout(() => {
      if (remaining <= 1) setAsks((n) => n + 1);
      else setRemaining(remaining - 1);
    }, 1_000);
    return () => clearTimeout(timer);
  }, [code, failed, remaining, asks]);

  const f = code === null ? 0 : Math.min(1, Math.max(0, remaining / (period || 30)));
  const warn = code !== null && remaining <= 5;
  const gradient = `totp-grad-${useId().replace(/:/g, "")}`;
  return (
    <span className="totp">
      <svg className={`totp__ring${warn ? " totp__ring--warn" : ""}`} viewBox="0 0 36 36" aria-hidden="true" focusable="false">
        <defs>
          <linearGradient id={gradient} x1="0" y1="0" x2="1" y2="1">
            <stop className="grad-stop--green" offset="0" />
            <stop className="grad-stop--blue" offset="1" />
          </linearGradient>
        </defs>
        <circle className="totp__track" cx="18" cy="18" r={RING_R} />
        <circle
          className="totp__progress"
          cx="18"
          cy="18"
          r={RING_R}
          stroke={warn ? undefined : `url(#${gradient})`}
          strokeDasharray={RING_C}
          strokeDashoffset={RING_C * (1 - f)}
          transform="rotate(-90 18 18)"
        />
        <text x="18" y="18" textAnchor="middle" dominantBaseline="central" className="totp__seconds">
          {code === null ? "" : remaining}
        </text>
      </svg>
      <span className="totp__body">
        {code !== null ? (
          <span className="totp__code mono" aria-label={t("detail.totpCodeLabel", { code: code.split("").join(" ") })} role="img">
            {groupCode(code)}
          </span>
        ) : (
          <span className="totp__none">{failed ? t("detail.totpUnavailable") : t("app.loading")}</span>
        )}
        {code !== null && <span className="hint">{t("detail.totpExpires", { n: remaining })}</span>}
      </span>
      <CopyButton label={t("detail.totp")} copied={copied} onCopy={onCopy} disabled={failed} />
    </span>
  );
}

type SecretBits = Omit<SecretFieldProps, "field" | "label">;

function CardDetails({ card, secret, copy }: { card: CardView; secret: SecretBits; copy(field: string): Promise<void> }) {
  const { t } = useText();
  const expiry = cardExpiryText(card.expMonth, card.expYear);
  const brand = card.brand === null ? null : card.brand === "other" ? t("card.brand.other") : (CARD_BRAND_NAMES[card.brand] ?? card.brand);
  return (
    <>
      {card.holder && (
        <FieldRow label={t("card.holder")}>
          <span className="fields__value">{card.holder}</span>
        </FieldRow>
      )}
      {card.hasNumber && (
        <FieldRow label={t("card.number")}>
          <SecretField
            {...secret}
            field="card_number"
            label={t("card.number")}
            mask={card.numberLast4 ? `•••• •••• •••• ${card.numberLast4}` : undefined}
            maskLabel={card.numberLast4 ? t("card.numberEnding", { last4: card.numberLast4 }) : undefined}
            onCopy={() => void copy("card_number")}
          />
        </FieldRow>
      )}
      {brand && (
        <FieldRow label={t("card.brand")}>
          <span className="fields__value">{brand}</span>
        </FieldRow>
      )}
      {expiry && (
        <FieldRow label={t("card.expiry")}>
          <span className="mono fields__value">{expiry}</span>
          {isCardExpired(card.expMonth, card.expYear) && <span className="badge badge--warn">{t("card.expired")}</span>}
        </FieldRow>
      )}
      {card.hasCvv && (
        <FieldRow label={t("card.cvv")}>
          <SecretField {...secret} field="card_cvv" label={t("card.cvv")} onCopy={() => void copy("card_cvv")} />
        </FieldRow>
      )}
      {card.hasPin && (
        <FieldRow label={t("card.pin")}>
          <SecretField {...secret} field="card_pin" label={t("card.pin")} onCopy={() => void copy("card_pin")} />
        </FieldRow>
      )}
    </>
  );
}

function IdentityDetails(props: {
  identity: IdentityView;
  secret: SecretBits;
  copy(field: string): Promise<void>;
  formatDay(d: string): string;
}) {
  const { identity: id, secret, copy, formatDay } = props;
  const { t } = useText();
  const name = identityName(id.firstName, id.lastName);
  const lines = id.address ? addressLines(id.address) : [];
  const doc = id.document;
  return (
    <>
      {name && (
        <FieldRow label={t("identity.name")}>
          <span className="fields__value">{name}</span>
        </FieldRow>
      )}
      {id.birthDate && (
        <FieldRow label={t("identity.birthDate")}>
          <span className="fields__value">{formatDay(id.birthDate)}</span>
        </FieldRow>
      )}
      {id.hasTaxCode && (
        <FieldRow label={t("identity.taxCode")}>
          <SecretField {...secret} field="tax_code" label={t("identity.taxCode")} onCopy={() => void copy("tax_code")} />
        </FieldRow>
      )}
      {id.email && (
        <FieldRow label={t("identity.email")}>
          <span className="fields__value">{id.email}</span>
        </FieldRow>
      )}
      {id.phone && (
        <FieldRow label={t("identity.phone")}>
          <span className="fields__value">{id.phone}</span>
        </FieldRow>
      )}
      {lines.length > 0 && (
        <FieldRow label={t("identity.address")}>
          {lines.map((line, i) => (
            <span key={i} className="fields__line">
              {line}
            </span>
          ))}
        </FieldRow>
      )}
      {doc && (
        <>
          <FieldRow label={t("identity.document")}>
            <span className="fields__value">{doc.kind ? (DOCUMENT_NAMES[doc.kind] ? t(DOCUMENT_NAMES[doc.kind]) : doc.kind) : ""}</span>
          </FieldRow>
          {doc.hasNumber && (
            <FieldRow label={t("identity.documentNumber")}>
              <SecretField
                {...secret}
                field="document_number"
                label={t("identity.documentNumber")}
                onCopy={() => void copy("document_number")}
              />
            </FieldRow>
          )}
          {doc.issuer && (
            <FieldRow label={t("identity.issuer")}>
              <span className="fields__value">{doc.issuer}</span>
            </FieldRow>
          )}
          {doc.issuedOn && (
            <FieldRow label={t("identity.issuedOn")}>
              <span className="fields__value">{formatDay(doc.issuedOn)}</span>
            </FieldRow>
          )}
          {doc.expiresOn && (
            <FieldRow label={t("identity.expiresOn")}>
              <span className="fields__value">{formatDay(doc.expiresOn)}</span>
              {isDocumentExpired(doc.expiresOn) && <span className="badge badge--warn">{t("identity.expired")}</span>}
            </FieldRow>
          )}
        </>
      )}
    </>
  );
}

function HealthVerdict({ issues, hasTotp }: { issues: ItemHealthIssues | null; hasTotp: boolean }) {
  const { t } = useText();
  if (!issues) {
    return (
      <div className="cheer">
        <span className="tile tile--small" aria-hidden="true">
          <Icon name="sparkle" size="sm" />
        </span>
        <div>
          <p className="cheer__title">{t("detail.cheer.title")}</p>
          <p className="hint">{t(hasTotp ? "detail.cheer.textTotp" : "detail.cheer.text")}</p>
        </div>
      </div>
    );
  }
  return (
    <div className="cheer cheer--fix">
      <span className="tile tile--small tile--warn" aria-hidden="true">
        <Icon name="alert" size="sm" />
      </span>
      <div>
        <p className="cheer__title">{t("detail.fix.title")}</p>
        <ul className="cheer__list">
          {issues.weak && <li>{t("detail.fix.weak")}</li>}
          {issues.reusedWith > 0 && <li>{t("detail.fix.reused", { n: issues.reusedWith })}</li>}
          {issues.old && <li>{t("detail.fix.old")}</li>}
          {issues.missingTotp && <li>{t("detail.fix.missingTotp")}</li>}
        </ul>
      </div>
    </div>
  );
}

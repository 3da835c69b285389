// Shared pieces for hardware keys: the wait for a touch, the form of one key operation, and
// the one-time display of a new recovery code.
import { useEffect, useId, useRef, useState, type FormEvent } from "react";
import { securityApi, type ApiError } from "../api";
import { useText } from "../i18n";
import { Icon } from "../look/Icon";
import { ErrorText } from "../session/ErrorText";

/** A code split at each "-", empty pieces dropped. */
export function splitGroups(text: string): string[] {
  return text.split("-").filter((piece) => piece !== "");
}

export interface TouchPromptProps {
  touches?: number;
  onCancel?: () => void;
}

export function TouchPrompt({ touches = 1, onCancel }: TouchPromptProps) {
  const { t } = useText();
  const [cancelling, setCancelling] = useState(false);
  const cancel = useRef<HTMLButtonElement>(null);
  const root = useRef<HTMLDivElement>(null);
  const titleId = useId();
  useEffect(() => cancel.current?.focus(), []);

  const onClick = () => {
    setCancelling(true);
    // The focus stays on the prompt while the button becomes disabled.
    root.current?.focus();
    if (onCancel) onCancel();
    else void securityApi.cancel();
  };

  return (
    <div ref={root} className="touch" role="status" aria-labelledby={titleId} tabIndex={-1}>
      <svg className="touch__icon" viewBox="0 0 48 48" aria-hidden="true" focusable="false">
        <rect x="14" y="4" width="20" height="30" rx="5" />
        <rect x="19" y="34" width="10" height="10" rx="1.5" />
        <circle className="touch__pulse" cx="24" cy="17" r="5" />
      </svg>
      <div className="touch__body">
        <h2 className="touch__title" id={titleId}>
          {t("touch.title")}
        </h2>
        <p className="hint">{t("touch.lead")}</p>
        {touches > 1 && <p className="hint">{t("touch.count", { n: touches })}</p>}
        <p className="hint">{t("touch.timeout")}</p>
        {cancelling && <p className="hint">{t("touch.cancelling")}</p>}
        <button ref={cancel} type="button" className="btn btn--secondary" onClick={onClick} disabled={cancelling}>
          {t("common.cancel")}
        </button>
      </div>
    </div>
  );
}

export interface HardwareKeyFormValues {
  password: string;
  name: string | null;
  pin: string | null;
}

export interface HardwareKeyFormProps {
  lead?: string;
  withName?: boolean;
  submitLabel: string;
  danger?: boolean;
  touches?: number;
  onSubmit: (values: HardwareKeyFormValues) => Promise<ApiError | void | undefined>;
  onCancel: () => void;
}

export function HardwareKeyForm({
  lead,
  withName = false,
  submitLabel,
  danger = false,
  touches = 1,
  onSubmit,
  onCancel,
}: HardwareKeyFormProps) {
  const { t, errorText } = useText();
  const [name, setName] = useState("");
  const [pinShown, setPinShown] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const password = useRef<HTMLInputElement>(null);
  const pin = useRef<HTMLInputElement>(null);
  const nameHint = useId();
  const nameId = useId();

  useEffect(() => {
    if (!busy) password.current?.focus();
  }, [busy]);

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (busy) return;
    const typed = password.current?.value ?? "";
    const typedPin = pinShown ? pin.current?.value || null : null;
    if (!typed) {
      setError(t("hwkey.passwordRequired"));
      password.current?.focus();
      return;
    }
    if (pinShown && !typedPin) return pin.current?.focus();
    if (password.current) password.current.value = "";
    if (pin.current) pin.current.value = "";
    setError(null);
    setBusy(true);
    const failure = await onSubmit({ password: typed, name: withName ? name.trim() || null : null, pin: typedPin });
    setBusy(false);
    if (!failure) return;
    if (failure.code === "hardware_key_pin_required") {
      setPinShown(true);
      setError(t("hwkey.pinNeeded"));
    } else {
      setError(errorText(failure));
    }
  };

  if (busy && touches > 0) return <TouchPrompt touches={touches} />;
  return (
    <form className="form hwkey-form" onSubmit={(event) => void submit(event)} noValidate>
      {lead && <p className="hint">{lead}</p>}
      {withName && (
        <div className="field">
          <label className="field__label" htmlFor={nameId}>
            {t("hwkey.name")}
          </label>
          <input
            id={nameId}
            type="text"
            value={name}
            maxLength={64}
            autoComplete="off"
            aria-describedby={nameHint}
            onChange={(event) => setName(event.target.value)}
          />
          <span className="hint" id={nameHint}>
            {t("hwkey.nameHint")}
          </span>
        </div>
      )}
      <label className="field">
        <span className="field__label">{t("hwkey.password")}</span>
        <input
          ref={password}
          type="password"
          className="mono"
          autoComplete="current-password"
          spellCheck={false}
          aria-invalid={error ? true : undefined}
        />
      </label>
      {pinShown && (
        <label className="field">
          <span className="field__label">{t("hwkey.pin")}</span>
          <input ref={pin} type="password" className="mono" autoComplete="off" spellCheck={false} maxLength={63} />
        </label>
      )}
      <ErrorText text={error} />
      <div className="actions actions--start">
        <button type="button" className="btn btn--secondary" disabled={busy} onClick={onCancel}>
          {t("common.cancel")}
        </button>
        <button type="submit" className={`btn ${danger ? "btn--danger" : "btn--primary"}`} disabled={busy}>
          {busy ? t("common.working") : submitLabel}
        </button>
      </div>
    </form>
  );
}

/** Shows a code in its groups; one click selects all of it. */
export function CodeFigure({ code, caption }: { code: string; caption: string }) {
  const selectAll = (element: HTMLElement) => {
    const range = document.createRange();
    range.selectNodeContents(element);
    const selection = window.getSelection();
    selection?.removeAllRanges();
    selection?.addRange(range);
  };
  return (
    <figure className="secret-key">
      <figcaption className="secret-key__caption">
        <Icon name="key" size="sm" />
        <span>{caption}</span>
      </figcaption>
      <p
        className="secret-key__value mono"
        role="img"
        aria-label={Array.from(code).join(" ")}
        onClick={(event) => selectAll(event.currentTarget)}
      >
        {splitGroups(code).map((group, i) => (
          <span key={i} className="secret-key__group">
            {group}
          </span>
        ))}
      </p>
    </figure>
  );
}

export interface RecoveryCodePanelProps {
  code: string;
  continueLabel: string;
  onDone: () => void;
  headingLevel?: 2 | 3 | 4;
}

export function RecoveryCodePanel({ code, continueLabel, onDone, headingLevel = 3 }: RecoveryCodePanelProps) {
  const { t } = useText();
  const [ticked, setTicked] = useState(false);
  const [needTick, setNeedTick] = useState(false);
  const heading = useRef<HTMLHeadingElement>(null);
  const boxId = useId();
  const Heading = headingLevel === 2 ? "h2" : headingLevel === 3 ? "h3" : "h4";
  useEffect(() => {
    heading.current?.focus();
    heading.current?.scrollIntoView?.({ block: "nearest" });
  }, []);
  return (
    <section className="recovery-code">
      <Heading ref={heading} tabIndex={-1}>
        {t("hwkey.recoveryTitle")}
      </Heading>
      <p>{t("hwkey.recoveryLead")}</p>
      <p className="notice notice--warn notice--icon">
        <Icon name="eye" size="sm" />
        <span>{t("hwkey.recoveryOnce")}</span>
      </p>
      <CodeFigure code={code} caption={t("hwkey.recoveryTitle")} />
      <div className="check check--card">
        <input
          id={boxId}
          type="checkbox"
          checked={ticked}
          onChange={(event) => {
            setTicked(event.target.checked);
            if (event.target.checked) setNeedTick(false);
          }}
        />
        <label htmlFor={boxId}>{t("hwkey.recoveryConfirm")}</label>
      </div>
      <ErrorText text={needTick ? t("hwkey.recoveryConfirmRequired") : null} />
      <button type="button" className="btn btn--primary" aria-disabled={!ticked} onClick={() => (ticked ? onDone() : setNeedTick(true))}>
        {continueLabel}
      </button>
    </section>
  );
}

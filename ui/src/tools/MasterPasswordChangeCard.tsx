// The settings card that changes the open vault's master password: current and new password
// with the strength meter and the passphrase panel, the hardware-key touches and what to do when
// a key was not touched, the new recovery code after a rotation, then the Emergency Kit advice.
import { useEffect, useId, useRef, useState, type FormEvent, type RefObject } from "react";
import { securityApi, vaultApi } from "../api";
import { useText } from "../i18n";
import { Icon } from "../look/Icon";
import { ErrorText, Notice } from "../session/ErrorText";
import { useSession } from "../session/SessionProvider";
import { BusyButton } from "../shared/BusyButton";
import { focusLost, useFocusInView } from "../shared/focus";
import { PinField } from "../shared/PinField";
import { SettingsTile } from "../shared/SettingsTile";
import { RecoveryCodePanel, TouchPrompt } from "../shared/TouchPrompt";
import { StrengthMeter, useStrengthEstimate, type StrengthEstimate } from "../shared/StrengthMeter";
import { PassphraseGenerator } from "./Generator";

export const MIN_MASTER_PASSWORD = 12;

export interface PasswordChangeResult {
  keysKept: number;
  keysRemoved: number;
  recoveryCode?: string | null;
}

type View =
  { kind: "idle" } | { kind: "form"; dropMissingKeys: boolean } | { kind: "missing" } | { kind: "done"; result: PasswordChangeResult };

export type ChangeField = "current" | "new" | "repeat" | "pin";

/** The form's checks in their order; the first failure names its text and the field at fault. */
export function changeFormProblem(
  current: string,
  next: string,
  repeat: string,
  pinNeeded: boolean,
  pin: string,
): {
  key:
    | "hwkey.passwordRequired"
    | "firstRun.password.tooShort"
    | "firstRun.password.mismatch"
    | "changePassword.same"
    | "error.hardware_key_pin_required";
  field: ChangeField;
} | null {
  if (current === "") return { key: "hwkey.passwordRequired", field: "current" };
  if (Array.from(next).length < MIN_MASTER_PASSWORD) return { key: "firstRun.password.tooShort", field: "new" };
  if (repeat !== next) return { key: "firstRun.password.mismatch", field: "repeat" };
  if (next === current) return { key: "changePassword.same", field: "new" };
  if (pinNeeded && pin === "") return { key: "error.hardware_key_pin_required", field: "pin" };
  return null;
}

/** Touches announced: one to verify, then one per registered key; none without keys. */
export const touchCount = (keyCount: number) => (keyCount > 0 ? keyCount + 1 : 0);

export interface MasterPasswordChangeCardProps {
  vaultId: string | null;
  onKeysChanged?: () => void;
}

export function MasterPasswordChangeCard({ vaultId, onKeysChanged }: MasterPasswordChangeCardProps) {
  const { t, errorText } = useText();
  const { vaults, activeVaultId, refreshVaults } = useSession();
  const [view, setView] = useState<View>({ kind: "idle" });
  const [keyCount, setKeyCount] = useState(0);
  const [pinNeeded, setPinNeeded] = useState(false);
  const [rotate, setRotate] = useState(false);
  const [codeAcknowledged, setCodeAcknowledged] = useState(false);
  const [busy, setBusy] = useState(false);
  const [showPasswords, setShowPasswords] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const { strength, update, reset } = useStrengthEstimate();
  const current = useRef<HTMLInputElement>(null);
  const next = useRef<HTMLInputElement>(null);
  const repeat = useRef<HTMLInputElement>(null);
  const pin = useRef<HTMLInputElement>(null);
  const startButton = useRef<HTMLButtonElement>(null);
  const submitButton = useRef<HTMLButtonElement>(null);
  const focusStart = useRef(false);
  const gone = useRef(false);
  const touches = touchCount(keyCount);
  useFocusInView(view.kind);
  const requiresKey = vaults.find((v) => v.id === activeVaultId)?.requiresHardwareKey === true;

  const emptyFields = () => {
    for (const field of [current, next, repeat, pin]) if (field.current) field.current.value = "";
  };

  useEffect(() => {
    gone.current = false;
    const fields = [current, next, repeat, pin];
    return () => {
      gone.current = true;
      for (const field of fields) if (field.current) field.current.value = "";
    };
  }, []);

  // The current password takes the focus whenever the form shows and no change runs; at the end
  // of a change, only from the button that ran it (a focus the person moved on stays where it is).
  // A refused check moves the focus to its own field, so the error alone does not move it here.
  const wasBusy = useRef(busy);
  useEffect(() => {
    const ended = wasBusy.current;
    wasBusy.current = busy;
    if (view.kind !== "form" || busy) return;
    if (ended && !focusLost() && document.activeElement !== submitButton.current) return;
    current.current?.focus();
  }, [view, busy]);

  useEffect(() => {
    if (view.kind === "idle" && focusStart.current) {
      focusStart.current = false;
      startButton.current?.focus();
    }
  }, [view]);

  const openForm = async (dropMissingKeys: boolean) => {
    setError(null);
    if (!dropMissingKeys) setPinNeeded(false);
    let count = requiresKey ? 1 : 0;
    const reply = await securityApi.status();
    if (gone.current) return;
    if (reply.ok) {
      const s = reply.data;
      count = s.active === true && Array.isArray(s.keys) ? s.keys.length : 0;
    }
    setKeyCount(count);
    setView({ kind: "form", dropMissingKeys });
  };

  const close = () => {
    emptyFields();
    reset();
    setShowPasswords(false);
    setError(null);
    setPinNeeded(false);
    setRotate(false);
    setCodeAcknowledged(false);
    focusStart.current = true;
    setView({ kind: "idle" });
  };

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (busy || view.kind !== "form") return;
    const typedCurrent = current.current?.value ?? "";
    const typedNew = next.current?.value ?? "";
    const typedRepeat = repeat.current?.value ?? "";
    const typedPin = pinNeeded ? (pin.current?.value ?? "") : "";
    const problem = changeFormProblem(typedCurrent, typedNew, typedRepeat, pinNeeded, typedPin);
    if (problem) {
      setError(t(problem.key));
      ({ current, new: next, repeat, pin })[problem.field].current?.focus();
      return;
    }
    emptyFields();
    reset();
    setShowPasswords(false);
    setError(null);
    setBusy(true);
    const reply = await securityApi.changeMasterPassword(typedCurrent, typedNew, view.dropMissingKeys, rotate, pinNeeded ? typedPin : null);
    if (gone.current) return;
    setBusy(false);
    if (reply.ok) {
      const result = reply.data;
      setPinNeeded(false);
      setView({ kind: "done", result });
      if (result.keysRemoved > 0) {
        onKeysChanged?.();
        void refreshVaults();
      }
      return;
    }
    if (reply.error.code === "hardware_key_missing") {
      setView({ kind: "missing" });
    } else if (reply.error.code === "hardware_key_pin_required") {
      setPinNeeded(true);
      setError(t("hwkey.pinNeededAgain"));
    } else {
      setError(errorText(reply.error));
    }
  };

  const usePassphrase = (passphrase: string) => {
    if (next.current) next.current.value = passphrase;
    if (repeat.current) repeat.current.value = passphrase;
    update(passphrase);
  };

  let body;
  if (view.kind === "idle") {
    body = (
      <div className="actions actions--start password-change__first">
        <button ref={startButton} type="button" className="btn btn--secondary" onClick={() => void openForm(false)}>
          <Icon name="key" size="sm" />
          {t("changePassword.start")}
        </button>
      </div>
    );
  } else if (view.kind === "form") {
    const drop = view.dropMissingKeys;
    body = (
      <>
        {busy && touches > 0 && <TouchPrompt touches={touches} />}
        <ChangeForm
          inputs={{ current, next, repeat, pin }}
          submitRef={submitButton}
          hidden={busy && touches > 0}
          busy={busy}
          drop={drop}
          keyCount={keyCount}
          touches={touches}
          strength={strength}
          showPasswords={showPasswords}
          rotate={rotate}
          pinNeeded={pinNeeded}
          error={error}
          onSubmit={(e) => void submit(e)}
          onNewPassword={update}
          onToggleShown={() => setShowPasswords((shown) => !shown)}
          onRotate={setRotate}
          onPassphrase={usePassphrase}
          onCancel={close}
        />
      </>
    );
  } else if (view.kind === "missing") {
    body = <MissingKeyPanel onCancel={close} onRetry={() => void openForm(false)} onDrop={() => void openForm(true)} />;
  } else if (view.result.recoveryCode && !codeAcknowledged) {
    body = (
      <RecoveryCodePanel
        code={view.result.recoveryCode}
        continueLabel={t("changePassword.rotateContinue")}
        onDone={() => setCodeAcknowledged(true)}
        headingLevel={3}
      />
    );
  } else {
    body = <ChangeDone result={view.result} vaultId={vaultId} onClose={close} />;
  }

  return (
    <section className="card password-change" aria-labelledby="password-change-title">
      <h2 id="password-change-title" className="set-title">
        <SettingsTile icon="key" tone="ok" />
        {t("changePassword.title")}
      </h2>
      <p className="set-lead">{t("changePassword.what")}</p>
      {body}
    </section>
  );
}

interface ChangeFormProps {
  inputs: Record<"current" | "next" | "repeat" | "pin", RefObject<HTMLInputElement>>;
  submitRef: RefObject<HTMLButtonElement>;
  hidden: boolean;
  busy: boolean;
  drop: boolean;
  keyCount: number;
  touches: number;
  strength: StrengthEstimate | null;
  showPasswords: boolean;
  rotate: boolean;
  pinNeeded: boolean;
  error: string | null;
  onSubmit: (event: FormEvent) => void;
  onNewPassword: (password: string) => void;
  onToggleShown: () => void;
  onRotate: (rotate: boolean) => void;
  onPassphrase: (passphrase: string) => void;
  onCancel: () => void;
}

function ChangeForm(props: ChangeFormProps) {
  const { inputs, submitRef, hidden, busy, drop, keyCount, touches, strength, showPasswords, rotate, pinNeeded, error } = props;
  const { onSubmit, onNewPassword, onToggleShown, onRotate, onPassphrase, onCancel } = props;
  const { t } = useText();
  const meterId = useId();
  const rulesId = useId();
  const rotateHintId = useId();
  return (
    <form className="form password-change__form" onSubmit={onSubmit} noValidate hidden={hidden}>
      {keyCount > 0 && <p className="hint">{t("changePassword.keysLead", { n: keyCount, touches })}</p>}
      {drop && <Notice tone="warn" text={t("changePassword.dropNotice")} />}
      <label className="field">
        <span className="field__label">{t("hwkey.password")}</span>
        <input ref={inputs.current} type="password" className="mono" autoComplete="current-password" spellCheck={false} />
      </label>
      <div className="field">
        <label className="field__label" htmlFor={`${meterId}-new`}>
          {t("changePassword.new")}
        </label>
        <span className="input-row">
          <input
            id={`${meterId}-new`}
            ref={inputs.next}
            type={showPasswords ? "text" : "password"}
            className="mono"
            autoComplete="new-password"
            spellCheck={false}
            aria-describedby={`${rulesId} ${meterId}`}
            onChange={(e) => onNewPassword(e.target.value)}
          />
          <button type="button" className="btn btn--secondary btn--small" aria-pressed={showPasswords} onClick={onToggleShown}>
            <Icon name={showPasswords ? "eyeOff" : "eye"} size="sm" />
            {showPasswords ? t("common.hide") : t("common.show")}
          </button>
        </span>
        <span className="hint" id={rulesId}>
          {t("firstRun.password.rules")}
        </span>
      </div>
      <StrengthMeter strength={strength} id={meterId} />
      <label className="field">
        <span className="field__label">{t("changePassword.confirm")}</span>
        <input
          ref={inputs.repeat}
          type={showPasswords ? "text" : "password"}
          className="mono"
          autoComplete="new-password"
          spellCheck={false}
        />
      </label>
      <PassphraseGenerator onUse={onPassphrase} headingLevel={3} />
      <div className="check">
        <input
          id={`${rotateHintId}-box`}
          type="checkbox"
          checked={rotate}
          aria-describedby={rotateHintId}
          onChange={(e) => onRotate(e.target.checked)}
        />
        <label htmlFor={`${rotateHintId}-box`}>{t("changePassword.rotateLabel")}</label>
        <span className="hint" id={rotateHintId}>
          {t("changePassword.rotateHint")}
        </span>
      </div>
      {pinNeeded && <PinField inputRef={inputs.pin} />}
      <ErrorText text={error} />
      <div className="actions actions--start">
        <button type="button" className="btn btn--secondary" disabled={busy} onClick={onCancel}>
          {t("common.cancel")}
        </button>
        <BusyButton ref={submitRef} type="submit" className={`btn ${drop ? "btn--danger" : "btn--primary"}`} busy={busy}>
          {busy ? t("common.working") : drop ? t("changePassword.submitDrop") : t("changePassword.submit")}
        </BusyButton>
      </div>
    </form>
  );
}

// A registered key was not touched: try all again, or change the password without the missing keys.
function MissingKeyPanel({ onCancel, onRetry, onDrop }: { onCancel: () => void; onRetry: () => void; onDrop: () => void }) {
  const { t } = useText();
  const [understood, setUnderstood] = useState(false);
  const missingBoxId = useId();
  return (
    <div className="password-change__missing">
      <Notice tone="warn" role="alert" text={t("changePassword.missingLead")} />
      <p className="hint">{t("changePassword.missingRisk")}</p>
      <div className="check">
        <input id={missingBoxId} type="checkbox" checked={understood} onChange={(e) => setUnderstood(e.target.checked)} />
        <label htmlFor={missingBoxId}>{t("changePassword.missingUnderstood")}</label>
      </div>
      <div className="actions actions--start">
        <button type="button" className="btn btn--secondary" onClick={onCancel}>
          {t("common.cancel")}
        </button>
        <button type="button" className="btn btn--primary" onClick={onRetry}>
          {t("changePassword.retryAll")}
        </button>
        <button type="button" className="btn btn--danger" disabled={!understood} onClick={onDrop}>
          {t("changePassword.dropMissing")}
        </button>
      </div>
    </div>
  );
}

function ChangeDone({ result: r, vaultId, onClose }: { result: PasswordChangeResult; vaultId: string | null; onClose: () => void }) {
  const { t, errorText } = useText();
  const [kitMessage, setKitMessage] = useState<string | null>(null);
  const gone = useRef(false);
  useEffect(() => {
    gone.current = false;
    return () => {
      gone.current = true;
    };
  }, []);

  const saveKit = async () => {
    if (!vaultId) return;
    setKitMessage(null);
    const reply = await vaultApi.saveEmergencyKit(vaultId);
    if (gone.current) return;
    if (reply.ok) setKitMessage(t("firstRun.secretKey.kitSaved", { path: reply.data.path }));
    else if (reply.error.code !== "cancelled") setKitMessage(errorText(reply.error));
  };

  return (
    <div className="password-change__done">
      <Notice
        tone="ok"
        icon="check"
        role="status"
        text={t("changePassword.done") + (r.keysKept > 0 ? ` ${t("changePassword.keysKept", { n: r.keysKept })}` : "")}
      />
      {r.recoveryCode && <Notice tone="warn" text={t("changePassword.rotatedRecovery")} />}
      {r.keysRemoved > 0 && <Notice tone="warn" text={t("changePassword.keysRemoved", { n: r.keysRemoved })} />}
      <Notice tone="warn" icon="alert" text={t("changePassword.kitWarning")} />
      <p className="hint">{t("changePassword.backupsWarning")}</p>
      {kitMessage && <Notice tone="info" role="status" text={kitMessage} />}
      <div className="actions actions--start">
        {vaultId && (
          <button type="button" className="btn btn--primary" onClick={() => void saveKit()}>
            {t("backup.kitButton")}
          </button>
        )}
        <button type="button" className="btn btn--secondary" onClick={onClose}>
          {t("changePassword.close")}
        </button>
      </div>
    </div>
  );
}

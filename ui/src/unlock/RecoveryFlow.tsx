// Opening a hardware-key vault with its recovery code when every key is lost: verify the code,
// set a new master password and the protection after recovery, then show the new code once.
import { useEffect, useId, useRef, useState, type FormEvent } from "react";
import { securityApi, vaultApi, type VaultInfo } from "../api";
import { useText } from "../i18n";
import { Icon } from "../look/Icon";
import { ErrorText } from "../session/ErrorText";
import { useSession } from "../session/SessionProvider";
import { avatarInitials } from "../vault/logic";
import { MIN_MASTER_LENGTH, StrengthMeter, useStrengthEstimate } from "../shared/StrengthMeter";
import { CodeFigure, RecoveryCodePanel, TouchPrompt } from "../shared/TouchPrompt";

type Mode = "new_hardware_key" | "disable_hardware_key";
type Stage =
  { kind: "code" } | { kind: "finish"; hardwareKeyActive: boolean } | { kind: "done"; recoveryCode: string; secretKey: string | null };

export function RecoveryFlow({ vault, onCancel }: { vault: VaultInfo; onCancel: () => void }) {
  const { t } = useText();
  const [stage, setStage] = useState<Stage>({ kind: "code" });
  const title = useRef<HTMLHeadingElement>(null);
  useEffect(() => title.current?.focus(), [stage.kind]);
  const heading =
    stage.kind === "code" ? t("recovery.title") : stage.kind === "finish" ? t("recovery.finishTitle") : t("recovery.doneTitle");
  return (
    <section className="recovery" aria-labelledby="recovery-title">
      <span className="unlock__lock" aria-hidden="true">
        <Icon name={stage.kind === "done" ? "check" : "recovery"} size="xl" />
      </span>
      <h1 className="unlock__title" id="recovery-title" ref={title} tabIndex={-1}>
        {heading}
      </h1>
      <div className="vault-select vault-select--static unlock__vault">
        <span className="vault-select__avatar" aria-hidden="true">
          {avatarInitials("login", vault.name)}
        </span>
        <span className="vault-select__name">{vault.name}</span>
      </div>
      {stage.kind === "code" && (
        <RecoveryCodeForm
          vault={vault}
          onBack={onCancel}
          onVerified={(active) => setStage({ kind: "finish", hardwareKeyActive: active })}
        />
      )}
      {stage.kind === "finish" && (
        <RecoveryFinishForm
          hardwareKeyActive={stage.hardwareKeyActive}
          onCancel={() => {
            void vaultApi.lock();
            onCancel();
          }}
          onFinished={(recoveryCode, secretKey) => setStage({ kind: "done", recoveryCode, secretKey })}
        />
      )}
      {stage.kind === "done" && <RecoveryDone vault={vault} recoveryCode={stage.recoveryCode} secretKey={stage.secretKey} />}
    </section>
  );
}

function RecoveryCodeForm({
  vault,
  onBack,
  onVerified,
}: {
  vault: VaultInfo;
  onBack: () => void;
  onVerified: (hardwareKeyActive: boolean) => void;
}) {
  const { t, errorText } = useText();
  const [shown, setShown] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const code = useRef<HTMLInputElement>(null);
  const hintId = useId();
  useEffect(() => code.current?.focus(), []);

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (busy || !code.current) return;
    const typed = code.current.value;
    if (typed.trim() === "") return code.current.focus();
    setBusy(true);
    setError(null);
    const reply = await securityApi.unlockWithRecoveryCode(vault.id, typed);
    if (code.current) code.current.value = "";
    setBusy(false);
    if (reply.ok) return onVerified(reply.data.hardwareKeyActive === true);
    setError(errorText(reply.error));
    code.current?.focus();
  };

  return (
    <form className="form" onSubmit={(event) => void submit(event)} noValidate>
      <p className="hint">{t("recovery.lead")}</p>
      <div className="field">
        <label className="field__label" htmlFor="recovery-code">
          {t("recovery.code")}
        </label>
        <span className="input-row">
          <input
            id="recovery-code"
            ref={code}
            type={shown ? "text" : "password"}
            className="mono"
            autoComplete="off"
            autoCapitalize="characters"
            spellCheck={false}
            maxLength={96}
            placeholder="R1-XXXXX-…"
            aria-describedby={hintId}
            aria-invalid={error ? true : undefined}
          />
          <button type="button" className="btn btn--secondary btn--small" aria-pressed={shown} onClick={() => setShown((s) => !s)}>
            {shown ? t("common.hide") : t("common.show")}
          </button>
        </span>
        <span className="hint" id={hintId}>
          {t("recovery.codeFormat")}
        </span>
      </div>
      <ErrorText text={error} />
      <div className="actions">
        <button type="button" className="btn btn--ghost" disabled={busy} onClick={onBack}>
          {t("common.back")}
        </button>
        <button type="submit" className="btn btn--primary" disabled={busy}>
          {busy ? t("common.working") : t("recovery.submit")}
        </button>
      </div>
    </form>
  );
}

function RecoveryFinishForm({
  hardwareKeyActive,
  onCancel,
  onFinished,
}: {
  hardwareKeyActive: boolean;
  onCancel: () => void;
  onFinished: (recoveryCode: string, secretKey: string | null) => void;
}) {
  const { t, errorText } = useText();
  const [mode, setMode] = useState<Mode>(hardwareKeyActive ? "new_hardware_key" : "disable_hardware_key");
  const [name, setName] = useState("");
  const [pinShown, setPinShown] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const { strength: estimate, update: feed } = useStrengthEstimate();
  const password = useRef<HTMLInputElement>(null);
  const repeat = useRef<HTMLInputElement>(null);
  const pin = useRef<HTMLInputElement>(null);
  const meterId = useId();
  const warnId = useId();

  useEffect(() => {
    if (!busy) password.current?.focus();
  }, [busy]);

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (busy) return;
    const typed = password.current?.value ?? "";
    const again = repeat.current?.value ?? "";
    const typedPin = pinShown && mode === "new_hardware_key" ? pin.current?.value || null : null;
    if (Array.from(typed).length < MIN_MASTER_LENGTH) return setError(t("firstRun.password.tooShort"));
    if (typed !== again) return setError(t("recovery.mismatch"));
    for (const input of [password, repeat, pin]) if (input.current) input.current.value = "";
    feed("");
    setError(null);
    setBusy(true);
    const keyName = mode === "new_hardware_key" ? name.trim() || null : null;
    const reply = await securityApi.finishRecovery(typed, mode, keyName, typedPin);
    setBusy(false);
    if (reply.ok) {
      return onFinished(reply.data.recoveryCode, reply.data.secretKey);
    }
    if (reply.error.code === "hardware_key_pin_required") {
      setPinShown(true);
      setError(t("hwkey.pinNeeded"));
    } else setError(errorText(reply.error));
  };

  if (busy && mode === "new_hardware_key") return <TouchPrompt touches={2} />;
  return (
    <form className="form" onSubmit={(event) => void submit(event)} noValidate>
      <p className="hint">{t("recovery.finishLead")}</p>
      <label className="field">
        <span className="field__label">{t("recovery.newPassword")}</span>
        <input
          ref={password}
          type="password"
          className="mono"
          autoComplete="new-password"
          spellCheck={false}
          aria-describedby={meterId}
          onChange={(event) => feed(event.target.value)}
        />
      </label>
      <StrengthMeter strength={estimate} id={meterId} />
      <label className="field">
        <span className="field__label">{t("recovery.confirmPassword")}</span>
        <input ref={repeat} type="password" className="mono" autoComplete="new-password" spellCheck={false} />
      </label>
      <fieldset className="fieldset fieldset--plain">
        <legend>{t("recovery.mode")}</legend>
        {(["new_hardware_key", "disable_hardware_key"] as const).map((m) => (
          <label key={m} className="check">
            <input
              type="radio"
              name="recovery-mode"
              value={m}
              checked={mode === m}
              aria-describedby={m === "disable_hardware_key" ? warnId : undefined}
              onChange={() => setMode(m)}
            />
            <span>{t(`recovery.mode.${m}`)}</span>
          </label>
        ))}
      </fieldset>
      {mode === "new_hardware_key" ? (
        <>
          <label className="field">
            <span className="field__label">{t("hwkey.name")}</span>
            <input type="text" value={name} maxLength={64} autoComplete="off" onChange={(event) => setName(event.target.value)} />
          </label>
          {pinShown && (
            <label className="field">
              <span className="field__label">{t("hwkey.pin")}</span>
              <input ref={pin} type="password" className="mono" autoComplete="off" spellCheck={false} maxLength={63} />
            </label>
          )}
        </>
      ) : (
        <p className="notice notice--warn" id={warnId}>
          {t("recovery.disableWarning")}
        </p>
      )}
      <ErrorText text={error} />
      <div className="actions">
        <button type="button" className="btn btn--ghost" disabled={busy} onClick={onCancel}>
          {t("common.cancel")}
        </button>
        <button type="submit" className="btn btn--primary" disabled={busy}>
          {busy ? t("common.working") : t("recovery.finish")}
        </button>
      </div>
    </form>
  );
}

function RecoveryDone({ vault, recoveryCode, secretKey }: { vault: VaultInfo; recoveryCode: string; secretKey: string | null }) {
  const { t, errorText } = useText();
  const { refreshVaults, markUnlocked } = useSession();
  const [kitMessage, setKitMessage] = useState<string | null>(null);

  const saveKit = async () => {
    setKitMessage(null);
    const reply = await vaultApi.saveEmergencyKit(vault.id);
    if (reply.ok) setKitMessage(t("firstRun.secretKey.kitSaved", { path: reply.data.path }));
    else if (reply.error.code !== "cancelled") setKitMessage(errorText(reply.error));
  };

  return (
    <>
      {secretKey && (
        <>
          <p className="notice notice--warn">{t("recovery.newSecretKey")}</p>
          <CodeFigure code={secretKey} caption={t("firstRun.secretKey.label")} />
          <button type="button" className="btn btn--secondary" onClick={() => void saveKit()}>
            <Icon name="download" size="sm" />
            {t("backup.kitButton")}
          </button>
          <p role="status">{kitMessage}</p>
        </>
      )}
      <RecoveryCodePanel
        code={recoveryCode}
        headingLevel={2}
        continueLabel={t("recovery.open")}
        onDone={() => {
          void refreshVaults().then(() => markUnlocked(vault.id));
        }}
      />
    </>
  );
}

// The screen of the locked phase: pick a known vault and open it. Every check is the back
// end's; this screen collects what `vault_unlock` needs and reacts to its error codes.
import { useCallback, useEffect, useId, useRef, useState, type FormEvent, type KeyboardEvent, type ReactNode } from "react";
import { securityApi, vaultApi, type UnlockOptions } from "../api";
import type { ErrorCode } from "../api/envelope";
import { useText, type TextKey } from "../i18n";
import { Icon } from "../look/Icon";
import { Brand } from "../look/Wordmark";
import { ErrorText, Notice } from "../session/ErrorText";
import { QuickToggles } from "../session/QuickToggles";
import { useSession } from "../session/SessionProvider";
import { avatarInitials } from "../vault/logic";
import { RecoveryFlow } from "./RecoveryFlow";
import { TouchPrompt } from "../shared/TouchPrompt";
import { VaultsPanel, vaultErrorKey } from "./VaultsPanel";

type Warning = "rollback" | "downgrade";
type NoticeKind = "touch" | Warning;
interface AcceptedWarnings {
  rollback: boolean;
  downgrade: boolean;
}
const NONE_ACCEPTED: AcceptedWarnings = { rollback: false, downgrade: false };

export function UnlockFrame({ children, footer }: { children: ReactNode; footer?: ReactNode }) {
  const { t } = useText();
  return (
    <main className="unlock stage" id="main">
      <header className="unlock__top">
        <Brand />
        <span className="chip chip--ok unlock__local">
          <Icon name="shield" size="sm" />
          {t("unlock.local")}
        </span>
        <QuickToggles />
      </header>
      <div className="unlock__card card">{children}</div>
      {footer && <nav className="unlock__links">{footer}</nav>}
    </main>
  );
}

const nextFrame = (fn: () => void) => requestAnimationFrame(() => fn());

export function UnlockScreen() {
  const session = useSession();
  const { vaults, activeVaultId, lockReason, refreshVaults, selectVault, markUnlocked, startSetup } = session;
  const { t, errorText } = useText();
  const vault = vaults.find((v) => v.id === activeVaultId) ?? vaults[0] ?? null;

  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [caps, setCaps] = useState(false);
  const [secretKeyShown, setSecretKeyShown] = useState(false);
  const [pinShown, setPinShown] = useState(false);
  const [touchWait, setTouchWait] = useState(false);
  const [warning, setWarning] = useState<Warning | null>(null);
  const [accepted, setAccepted] = useState<AcceptedWarnings>(NONE_ACCEPTED);
  const [notice, setNotice] = useState<NoticeKind | null>(null);
  const [managing, setManaging] = useState(false);
  const [recovering, setRecovering] = useState(false);
  const [showPassword, setShowPassword] = useState(false);
  const generation = useRef(0);

  const password = useRef<HTMLInputElement>(null);
  const warningPassword = useRef<HTMLInputElement>(null);
  const secretKey = useRef<HTMLInputElement>(null);
  const pin = useRef<HTMLInputElement>(null);
  const capsId = useId();
  const secretHintId = useId();

  const focusPassword = useCallback(() => {
    nextFrame(() => (warningPassword.current ?? password.current)?.focus());
  }, []);

  useEffect(() => {
    void refreshVaults();
    return () => {
      // A reply still in flight after the screen goes away counts as cancelled.
      generation.current += 1;
    };
  }, [refreshVaults]);

  useEffect(() => {
    if (!managing && !recovering) focusPassword();
  }, [managing, recovering, warning, focusPassword]);

  const emptyInputs = () => {
    for (const input of [password, warningPassword, secretKey, pin]) if (input.current) input.current.value = "";
  };

  const handleFailure = (code: ErrorCode, secondSend: boolean, acceptedNow: AcceptedWarnings) => {
    switch (code) {
      case "secret_key_missing":
        setSecretKeyShown(true);
        break;
      case "hardware_key_pin_required":
        setPinShown(true);
        setError(t("unlock.hwkey.pinNeeded"));
        break;
      case "rollback":
      case "hardware_key_downgrade":
        setAccepted(acceptedNow);
        setWarning(code === "rollback" ? "rollback" : "downgrade");
        return;
      default:
        void secondSend;
        setError(errorText({ code }));
    }
    focusPassword();
  };

  const attempt = async (masterPassword: string, acceptedNow: AcceptedWarnings) => {
    if (!vault) return;
    const typedKey = secretKeyShown ? secretKey.current?.value || null : null;
    const typedPin = pinShown ? pin.current?.value || null : null;
    emptyInputs();
    setBusy(true);
    setError(null);
    setNotice(null);
    const mine = ++generation.current;
    const fromWarning = warning !== null;
    const send = (withKey: boolean) => {
      const options: UnlockOptions = { quickUnlock: false, acceptRollback: acceptedNow.rollback };
      if (acceptedNow.downgrade) options.acceptDowngrade = true;
      if (withKey) {
        options.useHardwareKey = true;
        if (typedPin) options.hardwareKeyPin = typedPin;
        setTouchWait(true);
      }
      return vaultApi.unlock(vault.id, masterPassword, options, typedKey);
    };
    let reply = await send(vault.requiresHardwareKey);
    let second = false;
    if (generation.current === mine && !reply.ok && reply.error.code === "hardware_key_required" && !vault.requiresHardwareKey) {
      second = true;
      reply = await send(true);
    }
    setBusy(false);
    setTouchWait(false);
    if (generation.current !== mine) {
      // Cancelled: a success must not leave the vault open behind this screen.
      if (reply.ok) void vaultApi.lock();
      setNotice("touch");
      if (!fromWarning) setWarning(null);
      focusPassword();
      return;
    }
    if (reply.ok) {
      markUnlocked(vault.id, { hardwareKeyDowngraded: acceptedNow.downgrade });
      return;
    }
    handleFailure(reply.error.code, second, acceptedNow);
  };

  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (!vault || busy) return;
    if (!password.current?.value) return password.current?.focus();
    if (secretKeyShown && !secretKey.current?.value) return secretKey.current?.focus();
    if (pinShown && !pin.current?.value) return pin.current?.focus();
    void attempt(password.current.value, NONE_ACCEPTED);
  };

  const acceptWarning = (event: FormEvent) => {
    event.preventDefault();
    if (!vault || busy || !warning) return;
    if (!warningPassword.current?.value) return warningPassword.current?.focus();
    void attempt(warningPassword.current.value, { ...accepted, [warning]: true });
  };

  const cancelWarning = () => {
    if (!warning) return;
    emptyInputs();
    setNotice(warning);
    setWarning(null);
    setAccepted(NONE_ACCEPTED);
    setError(null);
    nextFrame(() => password.current?.focus());
  };

  const cancelTouch = () => {
    generation.current += 1;
    void securityApi.cancel();
  };

  const quickUnlock = async () => {
    if (!vault || busy) return;
    setBusy(true);
    setError(null);
    setNotice(null);
    const reply = await vaultApi.unlock(vault.id, null, { quickUnlock: true, acceptRollback: false }, null);
    setBusy(false);
    if (reply.ok) return markUnlocked(vault.id, { hardwareKeyDowngraded: false });
    const code = reply.error.code;
    if (code === "cancelled") return;
    if (code === "quick_unlock_password_required" || code === "quick_unlock_unavailable") void refreshVaults();
    handleFailure(code, false, NONE_ACCEPTED);
  };

  const choose = (vaultId: string) => {
    emptyInputs();
    selectVault(vaultId);
    setSecretKeyShown(false);
    setPinShown(false);
    setError(null);
    setNotice(null);
    // A warning belongs to the vault it was found on.
    setWarning(null);
    setAccepted(NONE_ACCEPTED);
    setManaging(false);
  };

  const openFile = async () => {
    if (busy) return;
    setBusy(true);
    setError(null);
    const reply = await vaultApi.openFile(null);
    setBusy(false);
    if (!reply.ok) {
      if (reply.error.code !== "cancelled") {
        const key = vaultErrorKey("open", reply.error.code);
        setError(key ? t(key) : errorText(reply.error));
      }
      return;
    }
    await refreshVaults();
    choose(reply.data.id);
    focusPassword();
  };

  const onCapsKey = (event: KeyboardEvent<HTMLInputElement>) => setCaps(event.getModifierState?.("CapsLock") === true);

  if (recovering && vault) {
    return (
      <UnlockFrame>
        <RecoveryFlow vault={vault} onCancel={() => setRecovering(false)} />
      </UnlockFrame>
    );
  }

  if (managing) {
    return (
      <UnlockFrame>
        <VaultsPanel mode="unlock" onChoose={choose} />
        <button type="button" className="btn btn--secondary" onClick={() => setManaging(false)}>
          {t("vaults.done")}
        </button>
      </UnlockFrame>
    );
  }

  const noticeText = notice === "touch" ? t("unlock.hwkey.cancelled") : notice ? t(`unlock.${notice}.cancelled` as TextKey) : null;
  const noticeLine = noticeText && <Notice tone="info" text={noticeText} role="status" />;

  const secretKeyField = secretKeyShown && (
    <label className="field">
      <span className="field__label">{t("unlock.secretKey")}</span>
      <input
        ref={secretKey}
        type="password"
        className="mono"
        autoComplete="off"
        autoCapitalize="characters"
        spellCheck={false}
        maxLength={64}
        placeholder="A1-XXXXX-…"
        aria-describedby={secretHintId}
      />
      <span className="hint" id={secretHintId}>
        {t("unlock.secretKeyFormat")}
      </span>
    </label>
  );
  const pinField = pinShown && (
    <label className="field">
      <span className="field__label">{t("unlock.hwkey.pin")}</span>
      <input ref={pin} type="password" className="mono" autoComplete="off" spellCheck={false} maxLength={63} />
    </label>
  );

  const footer = (
    <>
      <button type="button" className="btn btn--link" disabled={busy || touchWait} onClick={() => void openFile()}>
        {t("vaults.openFile")}
      </button>
      <button type="button" className="btn btn--link" disabled={busy || touchWait} onClick={() => setManaging(true)}>
        {t("vaults.manage")}
      </button>
      <button type="button" className="btn btn--link" disabled={busy || touchWait} onClick={startSetup}>
        {t("unlock.newVault")}
      </button>
    </>
  );

  let body: ReactNode;
  if (touchWait) {
    body = <TouchPrompt onCancel={cancelTouch} />;
  } else if (warning) {
    const w = `unlock.${warning}` as const;
    body = (
      <form className="unlock__form" onSubmit={acceptWarning} noValidate>
        <div className="notice notice--warn unlock__warning" role="alert">
          <h2 className="unlock__warning-title">
            <Icon name="alert" size="sm" />
            {t(`${w}.title`)}
          </h2>
          <p>{t(`${w}.lead`)}</p>
          <p>{t(`${w}.question`)}</p>
        </div>
        {noticeLine}
        <label className="field">
          <span className="field__label">{t(`${w}.password`)}</span>
          <input ref={warningPassword} type="password" autoComplete="current-password" spellCheck={false} />
        </label>
        {secretKeyField}
        {pinField}
        <ErrorText text={error} />
        <div className="actions">
          <button type="button" className="btn btn--secondary" onClick={cancelWarning}>
            {t("common.cancel")}
          </button>
          <button type="submit" className="btn btn--danger" disabled={busy}>
            {busy ? t("common.working") : t(`${w}.accept`)}
          </button>
        </div>
      </form>
    );
  } else {
    body = (
      <form className="unlock__form" onSubmit={submit} noValidate>
        {vaults.length >= 2 && vault && (
          <div className="vault-select">
            <span className="vault-select__avatar" aria-hidden="true">
              {avatarInitials("login", vault.name)}
            </span>
            <label className="visually-hidden" htmlFor="unlock-vault">
              {t("unlock.vault")}
            </label>
            <select id="unlock-vault" value={vault.id} onChange={(event) => choose(event.target.value)}>
              {vaults.map((v) => (
                <option key={v.id} value={v.id}>
                  {v.name}
                </option>
              ))}
            </select>
            <Icon name="chevronDown" size="sm" className="vault-select__chevron" />
          </div>
        )}
        {vaults.length === 1 && vault && (
          <div className="vault-select vault-select--static">
            <span className="vault-select__avatar" aria-hidden="true">
              {avatarInitials("login", vault.name)}
            </span>
            <span className="vault-select__name">{vault.name}</span>
          </div>
        )}
        {noticeLine}
        {vault?.requiresHardwareKey && <Notice tone="info" icon="hardwareKey" text={t("unlock.hwkey.required")} />}
        {secretKeyShown && <Notice tone="info" icon="key" text={t("unlock.secretKeyNeeded")} />}
        <label className="field">
          <span className="field__label">{t("unlock.password")}</span>
          <span className="input-row">
            <Icon name="key" size="sm" />
            <input
              ref={password}
              type={showPassword ? "text" : "password"}
              autoComplete="current-password"
              spellCheck={false}
              onKeyDown={onCapsKey}
              onKeyUp={onCapsKey}
              aria-describedby={caps ? capsId : undefined}
            />
            <button
              type="button"
              className="icon-btn"
              aria-label={showPassword ? t("unlock.hidePassword") : t("unlock.showPassword")}
              onClick={() => setShowPassword((shown) => !shown)}
            >
              <Icon name={showPassword ? "eyeOff" : "eye"} size="sm" />
            </button>
          </span>
        </label>
        {caps && (
          <p className="hint caps" id={capsId}>
            {t("unlock.capsLock")}
          </p>
        )}
        {secretKeyField}
        {pinField}
        <ErrorText text={error} />
        <button type="submit" className="btn btn--primary btn--block" disabled={busy}>
          {busy ? t("common.working") : t("unlock.submit")}
          {!busy && <Icon name="arrowRight" size="sm" />}
        </button>
        {vault && vault.quickUnlockEnabled && !vault.requiresHardwareKey && (
          <>
            <p className="unlock__or">{t("unlock.or")}</p>
            <button
              type="button"
              className="btn btn--secondary btn--block unlock__quick"
              disabled={busy}
              onClick={() => void quickUnlock()}
            >
              <Icon name="faceId" size="sm" />
              {t("unlock.quick")}
            </button>
          </>
        )}
        {vault?.requiresHardwareKey && (
          <button type="button" className="btn btn--link" disabled={busy} onClick={() => setRecovering(true)}>
            {t("unlock.hwkey.lost")}
          </button>
        )}
      </form>
    );
  }

  return (
    <UnlockFrame footer={footer}>
      <span className="unlock__lock" aria-hidden="true">
        <Icon name={warning ? "alert" : "lock"} size="xl" />
      </span>
      <h1 className="unlock__title">{t("unlock.title")}</h1>
      {lockReason && !warning && !touchWait && (
        <p className="unlock__reason" role="status">
          {t(`unlock.lockedBecause.${lockReason}`)}
        </p>
      )}
      {body}
      <p className="hint unlock__hint">{t("unlock.emergencyKit")}</p>
    </UnlockFrame>
  );
}

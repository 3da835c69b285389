// The forms of the unlock screen. They only draw: the screen holds the state and the inputs' refs,
// so a form that goes and comes back shows what it showed before.
import { useId, type FormEvent, type KeyboardEvent, type ReactNode, type RefObject } from "react";
import type { VaultInfo } from "../api";
import { useText } from "../i18n";
import { Icon } from "../look/Icon";
import { ErrorText } from "../session/ErrorText";
import { submitOnEnter } from "../shared/submitOnEnter";
import { avatarInitials } from "../vault/logic";

export function VaultPicker({ vaults, vault, onChoose }: { vaults: VaultInfo[]; vault: VaultInfo | null; onChoose: (id: string) => void }) {
  const { t } = useText();
  if (!vault) return null;
  if (vaults.length === 1) {
    return (
      <div className="vault-select vault-select--static">
        <span className="vault-select__avatar" aria-hidden="true">
          {avatarInitials("login", vault.name)}
        </span>
        <span className="vault-select__name">{vault.name}</span>
      </div>
    );
  }
  if (vaults.length < 2) return null;
  return (
    <div className="vault-select">
      <span className="vault-select__avatar" aria-hidden="true">
        {avatarInitials("login", vault.name)}
      </span>
      <label className="visually-hidden" htmlFor="unlock-vault">
        {t("unlock.vault")}
      </label>
      <select id="unlock-vault" value={vault.id} onChange={(event) => onChoose(event.target.value)}>
        {vaults.map((v) => (
          <option key={v.id} value={v.id}>
            {v.name}
          </option>
        ))}
      </select>
      <Icon name="chevronDown" size="sm" className="vault-select__chevron" />
    </div>
  );
}

interface PasswordFieldProps {
  inputRef: RefObject<HTMLInputElement>;
  shown: boolean;
  caps: boolean;
  onToggleShown: () => void;
  onCaps: (on: boolean) => void;
}

export function PasswordField({ inputRef, shown, caps, onToggleShown, onCaps }: PasswordFieldProps) {
  const { t } = useText();
  const capsId = useId();
  // Asked at every key, told only when it turns: an unchanged state would still draw the form again.
  const onCapsKey = (event: KeyboardEvent<HTMLInputElement>) => {
    const on = event.getModifierState?.("CapsLock") === true;
    if (on !== caps) onCaps(on);
  };
  return (
    <>
      <label className="field">
        <span className="field__label">{t("unlock.password")}</span>
        <span className="input-row">
          <Icon name="key" size="sm" />
          <input
            ref={inputRef}
            type={shown ? "text" : "password"}
            autoComplete="current-password"
            spellCheck={false}
            onKeyDown={onCapsKey}
            onKeyUp={onCapsKey}
            aria-describedby={caps ? capsId : undefined}
          />
          <button
            type="button"
            className="icon-btn"
            aria-label={shown ? t("unlock.hidePassword") : t("unlock.showPassword")}
            onClick={onToggleShown}
          >
            <Icon name={shown ? "eyeOff" : "eye"} size="sm" />
          </button>
        </span>
      </label>
      {caps && (
        <p className="hint caps" id={capsId}>
          {t("unlock.capsLock")}
        </p>
      )}
    </>
  );
}

export function SecretKeyField({ inputRef }: { inputRef: RefObject<HTMLInputElement> }) {
  const { t } = useText();
  const hintId = useId();
  return (
    <label className="field">
      <span className="field__label">{t("unlock.secretKey")}</span>
      <input
        ref={inputRef}
        type="password"
        className="mono"
        autoComplete="off"
        autoCapitalize="characters"
        spellCheck={false}
        maxLength={64}
        placeholder="A1-XXXXX-…"
        aria-describedby={hintId}
      />
      <span className="hint" id={hintId}>
        {t("unlock.secretKeyFormat")}
      </span>
    </label>
  );
}

export function HardwareKeyPinField({ inputRef }: { inputRef: RefObject<HTMLInputElement> }) {
  const { t } = useText();
  return (
    <label className="field">
      <span className="field__label">{t("unlock.hwkey.pin")}</span>
      <input ref={inputRef} type="password" className="mono" autoComplete="off" spellCheck={false} maxLength={63} />
    </label>
  );
}

interface WarningFormProps {
  warning: "rollback" | "downgrade";
  passwordRef: RefObject<HTMLInputElement>;
  busy: boolean;
  error: string | null;
  onSubmit: (event: FormEvent) => void;
  onCancel: () => void;
  // The notice line, then the extra fields the vault asked for.
  notice: ReactNode;
  extraFields: ReactNode;
}

// Asks for the password again before opening a vault that looks older than the one last seen.
export function WarningForm({ warning, passwordRef, busy, error, onSubmit, onCancel, notice, extraFields }: WarningFormProps) {
  const { t } = useText();
  const w = `unlock.${warning}` as const;
  return (
    <form className="unlock__form" onSubmit={onSubmit} onKeyDown={submitOnEnter} noValidate>
      <div className="notice notice--warn unlock__warning" role="alert">
        <h2 className="unlock__warning-title">
          <Icon name="alert" size="sm" />
          {t(`${w}.title`)}
        </h2>
        <p>{t(`${w}.lead`)}</p>
        <p>{t(`${w}.question`)}</p>
      </div>
      {notice}
      <label className="field">
        <span className="field__label">{t(`${w}.password`)}</span>
        <input ref={passwordRef} type="password" autoComplete="current-password" spellCheck={false} />
      </label>
      {extraFields}
      <ErrorText text={error} />
      <div className="actions">
        <button type="button" className="btn btn--secondary" onClick={onCancel}>
          {t("common.cancel")}
        </button>
        <button type="submit" className="btn btn--danger" disabled={busy}>
          {busy ? t("common.working") : t(`${w}.accept`)}
        </button>
      </div>
    </form>
  );
}

export function UnlockFooter({
  disabled,
  onOpenFile,
  onManage,
  onNewVault,
}: {
  disabled: boolean;
  onOpenFile: () => void;
  onManage: () => void;
  onNewVault: () => void;
}) {
  const { t } = useText();
  return (
    <>
      <button type="button" className="btn btn--link" disabled={disabled} onClick={onOpenFile}>
        {t("vaults.openFile")}
      </button>
      <button type="button" className="btn btn--link" disabled={disabled} onClick={onManage}>
        {t("vaults.manage")}
      </button>
      <button type="button" className="btn btn--link" disabled={disabled} onClick={onNewVault}>
        {t("unlock.newVault")}
      </button>
    </>
  );
}

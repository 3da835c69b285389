// The backup view: automatic and server backups, a backup made now, verification, restore
// from a file and the Emergency Kit.
import { useId, useRef, useState, type FormEvent } from "react";
import { backupApi, vaultApi } from "../api";
import { useText } from "../i18n";
import { PinField } from "../shared/PinField";
import { Icon } from "../look/Icon";
import type { IconName } from "../look/icons";
import { ErrorText } from "../session/ErrorText";
import { useSession } from "../session/SessionProvider";
import { ConfirmStrip } from "../shared/ConfirmStrip";
import { useFocusBack } from "../shared/focus";
import { SettingsTile } from "../shared/SettingsTile";
import { TouchPrompt } from "../shared/TouchPrompt";
import { AutoBackupCard, type AutoBackupStatus } from "./AutoBackupCard";
import { CloudBackupCard } from "./CloudBackupCard";
import {
  BackupFileCard,
  NewSecretKeyPanel,
  SecretField,
  codePoints,
  emptyInputs,
  valueOrNull,
  type BackupCheck,
  type RestoreStrategy,
} from "./pieces";

export const BACKUP_MODES = ["primary", "separate_password"] as const;
export type BackupMode = (typeof BACKUP_MODES)[number];
export const BACKUP_MODE_ICONS: Record<BackupMode, IconName> = { primary: "key", separate_password: "lock" };
export const RESTORE_STRATEGIES: readonly RestoreStrategy[] = ["merge", "replace", "new_vault"];
export const RESTORE_STRATEGY_ICONS: Record<RestoreStrategy, IconName> = { merge: "transfer", replace: "restore", new_vault: "vault" };
export const MIN_BACKUP_PASSWORD = 12;

/** The separate password's client checks: length in code points, then the repetition. */
export function separatePasswordError(password: string, repeat: string): "error.weak_password" | "firstRun.password.mismatch" | null {
  if (codePoints(password) < MIN_BACKUP_PASSWORD) return "error.weak_password";
  if (password !== repeat) return "firstRun.password.mismatch";
  return null;
}

export interface BackupScreenProps {
  onRestored?: () => void;
  onStatus?: (status: AutoBackupStatus) => void;
}

type BackupBusy = null | "create" | "restore";

// Making a backup and restoring one never run at once: the two cards share who is busy.
interface BusyProps {
  busy: BackupBusy;
  setBusy: (busy: BackupBusy) => void;
  hardwareKey: boolean;
}

export function BackupScreen({ onRestored, onStatus }: BackupScreenProps) {
  const { t } = useText();
  const { activeVaultId, vaults } = useSession();
  const hardwareKey = vaults.find((v) => v.id === activeVaultId)?.requiresHardwareKey === true;
  const [busy, setBusy] = useState<BackupBusy>(null);
  const [backupRevision, setBackupRevision] = useState(0);

  return (
    <section className="tool backup" aria-labelledby="tool-title">
      <header className="page-head">
        <SettingsTile icon="backup" tone="grad" />
        <div>
          <h1 id="tool-title">{t("backup.title")}</h1>
          <p className="lead">{t("backup.lead")}</p>
        </div>
      </header>

      <AutoBackupCard revision={backupRevision} onStatus={onStatus} />
      <CloudBackupCard onRestored={onRestored} />
      <CreateBackupCard busy={busy} setBusy={setBusy} hardwareKey={hardwareKey} onCreated={() => setBackupRevision((r) => r + 1)} />
      <VerifyBackupCard />
      <RestoreBackupCard busy={busy} setBusy={setBusy} hardwareKey={hardwareKey} onRestored={onRestored} />
      <EmergencyKitCard hardwareKey={hardwareKey} />
    </section>
  );
}

function CreateBackupCard({ busy, setBusy, hardwareKey, onCreated }: BusyProps & { onCreated: () => void }) {
  const { t, errorText } = useText();
  const [mode, setMode] = useState<BackupMode>("primary");
  const [createMessage, setCreateMessage] = useState<string | null>(null);
  const [createError, setCreateError] = useState<string | null>(null);
  const [createPinAsked, setCreatePinAsked] = useState(false);
  const [hardwareKeyConfirmOpen, setHardwareKeyConfirmOpen] = useState(false);
  const backupPassword = useRef<HTMLInputElement>(null);
  const backupRepeat = useRef<HTMLInputElement>(null);
  const backupMaster = useRef<HTMLInputElement>(null);
  const createPin = useRef<HTMLInputElement>(null);
  const createButton = useRef<HTMLButtonElement>(null);
  // Disabled while the system's folder dialog is open, the button takes the focus back after it.
  useFocusBack(busy === "create", () => createButton.current);

  const separate = mode === "separate_password";

  const validate = (): boolean => {
    if (!separate) return true;
    const problem = separatePasswordError(backupPassword.current?.value ?? "", backupRepeat.current?.value ?? "");
    if (problem) {
      setCreateError(problem === "error.weak_password" ? errorText({ code: "weak_password" }) : t(problem));
      return false;
    }
    return true;
  };

  const submitCreate = (event: FormEvent) => {
    event.preventDefault();
    setCreateMessage(null);
    setCreateError(null);
    if (!validate()) return;
    if (separate && hardwareKey) {
      setHardwareKeyConfirmOpen(true);
      return;
    }
    void create();
  };

  const create = async () => {
    setHardwareKeyConfirmOpen(false);
    if (!validate()) return;
    if (separate && createPinAsked && !createPin.current?.value) {
      setCreateError(errorText({ code: "hardware_key_pin_required" }));
      createPin.current?.focus();
      return;
    }
    setBusy("create");
    const reply = await backupApi.create(
      null,
      mode,
      separate ? valueOrNull(backupPassword.current) : null,
      createPinAsked ? valueOrNull(createPin.current) : null,
      separate ? valueOrNull(backupMaster.current) : null,
    );
    setBusy(null);
    emptyInputs(backupPassword.current, backupRepeat.current, backupMaster.current, createPin.current);
    if (reply.ok) {
      const made = reply.data;
      setCreatePinAsked(false);
      setCreateMessage(t("backup.created", { path: made.path, count: made.itemCount }));
      onCreated();
    } else if (reply.error.code === "hardware_key_pin_required") {
      setCreatePinAsked(true);
      setCreateError(t("hwkey.pinNeededAgain"));
    } else if (reply.error.code !== "cancelled") setCreateError(errorText(reply.error));
  };

  return (
    <section className="card backup__card" aria-labelledby="backup-create-title">
      <h2 id="backup-create-title" className="set-title">
        <SettingsTile icon="shieldCheck" tone="ok" />
        {t("backup.create")}
      </h2>
      <p className="hint">{t("backup.createLead")}</p>
      <form onSubmit={submitCreate}>
        <fieldset className="fieldset">
          <legend>{t("backup.mode")}</legend>
          {BACKUP_MODES.map((m) => (
            <label key={m} className="check">
              <input type="radio" name="backup-mode" value={m} checked={mode === m} onChange={() => setMode(m)} />
              <Icon name={BACKUP_MODE_ICONS[m]} size="sm" />
              <span>{m === "primary" ? t("backup.modePrimary") : t("backup.modeSeparate")}</span>
            </label>
          ))}
        </fieldset>
        {separate && (
          <>
            <SecretField inputRef={backupPassword} label={t("backup.password")} autoComplete="new-password" />
            <SecretField inputRef={backupRepeat} label={t("backup.passwordConfirm")} autoComplete="new-password" />
            <SecretField inputRef={backupMaster} label={t("restore.currentPassword")} autoComplete="current-password" />
            {createPinAsked && <PinField inputRef={createPin} />}
          </>
        )}
        {hardwareKeyConfirmOpen && (
          <ConfirmStrip
            text={t("backup.separateHardwareKey")}
            cancelLabel={t("common.cancel")}
            confirmLabel={t("backup.separateContinue")}
            workingLabel={t("common.working")}
            busy={false}
            onCancel={() => setHardwareKeyConfirmOpen(false)}
            onConfirm={() => void create()}
          />
        )}
        <div className="actions actions--start">
          <button ref={createButton} type="submit" className="btn btn--primary" disabled={busy !== null || hardwareKeyConfirmOpen}>
            <Icon name="backup" size="sm" />
            {busy === "create" ? t("common.working") : t("backup.createButton")}
          </button>
        </div>
      </form>
      {busy === "create" && hardwareKey && separate && <TouchPrompt />}
      <ErrorText text={createError} />
      {createMessage && (
        <p className="notice notice--ok" role="status">
          {createMessage}
        </p>
      )}
    </section>
  );
}

function VerifyBackupCard() {
  const { t, errorText, formatDate } = useText();
  const [verifyMessage, setVerifyMessage] = useState<string | null>(null);
  const [verifyError, setVerifyError] = useState<string | null>(null);

  const verify = async () => {
    setVerifyMessage(null);
    setVerifyError(null);
    const reply = await backupApi.verify(null);
    if (reply.ok) {
      const check = reply.data;
      const date = formatDate(check.createdAt);
      setVerifyMessage(
        check.verified
          ? t("backup.verified", { name: check.vaultName, count: check.itemCount, date })
          : t("backup.headerOnly", { name: check.vaultName, date }),
      );
    } else if (reply.error.code !== "cancelled") setVerifyError(errorText(reply.error));
  };

  return (
    <section className="card backup__card" aria-labelledby="backup-verify-title">
      <h2 id="backup-verify-title" className="set-title">
        <SettingsTile icon="shieldCheck" tone="login" />
        {t("backup.verify")}
      </h2>
      <p className="hint">{t("backup.verifyLead")}</p>
      <div className="actions actions--start">
        <button type="button" className="btn btn--secondary" onClick={() => void verify()}>
          <Icon name="file" size="sm" />
          {t("backup.verifyButton")}
        </button>
      </div>
      <ErrorText text={verifyError} />
      {verifyMessage && (
        <p className="notice notice--ok" role="status">
          {verifyMessage}
        </p>
      )}
    </section>
  );
}

function RestoreBackupCard({ busy, setBusy, hardwareKey, onRestored }: BusyProps & { onRestored?: () => void }) {
  const { t, errorText } = useText();
  const { refreshVaults } = useSession();
  const [strategy, setStrategy] = useState<RestoreStrategy>("merge");
  const [chosenFile, setChosenFile] = useState<BackupCheck | null>(null);
  const [replaceConfirmed, setReplaceConfirmed] = useState(false);
  const [restoreMessage, setRestoreMessage] = useState<string | null>(null);
  const [restoreError, setRestoreError] = useState<string | null>(null);
  const [newSecretKey, setNewSecretKey] = useState<string | null>(null);
  const [secretKeyAsked, setSecretKeyAsked] = useState(false);
  const [restorePinAsked, setRestorePinAsked] = useState(false);
  const restorePassword = useRef<HTMLInputElement>(null);
  const restoreKey = useRef<HTMLInputElement>(null);
  const restoreNew = useRef<HTMLInputElement>(null);
  const restoreCurrent = useRef<HTMLInputElement>(null);
  const restorePin = useRef<HTMLInputElement>(null);
  const restoreButton = useRef<HTMLButtonElement>(null);
  useFocusBack(busy === "restore", () => restoreButton.current);
  const confirmId = useId();

  const chooseRestoreFile = async () => {
    setRestoreMessage(null);
    setRestoreError(null);
    setNewSecretKey(null);
    setSecretKeyAsked(false);
    setRestorePinAsked(false);
    const reply = await backupApi.verify(null);
    if (reply.ok) setChosenFile(reply.data);
    else if (reply.error.code !== "cancelled") setRestoreError(errorText(reply.error));
  };

  const fileSeparate = chosenFile?.mode === "separate_password";
  const showSecretKey = secretKeyAsked && chosenFile?.mode === "primary";
  const showNewMaster = fileSeparate && strategy !== "merge";

  const submitRestore = async (event: FormEvent) => {
    event.preventDefault();
    if (!chosenFile || busy !== null) return;
    if (strategy === "replace" && !replaceConfirmed) return;
    if (strategy === "replace" && !restoreCurrent.current?.value) {
      restoreCurrent.current?.focus();
      return;
    }
    if (restorePinAsked && !restorePin.current?.value) {
      setRestoreError(errorText({ code: "hardware_key_pin_required" }));
      restorePin.current?.focus();
      return;
    }
    const credentials = {
      password: valueOrNull(restorePassword.current),
      secretKey: showSecretKey ? valueOrNull(restoreKey.current) : null,
      newMasterPassword: showNewMaster ? valueOrNull(restoreNew.current) : null,
      currentPassword: strategy === "replace" ? valueOrNull(restoreCurrent.current) : null,
    };
    setRestoreError(null);
    setRestoreMessage(null);
    setBusy("restore");
    const reply = await backupApi.restore(chosenFile.path, strategy, credentials, restorePinAsked ? valueOrNull(restorePin.current) : null);
    setBusy(null);
    emptyInputs(restorePassword.current, restoreKey.current, restoreNew.current, restoreCurrent.current, restorePin.current);
    if (reply.ok) {
      const result = reply.data;
      setSecretKeyAsked(false);
      setRestorePinAsked(false);
      setChosenFile(null);
      setReplaceConfirmed(false);
      setRestoreMessage(t("restore.done", { count: result.itemCount }));
      setNewSecretKey(result.newSecretKey ?? null);
      if (result.vault) await refreshVaults();
      onRestored?.();
    } else if (reply.error.code === "secret_key_missing") {
      setSecretKeyAsked(true);
      setRestoreError(t("restore.secretKeyNeeded"));
    } else if (reply.error.code === "hardware_key_pin_required") {
      setRestorePinAsked(true);
      setRestoreError(t("hwkey.pinNeededAgain"));
    } else setRestoreError(errorText(reply.error));
  };

  const passwordLabel = fileSeparate
    ? t("restore.backupPassword")
    : strategy === "new_vault"
      ? t("restore.masterPassword")
      : t("restore.backupMasterPassword");

  return (
    <section className="card backup__card" aria-labelledby="backup-restore-title">
      <h2 id="backup-restore-title" className="set-title">
        <SettingsTile icon="restore" tone="identity" />
        {t("backup.restore")}
      </h2>
      <p className="hint">{t("backup.restoreLead")}</p>
      <form onSubmit={(event) => void submitRestore(event)}>
        <fieldset className="fieldset">
          <legend>{t("backup.strategy")}</legend>
          {RESTORE_STRATEGIES.map((s) => (
            <label key={s} className={`check${s === "replace" ? " check--risky" : ""}`}>
              <input type="radio" name="backup-strategy" value={s} checked={strategy === s} onChange={() => setStrategy(s)} />
              <Icon name={RESTORE_STRATEGY_ICONS[s]} size="sm" />
              <span>{t(`backup.strategy.${s}`)}</span>
            </label>
          ))}
        </fieldset>
        {!chosenFile ? (
          <div className="actions actions--start">
            <button type="button" className="btn btn--secondary" onClick={() => void chooseRestoreFile()}>
              <Icon name="file" size="sm" />
              {t("backup.restoreButton")}
            </button>
          </div>
        ) : (
          <>
            <BackupFileCard file={chosenFile} />
            {strategy === "replace" && (
              <>
                <p className="notice notice--warn">{t("restore.replaceLead")}</p>
                <SecretField inputRef={restoreCurrent} label={t("restore.currentPassword")} autoComplete="current-password" />
              </>
            )}
            <SecretField inputRef={restorePassword} label={passwordLabel} autoComplete="off" />
            {showSecretKey && (
              <SecretField
                inputRef={restoreKey}
                mono
                maxLength={64}
                placeholder="A1-XXXXX-…"
                label={t("restore.secretKey")}
                autoComplete="off"
              />
            )}
            {showNewMaster && <SecretField inputRef={restoreNew} label={t("restore.newMasterPassword")} autoComplete="new-password" />}
            {restorePinAsked && <PinField inputRef={restorePin} />}
            {strategy === "replace" && (
              <div className="check">
                <input
                  id={confirmId}
                  type="checkbox"
                  checked={replaceConfirmed}
                  onChange={(event) => setReplaceConfirmed(event.currentTarget.checked)}
                />
                <label htmlFor={confirmId}>{t("backup.replaceConfirm")}</label>
              </div>
            )}
            <div className="actions actions--start">
              <button
                ref={restoreButton}
                type="submit"
                className="btn btn--primary"
                disabled={busy !== null || (strategy === "replace" && !replaceConfirmed)}
              >
                <Icon name="restore" size="sm" />
                {busy === "restore" ? t("common.working") : t("restore.submit")}
              </button>
            </div>
          </>
        )}
      </form>
      {busy === "restore" && hardwareKey && strategy === "replace" && <TouchPrompt />}
      <ErrorText text={restoreError} />
      {restoreMessage && (
        <p className="notice notice--ok" role="status">
          {restoreMessage}
        </p>
      )}
      {newSecretKey && <NewSecretKeyPanel secretKey={newSecretKey} />}
    </section>
  );
}

function EmergencyKitCard({ hardwareKey }: { hardwareKey: boolean }) {
  const { t, errorText } = useText();
  const { activeVaultId } = useSession();
  const [kitMessage, setKitMessage] = useState<string | null>(null);

  const saveKit = async () => {
    if (!activeVaultId) return;
    setKitMessage(null);
    const reply = await vaultApi.saveEmergencyKit(activeVaultId);
    if (reply.ok) setKitMessage(t("firstRun.secretKey.kitSaved", { path: reply.data.path }));
    else if (reply.error.code !== "cancelled") setKitMessage(errorText(reply.error));
  };

  return (
    <section className="card backup__card" aria-labelledby="backup-kit-title">
      <h2 id="backup-kit-title" className="set-title">
        <SettingsTile icon="recovery" tone="note" />
        {t("backup.kit")}
      </h2>
      <p className="hint">{t("backup.kitLead")}</p>
      {hardwareKey && (
        <p className="notice notice--warn notice--icon">
          <Icon name="hardwareKey" size="sm" />
          <span>{t("hwkey.kitWarning")}</span>
        </p>
      )}
      <div className="actions actions--start">
        <button type="button" className="btn btn--secondary" onClick={() => void saveKit()}>
          <Icon name="download" size="sm" />
          {t("backup.kitButton")}
        </button>
      </div>
      {kitMessage && (
        <p className="notice notice--info" role="status">
          {kitMessage}
        </p>
      )}
    </section>
  );
}

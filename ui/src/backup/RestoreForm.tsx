// One form that turns a backup into a vault: a backup file or a server copy in the first run,
// or a server copy of the open vault restored inline by the chosen strategy.
import { useId, useRef, useState, type FormEvent, type ReactNode, type RefObject } from "react";
import { backupApi, cloudBackupApi } from "../api";
import { useText } from "../i18n";
import { PinField } from "../shared/PinField";
import { Icon } from "../look/Icon";
import { ErrorText } from "../session/ErrorText";
import { useSession } from "../session/SessionProvider";
import { cloudEntryLabels, type CloudEntry } from "./cloudLabels";
import {
  BackupFileCard,
  NewSecretKeyPanel,
  SecretField,
  emptyInputs,
  valueOrNull,
  type BackupCheck,
  type RestoreResult,
  type RestoreStrategy,
} from "./pieces";

export const SERVER_RESTORE_STRATEGIES: readonly RestoreStrategy[] = ["merge", "new_vault", "replace"];

export type RestoreSource = { kind: "file" } | { kind: "server"; entries: CloudEntry[] };

export interface RestoreFormProps {
  headingRef?: RefObject<HTMLHeadingElement>;
  onBack: () => void;
  source?: RestoreSource;
  inline?: { onDone: (result: RestoreResult) => void };
}

export function RestoreForm({ headingRef, onBack, source = { kind: "file" }, inline }: RestoreFormProps) {
  const { t, lang, errorText, formatDate } = useText();
  const { refreshVaults, showUnlock } = useSession();
  const server = source.kind === "server" ? source.entries : null;
  const [chosenFile, setChosenFile] = useState<BackupCheck | null>(null);
  const [selectedEntry, setSelectedEntry] = useState<string | null>(server?.[0]?.id ?? null);
  const [strategy, setStrategy] = useState<RestoreStrategy>(inline ? "merge" : "new_vault");
  const [replaceConfirmed, setReplaceConfirmed] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [done, setDone] = useState<{ count: number; newSecretKey: string | null } | null>(null);
  const [pinAsked, setPinAsked] = useState(false);
  const [secretKeyForced, setSecretKeyForced] = useState(false);
  const password = useRef<HTMLInputElement>(null);
  const secretKey = useRef<HTMLInputElement>(null);
  const newMaster = useRef<HTMLInputElement>(null);
  const current = useRef<HTMLInputElement>(null);
  const pin = useRef<HTMLInputElement>(null);
  const ownHeading = useRef<HTMLHeadingElement>(null);
  const heading = headingRef ?? ownHeading;
  const inlineHeadingId = useId();

  const protection = server ? "primary" : (chosenFile?.mode ?? "primary");
  const needsKey = strategy === "new_vault" || secretKeyForced;
  const replace = strategy === "replace";

  const Heading = inline ? "h3" : "h1";
  const title = inline
    ? t("cloudBackup.restoreTitle", { date: server?.[0] ? formatDate(server[0].createdAt) : "" })
    : server
      ? t("restore.serverTitle")
      : t("restore.title");
  const headingEl = (
    <Heading ref={heading} id={inline ? inlineHeadingId : "setup-title"} tabIndex={-1}>
      {title}
    </Heading>
  );

  const choose = async () => {
    setError(null);
    setPinAsked(false);
    const reply = await backupApi.verify(null);
    if (reply.ok) setChosenFile(reply.data);
    else if (reply.error.code !== "cancelled") setError(errorText(reply.error));
  };

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (busy) return;
    if (server ? selectedEntry === null : chosenFile === null) return;
    if (replace && !replaceConfirmed) return;
    if (replace && !current.current?.value) {
      current.current?.focus();
      return;
    }
    if (pinAsked && protection === "primary" && !pin.current?.value) {
      setError(errorText({ code: "hardware_key_pin_required" }));
      pin.current?.focus();
      return;
    }
    const separate = protection === "separate_password";
    const credentials = {
      password: needsKey || separate ? valueOrNull(password.current) : null,
      secretKey: protection === "primary" && needsKey ? valueOrNull(secretKey.current) : null,
      newMasterPassword: separate ? valueOrNull(newMaster.current) : null,
      currentPassword: replace ? valueOrNull(current.current) : null,
    };
    const pinValue = pinAsked ? valueOrNull(pin.current) : null;
    setError(null);
    setBusy(true);
    const reply = server
      ? await cloudBackupApi.restore(selectedEntry!, inline ? strategy : "new_vault", credentials, pinValue)
      : await backupApi.restore(chosenFile!.path, "new_vault", credentials, pinValue);
    setBusy(false);
    emptyInputs(password.current, secretKey.current, newMaster.current, current.current, pin.current);
    if (!reply.ok) {
      if (reply.error.code === "hardware_key_pin_required") {
        setPinAsked(true);
        setError(t("hwkey.pinNeededAgain"));
      } else if (reply.error.code === "secret_key_missing") {
        setSecretKeyForced(true);
        setError(t("restore.secretKeyNeeded"));
      } else setError(errorText(reply.error));
      return;
    }
    const result = reply.data;
    if (result.vault) await refreshVaults();
    if (inline) {
      setReplaceConfirmed(false);
      inline.onDone(result);
    } else setDone({ count: result.itemCount, newSecretKey: result.newSecretKey });
  };

  if (done && !inline) {
    return <RestoreDone heading={headingEl} count={done.count} newSecretKey={done.newSecretKey} onUnlock={showUnlock} />;
  }

  const fields = (
    <RestoreFields
      inputs={{ password, secretKey, newMaster, current, pin }}
      replace={replace}
      needsKey={needsKey}
      protection={protection}
      pinAsked={pinAsked}
      replaceConfirmed={replaceConfirmed}
      onReplaceConfirmed={setReplaceConfirmed}
    />
  );

  const submitButton = (disabled: boolean) => (
    <button type="submit" className="btn btn--primary" disabled={disabled}>
      <Icon name="restore" size="sm" />
      {busy ? t("common.working") : t("restore.submit")}
    </button>
  );

  if (!server) {
    return (
      <form className="restore-form" onSubmit={(event) => void submit(event)}>
        {headingEl}
        {!chosenFile ? (
          <PickBackupFile error={error} onChoose={() => void choose()} onBack={onBack} />
        ) : (
          <>
            <BackupFileCard file={chosenFile} />
            <div className="actions actions--start">
              <button type="button" className="btn btn--secondary btn--small" onClick={() => void choose()}>
                {t("restore.chooseFile")}
              </button>
            </div>
            {fields}
            <ErrorText text={error} />
            <div className="actions">
              <button type="button" className="btn btn--secondary" onClick={onBack}>
                {t("common.back")}
              </button>
              {submitButton(busy)}
            </div>
          </>
        )}
      </form>
    );
  }

  const serverDisabled = busy || selectedEntry === null || (replace && !replaceConfirmed);
  return (
    <form className={`restore-form${inline ? " restore-form--inline" : ""}`} onSubmit={(event) => void submit(event)}>
      {headingEl}
      {inline ? (
        <StrategyPicker
          name={`${inlineHeadingId}-strategy`}
          strategy={strategy}
          onChange={(next) => {
            setStrategy(next);
            setReplaceConfirmed(false);
          }}
        />
      ) : (
        <>
          <p className="lead">{t("restore.serverLead")}</p>
          <fieldset className="fieldset">
            <legend>{t("restore.serverPick")}</legend>
            {server.map((entry) => {
              const labels = cloudEntryLabels(entry, { t, lang, formatDate });
              return (
                <label key={entry.id} className="check">
                  <input
                    type="radio"
                    name="restore-server-entry"
                    value={entry.id}
                    checked={selectedEntry === entry.id}
                    onChange={() => setSelectedEntry(entry.id)}
                  />
                  <span>
                    {labels.vault}
                    <span className="hint"> {labels.details}</span>
                  </span>
                </label>
              );
            })}
          </fieldset>
          <p className="hint">{t("restore.serverNeeds")}</p>
        </>
      )}
      {fields}
      <ErrorText text={error} />
      <div className={`actions${inline ? " actions--start" : ""}`}>
        <button type="button" className="btn btn--secondary" disabled={busy} onClick={onBack}>
          {inline ? t("common.cancel") : t("common.back")}
        </button>
        {submitButton(serverDisabled)}
      </div>
    </form>
  );
}

function RestoreDone({
  heading,
  count,
  newSecretKey,
  onUnlock,
}: {
  heading: ReactNode;
  count: number;
  newSecretKey: string | null;
  onUnlock: () => void;
}) {
  const { t } = useText();
  return (
    <div className="restore-form">
      <span className="done-tile" aria-hidden="true">
        <Icon name="check" />
      </span>
      {heading}
      <p className="notice notice--ok" role="status">
        {t("restore.done", { count })}
      </p>
      {newSecretKey && <NewSecretKeyPanel secretKey={newSecretKey} />}
      <div className="actions">
        <button type="button" className="btn btn--primary" onClick={onUnlock}>
          {t("restore.goToUnlock")}
          <Icon name="arrowRight" size="sm" />
        </button>
      </div>
    </div>
  );
}

interface RestoreFieldsProps {
  inputs: Record<"password" | "secretKey" | "newMaster" | "current" | "pin", RefObject<HTMLInputElement>>;
  replace: boolean;
  needsKey: boolean;
  protection: "primary" | "separate_password";
  pinAsked: boolean;
  replaceConfirmed: boolean;
  onReplaceConfirmed: (confirmed: boolean) => void;
}

// The secrets the chosen backup and strategy need, and the replace confirmation.
function RestoreFields({ inputs, replace, needsKey, protection, pinAsked, replaceConfirmed, onReplaceConfirmed }: RestoreFieldsProps) {
  const { t } = useText();
  const confirmId = useId();
  return (
    <>
      {replace && (
        <>
          <p className="notice notice--warn">{t("restore.replaceLead")}</p>
          <SecretField inputRef={inputs.current} label={t("restore.currentPassword")} autoComplete="current-password" />
        </>
      )}
      {(needsKey || protection === "separate_password") && (
        <SecretField
          inputRef={inputs.password}
          label={protection === "primary" ? t("restore.masterPassword") : t("restore.backupPassword")}
          autoComplete="off"
        />
      )}
      {protection === "primary" && needsKey && (
        <SecretField
          inputRef={inputs.secretKey}
          type="text"
          mono
          label={t("restore.secretKey")}
          autoComplete="off"
          placeholder="A1-XXXXX-XXXXX-XXXXX-XXXXX-XXXXX-XX"
        />
      )}
      {protection === "separate_password" && (
        <SecretField inputRef={inputs.newMaster} label={t("restore.newMasterPassword")} autoComplete="new-password" />
      )}
      {pinAsked && protection === "primary" && <PinField inputRef={inputs.pin} />}
      {replace && (
        <div className="check">
          <input
            id={confirmId}
            type="checkbox"
            checked={replaceConfirmed}
            onChange={(event) => onReplaceConfirmed(event.currentTarget.checked)}
          />
          <label htmlFor={confirmId}>{t("backup.replaceConfirm")}</label>
        </div>
      )}
    </>
  );
}

function PickBackupFile({ error, onChoose, onBack }: { error: string | null; onChoose: () => void; onBack: () => void }) {
  const { t } = useText();
  return (
    <>
      <p className="lead">{t("restore.lead")}</p>
      <div className="restore-form__pick">
        <span className="set-tile set-tile--login" aria-hidden="true">
          <Icon name="backup" />
        </span>
        <div>
          <p className="restore-form__pick-title">{t("restore.pickTitle")}</p>
          <p className="hint">{t("restore.pickHint")}</p>
        </div>
        <button type="button" className="btn btn--primary" onClick={onChoose}>
          <Icon name="file" size="sm" />
          {t("restore.chooseFile")}
        </button>
      </div>
      <ul className="restore-form__needs">
        <li>
          <Icon name="key" size="sm" />
          <span>{t("restore.needPrimary")}</span>
        </li>
        <li>
          <Icon name="lock" size="sm" />
          <span>{t("restore.needSeparate")}</span>
        </li>
      </ul>
      <ErrorText text={error} />
      <div className="actions">
        <button type="button" className="btn btn--secondary" onClick={onBack}>
          {t("common.back")}
        </button>
      </div>
    </>
  );
}

function StrategyPicker({
  name,
  strategy,
  onChange,
}: {
  name: string;
  strategy: RestoreStrategy;
  onChange: (strategy: RestoreStrategy) => void;
}) {
  const { t } = useText();
  return (
    <fieldset className="fieldset">
      <legend>{t("backup.strategy")}</legend>
      {SERVER_RESTORE_STRATEGIES.map((s) => (
        <label key={s} className={`check${s === "replace" ? " check--risky" : ""}`}>
          <input type="radio" name={name} value={s} checked={strategy === s} onChange={() => onChange(s)} />
          <span>{t(`backup.strategy.${s}`)}</span>
        </label>
      ))}
    </fieldset>
  );
}

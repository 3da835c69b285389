// Automatic backups to a folder: the state the back end reports and the settings as edited.
import { useCallback, useEffect, useId, useRef, useState, type MouseEvent } from "react";
import { backupApi, type ApiError, type AutoBackupSettings, type AutoBackupStatus } from "../api";
import { useText } from "../i18n";
import { Icon } from "../look/Icon";
import { ErrorText } from "../session/ErrorText";
import { useFocusBack } from "../shared/focus";
import { SettingsTile } from "../shared/SettingsTile";
import { useLatest } from "../shared/useLatest";

export const BACKUP_FREQUENCIES = ["daily", "weekly", "monthly"] as const;

export type { AutoBackupSettings, AutoBackupStatus };

/** The copies to keep: a whole number from 1 to 100. */
export function keepValid(keep: number): boolean {
  return Number.isInteger(keep) && keep >= 1 && keep <= 100;
}

export interface AutoBackupCardProps {
  revision: number;
  onStatus?: (status: AutoBackupStatus) => void;
}

export function AutoBackupCard({ revision, onStatus }: AutoBackupCardProps) {
  const { t, errorText } = useText();
  const [status, setStatus] = useState<AutoBackupStatus | null>(null);
  const [working, setWorking] = useState<AutoBackupSettings | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [message, setMessage] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const gone = useRef(false);
  const statusRef = useRef(onStatus);
  statusRef.current = onStatus;
  const ids = { freq: useId(), keep: useId(), keepError: useId() };
  // The button pressed is disabled while its work runs (the folder dialog among it): it takes the
  // focus back after, or the card's heading when it stays disabled (nothing left to save).
  const pressed = useRef<HTMLButtonElement | null>(null);
  const heading = useRef<HTMLHeadingElement>(null);
  useFocusBack(busy, () => (pressed.current && !pressed.current.disabled ? pressed.current : heading.current));
  const press = (event: MouseEvent<HTMLButtonElement>) => {
    pressed.current = event.currentTarget;
  };

  useEffect(() => {
    gone.current = false;
    return () => {
      gone.current = true;
    };
  }, []);

  const adopt = useCallback((next: AutoBackupStatus) => {
    setStatus(next);
    setWorking(next.settings);
    statusRef.current?.(next);
  }, []);

  // Read again after every backup made on this screen: a read overtaken by a newer one, or by the
  // answer to a change, is dropped.
  const latestStatus = useLatest();
  useEffect(() => {
    void latestStatus(backupApi.autoGet(), (reply) => {
      if (reply.ok) adopt(reply.data);
      else setError(errorText(reply.error));
    });
  }, [revision, adopt, errorText, latestStatus]);

  const head = (
    <div className="hwkey__head">
      <h2 ref={heading} id="auto-backup-title" className="set-title">
        <SettingsTile icon="clock" tone="login" />
        {t("autoBackup.title")}
      </h2>
      {status && (
        <span className={`chip${status.settings.enabled ? " chip--ok" : ""}`}>
          {status.settings.enabled ? t("autoBackup.on") : t("autoBackup.off")}
        </span>
      )}
    </div>
  );

  if (!status || !working) {
    return (
      <section className="card backup__card" aria-labelledby="auto-backup-title">
        {head}
        {error ? <ErrorText text={error} /> : <p className="hint">{t("app.loading")}</p>}
      </section>
    );
  }

  const valid = keepValid(working.keep);
  const changed = JSON.stringify(working) !== JSON.stringify(status.settings);

  const failed = (code: ApiError, sentEnabledWithoutFolder: boolean) => {
    if (code.code === "cancelled") return;
    if (code.code === "invalid_input" && sentEnabledWithoutFolder) setError(t("autoBackup.folderRequired"));
    else setError(errorText(code));
  };

  const save = async (chooseFolder: boolean) => {
    setError(null);
    setMessage(null);
    setBusy(true);
    const sent = working;
    const reply = await backupApi.autoSet({ ...sent }, chooseFolder);
    if (gone.current) return;
    setBusy(false);
    if (reply.ok) {
      latestStatus.drop();
      adopt(reply.data);
      setMessage(t("autoBackup.saved"));
    } else failed(reply.error, sent.enabled && !sent.folder);
  };

  const runNow = async () => {
    setError(null);
    setMessage(null);
    setBusy(true);
    const reply = await backupApi.autoRunNow();
    if (gone.current) return;
    if (reply.ok) {
      const made = reply.data;
      setMessage(t("backup.created", { path: made.path, count: made.itemCount }));
      await latestStatus(backupApi.autoGet(), (again) => {
        if (again.ok) adopt(again.data);
      });
      if (gone.current) return;
    } else failed(reply.error, true);
    setBusy(false);
  };

  return (
    <section className="card backup__card" aria-labelledby="auto-backup-title">
      {head}
      <p className="hint">{t("autoBackup.lead")}</p>
      <AutoBackupStatusList status={status} />
      <label className="check">
        <input
          type="checkbox"
          checked={working.enabled}
          onChange={(event) => setWorking({ ...working, enabled: event.currentTarget.checked })}
        />
        <span>{t("autoBackup.enabled")}</span>
      </label>
      <div className="field-grid">
        <div className="field">
          <label className="field__label" htmlFor={ids.freq}>
            {t("autoBackup.frequency")}
          </label>
          <select
            id={ids.freq}
            value={working.frequency}
            onChange={(event) => setWorking({ ...working, frequency: event.currentTarget.value as AutoBackupSettings["frequency"] })}
          >
            {BACKUP_FREQUENCIES.map((f) => (
              <option key={f} value={f}>
                {t(`autoBackup.frequency.${f}`)}
              </option>
            ))}
          </select>
        </div>
        <div className="field">
          <label className="field__label" htmlFor={ids.keep}>
            {t("autoBackup.keep")}
          </label>
          <input
            id={ids.keep}
            type="number"
            min={1}
            max={100}
            step={1}
            value={Number.isFinite(working.keep) ? String(working.keep) : ""}
            aria-invalid={!valid}
            aria-describedby={valid ? undefined : ids.keepError}
            onChange={(event) => {
              const text = event.currentTarget.value;
              setWorking({ ...working, keep: text.trim() === "" ? Number.NaN : Number(text) });
            }}
          />
        </div>
      </div>
      {!valid && <ErrorText id={ids.keepError} text={t("autoBackup.keepInvalid")} />}
      <div className="backup__folder">
        <span className="field__label">{t("autoBackup.folder")}</span>
        {working.folder ? <span className="mono">{working.folder}</span> : <span className="hint">{t("autoBackup.noFolder")}</span>}
        <button
          type="button"
          className="btn btn--secondary btn--small"
          disabled={busy || !valid}
          onClick={(event) => {
            press(event);
            void save(true);
          }}
        >
          {working.folder ? t("autoBackup.changeFolder") : t("autoBackup.chooseFolder")}
        </button>
      </div>
      <div className="actions actions--start">
        <button
          type="button"
          className="btn btn--primary"
          disabled={busy || !changed || !valid}
          onClick={(event) => {
            press(event);
            void save(working.enabled && !working.folder);
          }}
        >
          {t("common.save")}
        </button>
        <button
          type="button"
          className="btn btn--secondary"
          disabled={busy || !status.settings.folder}
          onClick={(event) => {
            press(event);
            void runNow();
          }}
        >
          <Icon name="backup" size="sm" />
          {busy ? t("common.working") : t("autoBackup.runNow")}
        </button>
      </div>
      <ErrorText text={error} />
      {message && (
        <p className="notice notice--ok" role="status">
          {message}
        </p>
      )}
    </section>
  );
}

// When the last backup was made, when the next is due and what went wrong last time.
function AutoBackupStatusList({ status }: { status: AutoBackupStatus }) {
  const { t, errorText, formatDate } = useText();
  const lastWarn = status.lastBackupAt === null || status.reminderDue;
  return (
    <>
      {status.reminderDue && (
        <p className="notice notice--warn">
          {status.lastBackupAt === null
            ? t("backup.reminderNeverLong")
            : t("backup.reminderOldLong", { date: formatDate(status.lastBackupAt) })}
        </p>
      )}
      <dl className="status-list">
        <div className={lastWarn ? "status-list__row--warn" : "status-list__row--ok"}>
          <dt>{t("autoBackup.last")}</dt>
          <dd>{status.lastBackupAt === null ? t("autoBackup.lastNever") : formatDate(status.lastBackupAt)}</dd>
        </div>
        {status.settings.enabled && status.nextDueAt !== null && (
          <div>
            <dt>{t("autoBackup.next")}</dt>
            <dd>{formatDate(status.nextDueAt)}</dd>
          </div>
        )}
        {status.lastError && (
          <div className="status-list__row--error">
            <dt>{t("autoBackup.lastError")}</dt>
            <dd>
              {errorText({ code: status.lastError })} {t("autoBackup.retry")}
            </dd>
          </div>
        )}
      </dl>
    </>
  );
}

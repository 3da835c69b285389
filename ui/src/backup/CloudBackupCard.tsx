// Server backups of the open vault: the automatic upload switch, upload now, the copies kept
// on the account's server, restore one and delete one or all.
import { useCallback, useEffect, useId, useRef, useState } from "react";
import { accountApi, cloudBackupApi, syncApi, type ApiError } from "../api";
import { useText } from "../i18n";
import { Icon } from "../look/Icon";
import { ErrorText } from "../session/ErrorText";
import { useSession } from "../session/SessionProvider";
import { ConfirmStrip } from "../shared/ConfirmStrip";
import { SettingsTile } from "../shared/SettingsTile";
import { useLatest } from "../shared/useLatest";
import { isLinked, useSync } from "../sync/SyncProvider";
import { cloudEntryLabels, type CloudEntry } from "./cloudLabels";
import { RestoreForm } from "./RestoreForm";
import type { RestoreResult } from "./pieces";

export const CLOUD_WARN_CODES = new Set([
  "sync_offline",
  "sync_not_linked",
  "sync_device_paused",
  "sync_device_revoked",
  "sync_account_inactive",
  "sync_quota_exceeded",
  "sync_backup_too_large",
  "sync_too_many_vaults",
  "sync_device_too_recent",
]);

export interface CloudBackupStatus {
  enabled: boolean;
  lastUploadAt: number | null;
  lastAttemptAt: number | null;
  lastError: string | null;
  available: boolean;
}

type Busy = null | "toggle" | "upload" | "delete";

export function CloudBackupCard({ onRestored }: { onRestored?: () => void }) {
  const { t, lang, errorText, formatDate } = useText();
  const { activeVaultId } = useSession();
  const { status, ensureOverview, refresh, applyStatus, openLinkDialog } = useSync();
  const [cloudStatus, setCloudStatus] = useState<CloudBackupStatus | null>(null);
  const [entries, setEntries] = useState<CloudEntry[] | null>(null);
  const [listError, setListError] = useState<ApiError | null>(null);
  const [busy, setBusy] = useState<Busy>(null);
  const [error, setError] = useState<ApiError | null>(null);
  const [message, setMessage] = useState<string | null>(null);
  const [deleteTarget, setDeleteTarget] = useState<CloudEntry | "all" | null>(null);
  const [restoreTarget, setRestoreTarget] = useState<CloudEntry | null>(null);
  const restoreHeading = useRef<HTMLHeadingElement>(null);
  const gone = useRef(false);
  const hintId = useId();

  const state = status?.state ?? "unlinked";
  const linked = isLinked(status);

  useEffect(() => {
    gone.current = false;
    return () => {
      gone.current = true;
    };
  }, []);

  // Both are read again on every change of the link's state and after each change made here,
  // so two reads can be on their way at once: only the newest one's answer is shown.
  const latestStatus = useLatest();
  const latestList = useLatest();
  const loadStatus = useCallback(
    () =>
      latestStatus(cloudBackupApi.status(), (reply) => {
        if (reply.ok) setCloudStatus(reply.data);
      }),
    [latestStatus],
  );

  const loadList = useCallback(
    () =>
      latestList(cloudBackupApi.list(), (reply) => {
        if (reply.ok) {
          setEntries(reply.data);
          setListError(null);
        } else {
          setEntries(null);
          setListError(reply.error);
        }
      }),
    [latestList],
  );

  useEffect(() => {
    void loadStatus();
    if (linked) {
      void loadList();
      ensureOverview();
    }
  }, [state, linked, loadStatus, loadList, ensureOverview]);

  useEffect(() => {
    if (restoreTarget) restoreHeading.current?.focus();
  }, [restoreTarget]);

  const start = (kind: Busy) => {
    setError(null);
    setMessage(null);
    setBusy(kind);
  };

  const toggle = async (enabled: boolean) => {
    start("toggle");
    const reply = await cloudBackupApi.set(enabled);
    if (gone.current) return;
    setBusy(null);
    if (reply.ok) {
      latestStatus.drop();
      setCloudStatus(reply.data);
    } else setError(reply.error);
  };

  const upload = async () => {
    start("upload");
    const reply = await cloudBackupApi.runNow();
    await loadStatus();
    if (gone.current) return;
    setBusy(null);
    if (reply.ok) {
      setMessage(reply.data.unchanged ? t("cloudBackup.unchanged") : t("cloudBackup.uploaded"));
      void loadList();
      void refresh();
    } else setError(reply.error);
  };

  const remove = async () => {
    const target = deleteTarget;
    if (!target) return;
    start("delete");
    const reply = target === "all" ? await cloudBackupApi.deleteAll() : await cloudBackupApi.delete(target.id);
    if (gone.current) return;
    setBusy(null);
    setDeleteTarget(null);
    if (reply.ok) {
      setMessage(target === "all" ? t("cloudBackup.deletedAll") : t("cloudBackup.deleted"));
      void loadList();
      void refresh();
    } else setError(reply.error);
  };

  const relink = async () => {
    setError(null);
    const reply = await syncApi.unlinkLocal();
    if (gone.current) return;
    if (reply.ok) {
      applyStatus(reply.data);
      openLinkDialog();
    } else setError(reply.error);
  };

  const openDevices = async () => {
    const reply = await accountApi.open("devices", lang);
    if (!gone.current && !reply.ok) setError(reply.error);
  };

  const restored = (result: RestoreResult) => {
    setRestoreTarget(null);
    setMessage(
      result.vault
        ? t("cloudBackup.restoredNew", { count: result.itemCount, name: result.vault.name })
        : t("restore.done", { count: result.itemCount }),
    );
    onRestored?.();
  };

  const mine = entries?.filter((e) => e.vaultId === activeVaultId) ?? [];
  const showLastError = cloudStatus?.lastError && cloudStatus.lastError !== error?.code;

  return (
    <section className="card backup__card cloud-card" aria-labelledby="cloud-backup-title">
      <div className="hwkey__head">
        <h2 id="cloud-backup-title" className="set-title">
          <SettingsTile icon="upload" tone="card" />
          {t("cloudBackup.title")}
        </h2>
        {cloudStatus && linked && (
          <span className={`chip${cloudStatus.enabled ? " chip--ok" : ""}`}>
            {cloudStatus.enabled ? t("autoBackup.on") : t("autoBackup.off")}
          </span>
        )}
      </div>
      <p className="hint">{t("cloudBackup.lead")}</p>

      {(state === "unlinked" || state === "linking") && (
        <>
          <p className="notice notice--info">{t("cloudBackup.unlinked")}</p>
          <div className="actions actions--start">
            <button type="button" className="btn btn--primary" onClick={openLinkDialog}>
              <Icon name="user" size="sm" />
              {t("syncSettings.link")}
            </button>
          </div>
        </>
      )}
      {state === "revoked" && (
        <>
          <p className="notice notice--info">{t("cloudBackup.revoked")}</p>
          <div className="actions actions--start">
            <button type="button" className="btn btn--primary" onClick={() => void relink()}>
              {t("syncSettings.relink")}
            </button>
          </div>
        </>
      )}
      {state === "account_inactive" && <p className="notice notice--info">{t("cloudBackup.inactive")}</p>}
      {state === "paused" && (
        <>
          <p className="notice notice--info">{t("cloudBackup.paused")}</p>
          <div className="actions actions--start">
            <button
              type="button"
              className="btn btn--secondary"
              aria-label={`${t("syncSettings.manageDevices")} ${t("account.external")}`}
              onClick={() => void openDevices()}
            >
              <Icon name="external" size="sm" />
              {t("syncSettings.manageDevices")}
            </button>
          </div>
        </>
      )}

      {linked && cloudStatus && (
        <>
          <label className="check check--switch">
            <span>{t("cloudBackup.enabled")}</span>
            <input
              type="checkbox"
              className="switch"
              checked={cloudStatus.enabled}
              disabled={busy !== null}
              aria-describedby={hintId}
              onChange={(event) => void toggle(event.currentTarget.checked)}
            />
          </label>
          <p className="hint" id={hintId}>
            {t("cloudBackup.enabledHint")}
          </p>
          <dl className="status-list">
            <div className={cloudStatus.lastUploadAt === null ? "status-list__row--warn" : "status-list__row--ok"}>
              <dt>{t("cloudBackup.last")}</dt>
              <dd>{cloudStatus.lastUploadAt === null ? t("autoBackup.lastNever") : formatDate(cloudStatus.lastUploadAt)}</dd>
            </div>
            {showLastError && (
              <div className="status-list__row--warn">
                <dt>{t("autoBackup.lastError")}</dt>
                <dd>{errorText({ code: cloudStatus.lastError! })}</dd>
              </div>
            )}
          </dl>
          <div className="actions actions--start">
            <button type="button" className="btn btn--primary" disabled={busy !== null || state !== "active"} onClick={() => void upload()}>
              <Icon name="upload" size="sm" />
              {busy === "upload" ? t("common.working") : t("cloudBackup.runNow")}
            </button>
          </div>
        </>
      )}

      {error &&
        (CLOUD_WARN_CODES.has(error.code) ? (
          <p className="notice notice--warn" role="status">
            {errorText(error)}
          </p>
        ) : (
          <ErrorText text={errorText(error)} />
        ))}
      {message && (
        <p className="notice notice--ok" role="status">
          {message}
        </p>
      )}

      {linked && (
        <div className="cloud-card__copies" role="group" aria-labelledby="cloud-copies-title">
          <h3 id="cloud-copies-title">{t("cloudBackup.copies")}</h3>
          {listError ? (
            <p className="notice notice--info">{listError.code === "sync_offline" ? t("cloudBackup.offline") : errorText(listError)}</p>
          ) : entries === null ? (
            <p className="hint">{t("app.loading")}</p>
          ) : mine.length === 0 ? (
            <p className="hint">{t("cloudBackup.empty")}</p>
          ) : (
            <ul className="cloud-card__list">
              {mine.map((entry) => {
                const date = formatDate(entry.createdAt);
                const labels = cloudEntryLabels(entry, { t, lang, formatDate });
                return (
                  <li key={entry.id} className="cloud-card__entry">
                    <div className="cloud-card__row">
                      <div>
                        <p className="cloud-card__date">{date}</p>
                        <p className="hint">{labels.meta}</p>
                      </div>
                      <div className="actions">
                        <button
                          type="button"
                          className="btn btn--secondary btn--small"
                          disabled={busy !== null}
                          aria-label={t("cloudBackup.restoreOf", { date })}
                          onClick={() => {
                            setDeleteTarget(null);
                            setMessage(null);
                            setRestoreTarget(entry);
                          }}
                        >
                          {t("cloudBackup.restore")}
                        </button>
                        <button
                          type="button"
                          className="btn btn--secondary btn--small"
                          disabled={busy !== null}
                          aria-label={t("cloudBackup.deleteOf", { date })}
                          onClick={() => {
                            setRestoreTarget(null);
                            setDeleteTarget(entry);
                          }}
                        >
                          {t("cloudBackup.delete")}
                        </button>
                      </div>
                    </div>
                    {deleteTarget !== "all" && deleteTarget?.id === entry.id && (
                      <ConfirmStrip
                        text={t("cloudBackup.deleteConfirm", { date })}
                        cancelLabel={t("common.cancel")}
                        confirmLabel={t("cloudBackup.delete")}
                        workingLabel={t("cloudBackup.deleting")}
                        busy={busy === "delete"}
                        onCancel={() => setDeleteTarget(null)}
                        onConfirm={() => void remove()}
                      />
                    )}
                    {restoreTarget?.id === entry.id && (
                      <RestoreForm
                        key={entry.id}
                        headingRef={restoreHeading}
                        source={{ kind: "server", entries: [entry] }}
                        onBack={() => setRestoreTarget(null)}
                        inline={{ onDone: restored }}
                      />
                    )}
                  </li>
                );
              })}
            </ul>
          )}
          {entries !== null &&
            entries.length > 0 &&
            (deleteTarget === "all" ? (
              <ConfirmStrip
                text={t("cloudBackup.deleteAllConfirm", { n: entries.length })}
                cancelLabel={t("common.cancel")}
                confirmLabel={t("cloudBackup.deleteAll")}
                workingLabel={t("cloudBackup.deleting")}
                busy={busy === "delete"}
                onCancel={() => setDeleteTarget(null)}
                onConfirm={() => void remove()}
              />
            ) : (
              <div className="actions actions--start">
                <button
                  type="button"
                  className="btn btn--secondary"
                  disabled={busy !== null}
                  onClick={() => {
                    setRestoreTarget(null);
                    setDeleteTarget("all");
                  }}
                >
                  <Icon name="trash" size="sm" />
                  {t("cloudBackup.deleteAll")}
                </button>
              </div>
            ))}
        </div>
      )}

      <p className="notice notice--info notice--icon">
        <Icon name="shieldCheck" size="sm" />
        <span>{t("cloudBackup.privacy")}</span>
      </p>
    </section>
  );
}

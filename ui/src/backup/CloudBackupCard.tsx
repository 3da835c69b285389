// Server backups of the open vault: the automatic upload switch, upload now, the copies kept
// on the account's server, restore one and delete one or all.
import { useCallback, useEffect, useRef, useState } from "react";
import { accountApi, cloudBackupApi, syncApi, type ApiError } from "../api";
import { useText } from "../i18n";
import { Icon } from "../look/Icon";
import { ErrorText } from "../session/ErrorText";
import { SettingsTile } from "../shared/SettingsTile";
import { useLatest } from "../shared/useLatest";
import { isLinked, useSync } from "../sync/SyncProvider";
import type { CloudEntry } from "./cloudLabels";
import { CloudCopies, CloudLinkNotice, CloudStatusPanel } from "./CloudBackupParts";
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

export type CloudBusy = null | "toggle" | "upload" | "delete";

export function CloudBackupCard({ onRestored }: { onRestored?: () => void }) {
  const { t, lang } = useText();
  const { status, ensureOverview, refresh, applyStatus, openLinkDialog } = useSync();
  const [cloudStatus, setCloudStatus] = useState<CloudBackupStatus | null>(null);
  const [entries, setEntries] = useState<CloudEntry[] | null>(null);
  const [listError, setListError] = useState<ApiError | null>(null);
  const [busy, setBusy] = useState<CloudBusy>(null);
  const [error, setError] = useState<ApiError | null>(null);
  const [message, setMessage] = useState<string | null>(null);
  const [deleteTarget, setDeleteTarget] = useState<CloudEntry | "all" | null>(null);
  const [restoreTarget, setRestoreTarget] = useState<CloudEntry | null>(null);
  const restoreHeading = useRef<HTMLHeadingElement>(null);
  const gone = useRef(false);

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

  const start = (kind: CloudBusy) => {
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

      <CloudLinkNotice state={state} onLink={openLinkDialog} onRelink={() => void relink()} onOpenDevices={() => void openDevices()} />

      {linked && cloudStatus && (
        <CloudStatusPanel
          cloudStatus={cloudStatus}
          busy={busy}
          canUpload={state === "active"}
          lastError={showLastError ? cloudStatus.lastError : null}
          onToggle={(enabled) => void toggle(enabled)}
          onUpload={() => void upload()}
        />
      )}

      <CloudOutcome error={error} message={message} />

      {linked && (
        <CloudCopies
          entries={entries}
          listError={listError}
          busy={busy}
          deleteTarget={deleteTarget}
          restoreTarget={restoreTarget}
          restoreHeading={restoreHeading}
          onRestore={(entry) => {
            setDeleteTarget(null);
            setMessage(null);
            setRestoreTarget(entry);
          }}
          onDelete={(target) => {
            setRestoreTarget(null);
            setDeleteTarget(target);
          }}
          onCancelDelete={() => setDeleteTarget(null)}
          onConfirmDelete={() => void remove()}
          onCancelRestore={() => setRestoreTarget(null)}
          onRestored={restored}
        />
      )}

      <p className="notice notice--info notice--icon">
        <Icon name="shieldCheck" size="sm" />
        <span>{t("cloudBackup.privacy")}</span>
      </p>
    </section>
  );
}

// What the last step here came to: a refusal the link's state explains is a warning, not an error.
function CloudOutcome({ error, message }: { error: ApiError | null; message: string | null }) {
  const { errorText } = useText();
  return (
    <>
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
    </>
  );
}

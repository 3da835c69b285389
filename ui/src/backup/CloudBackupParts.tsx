// The pieces of the server backup card: what the link's state allows, the switch and last upload,
// and the copies kept on the server with their restore and delete steps.
import { useId, type RefObject } from "react";
import type { ApiError } from "../api";
import { useText } from "../i18n";
import { Icon } from "../look/Icon";
import { useSession } from "../session/SessionProvider";
import { ConfirmStrip } from "../shared/ConfirmStrip";
import type { SyncStatus } from "../sync/SyncProvider";
import type { CloudBackupStatus, CloudBusy } from "./CloudBackupCard";
import { cloudEntryLabels, type CloudEntry } from "./cloudLabels";
import { RestoreForm } from "./RestoreForm";
import type { RestoreResult } from "./pieces";

interface CloudLinkNoticeProps {
  state: SyncStatus["state"] | "unlinked";
  onLink: () => void;
  onRelink: () => void;
  onOpenDevices: () => void;
}

export function CloudLinkNotice({ state, onLink, onRelink, onOpenDevices }: CloudLinkNoticeProps) {
  const { t } = useText();
  return (
    <>
      {(state === "unlinked" || state === "linking") && (
        <>
          <p className="notice notice--info">{t("cloudBackup.unlinked")}</p>
          <div className="actions actions--start">
            <button type="button" className="btn btn--primary" onClick={onLink}>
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
            <button type="button" className="btn btn--primary" onClick={onRelink}>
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
              onClick={onOpenDevices}
            >
              <Icon name="external" size="sm" />
              {t("syncSettings.manageDevices")}
            </button>
          </div>
        </>
      )}
    </>
  );
}

interface CloudStatusPanelProps {
  cloudStatus: CloudBackupStatus;
  busy: CloudBusy;
  canUpload: boolean;
  lastError: string | null;
  onToggle: (enabled: boolean) => void;
  onUpload: () => void;
}

export function CloudStatusPanel({ cloudStatus, busy, canUpload, lastError, onToggle, onUpload }: CloudStatusPanelProps) {
  const { t, errorText, formatDate } = useText();
  const hintId = useId();
  return (
    <>
      <label className="check check--switch">
        <span>{t("cloudBackup.enabled")}</span>
        <input
          type="checkbox"
          className="switch"
          checked={cloudStatus.enabled}
          disabled={busy !== null}
          aria-describedby={hintId}
          onChange={(event) => onToggle(event.currentTarget.checked)}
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
        {lastError && (
          <div className="status-list__row--warn">
            <dt>{t("autoBackup.lastError")}</dt>
            <dd>{errorText({ code: lastError })}</dd>
          </div>
        )}
      </dl>
      <div className="actions actions--start">
        <button type="button" className="btn btn--primary" disabled={busy !== null || !canUpload} onClick={onUpload}>
          <Icon name="upload" size="sm" />
          {busy === "upload" ? t("common.working") : t("cloudBackup.runNow")}
        </button>
      </div>
    </>
  );
}

interface CloudCopiesProps {
  entries: CloudEntry[] | null;
  listError: ApiError | null;
  busy: CloudBusy;
  deleteTarget: CloudEntry | "all" | null;
  restoreTarget: CloudEntry | null;
  restoreHeading: RefObject<HTMLHeadingElement>;
  onRestore: (entry: CloudEntry) => void;
  onDelete: (target: CloudEntry | "all") => void;
  onCancelDelete: () => void;
  onConfirmDelete: () => void;
  onCancelRestore: () => void;
  onRestored: (result: RestoreResult) => void;
}

export function CloudCopies(props: CloudCopiesProps) {
  const { entries, listError, busy, deleteTarget, restoreTarget, restoreHeading } = props;
  const { onRestore, onDelete, onCancelDelete, onConfirmDelete, onCancelRestore, onRestored } = props;
  const { t, lang, errorText, formatDate } = useText();
  const { activeVaultId } = useSession();
  const mine = entries?.filter((e) => e.vaultId === activeVaultId) ?? [];
  return (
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
                      onClick={() => onRestore(entry)}
                    >
                      {t("cloudBackup.restore")}
                    </button>
                    <button
                      type="button"
                      className="btn btn--secondary btn--small"
                      disabled={busy !== null}
                      aria-label={t("cloudBackup.deleteOf", { date })}
                      onClick={() => onDelete(entry)}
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
                    onCancel={onCancelDelete}
                    onConfirm={onConfirmDelete}
                  />
                )}
                {restoreTarget?.id === entry.id && (
                  <RestoreForm
                    key={entry.id}
                    headingRef={restoreHeading}
                    source={{ kind: "server", entries: [entry] }}
                    onBack={onCancelRestore}
                    inline={{ onDone: onRestored }}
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
            onCancel={onCancelDelete}
            onConfirm={onConfirmDelete}
          />
        ) : (
          <div className="actions actions--start">
            <button type="button" className="btn btn--secondary" disabled={busy !== null} onClick={() => onDelete("all")}>
              <Icon name="trash" size="sm" />
              {t("cloudBackup.deleteAll")}
            </button>
          </div>
        ))}
    </div>
  );
}

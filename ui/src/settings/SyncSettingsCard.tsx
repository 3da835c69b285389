// The account and devices card: the link state, linking and relinking, the linked devices
// with rename and unlink, and the customer area's devices page.
import { useEffect, useId, useRef, useState, type FormEvent } from "react";
import { accountApi, syncApi, type ApiError } from "../api";
import { useText } from "../i18n";
import { Icon } from "../look/Icon";
import type { IconName } from "../look/icons";
import { ErrorText } from "../session/ErrorText";
import { ConfirmStrip } from "../shared/ConfirmStrip";
import { SettingsTile } from "../shared/SettingsTile";
import { isLinked, useSync, type SyncDevice, type SyncState } from "../sync/SyncProvider";

export const REVOKE_REASONS = ["replaced", "lost", "other"] as const;
export type RevokeReason = (typeof REVOKE_REASONS)[number];
export const PLATFORM_NAMES: Record<SyncDevice["platform"], string> = {
  windows: "Windows",
  macos: "macOS",
  ios: "iOS",
  android: "Android",
};

/** The UTC calendar day of a Unix time, written YYYY-MM-DD. */
export function utcDay(seconds: number): string {
  return new Date(seconds * 1000).toISOString().slice(0, 10);
}

/** The device's name, else its platform and the first four characters of its id. */
export function deviceLabel(device: Pick<SyncDevice, "id" | "name" | "platform">): string {
  if (device.name) return device.name;
  return `${PLATFORM_NAMES[device.platform] ?? device.platform} · ${device.id.replace(/-/g, "").slice(0, 4).toUpperCase()}`;
}

const CHIP_TONE: Record<SyncState, string> = {
  unlinked: "",
  linking: "",
  active: " chip--ok",
  paused: " chip--warn",
  revoked: " chip--warn",
  account_inactive: " chip--warn",
};
const STATE_ICON: Record<SyncState, IconName> = {
  unlinked: "info",
  linking: "info",
  active: "check",
  paused: "alert",
  revoked: "alert",
  account_inactive: "alert",
};

type Busy = null | "refresh" | "rename" | "revoke" | "local";

export function SyncSettingsCard({ onChangePassword }: { onChangePassword?: () => void }) {
  const { t, lang, errorText, formatDate } = useText();
  const sync = useSync();
  const { status, overview, overviewError, refreshing, ensureOverview, refresh, applyOverview, applyStatus, openLinkDialog } = sync;
  const [busy, setBusy] = useState<Busy>(null);
  const [error, setError] = useState<ApiError | null>(null);
  const [message, setMessage] = useState<string | null>(null);
  const [pageOpened, setPageOpened] = useState(false);
  const [renameForm, setRenameForm] = useState<{ id: string; name: string } | null>(null);
  const [unlinkConfirm, setUnlinkConfirm] = useState<{ device: SyncDevice; reason: RevokeReason } | null>(null);

  const state: SyncState = status?.state ?? "unlinked";
  const linked = isLinked(status);
  useEffect(() => {
    if (linked) ensureOverview();
  }, [linked, ensureOverview]);

  const openDevices = async () => {
    setPageOpened(false);
    const reply = await accountApi.open("devices", lang);
    if (reply.ok) {
      setError(null);
      setPageOpened(true);
    } else setError(reply.error);
  };

  const unlinkLocal = async (relink: boolean) => {
    setBusy("local");
    setError(null);
    const reply = await syncApi.unlinkLocal();
    setBusy(null);
    if (reply.ok) {
      applyStatus(reply.data);
      if (relink) openLinkDialog();
    } else setError(reply.error);
  };

  const doRefresh = async () => {
    setBusy("refresh");
    setError(null);
    setMessage(null);
    await refresh();
    setBusy(null);
  };

  const rename = async (event: FormEvent) => {
    event.preventDefault();
    if (!renameForm) return;
    setBusy("rename");
    setError(null);
    setMessage(null);
    const reply = await syncApi.renameDevice(renameForm.id, renameForm.name.trim());
    setBusy(null);
    if (reply.ok) {
      setRenameForm(null);
      setMessage(t("syncSettings.renamed"));
      void refresh();
    } else setError(reply.error);
  };

  const revoke = async () => {
    if (!unlinkConfirm) return;
    const { device, reason } = unlinkConfirm;
    setBusy("revoke");
    setError(null);
    setMessage(null);
    const reply = await syncApi.revokeDevice(device.id, reason);
    setBusy(null);
    if (reply.ok) {
      setUnlinkConfirm(null);
      applyOverview(reply.data);
      setMessage(device.isThis ? t("syncSettings.unlinkedThis") : t("syncSettings.unlinkedOther", { name: deviceLabel(device) }));
    } else setError(reply.error);
  };

  const thisDevice = overview?.devices.find((d) => d.isThis) ?? null;
  const stateLine =
    state === "active"
      ? status?.accountEmail
        ? t("syncSettings.state.active", { email: status.accountEmail })
        : t("syncSettings.chip.active")
      : t(`syncSettings.state.${state}`);

  return (
    <section className="card settings__card sync-card" aria-labelledby="settings-sync">
      <div className="hwkey__head">
        <h2 id="settings-sync" className="set-title">
          <SettingsTile icon="user" tone="login" />
          {t("syncSettings.title")}
        </h2>
        <span className={`chip${CHIP_TONE[state]}`}>{t(`syncSettings.chip.${state}`)}</span>
      </div>
      <p className="hint">{t("syncSettings.lead")}</p>
      <p className="sync-card__state">
        <Icon name={STATE_ICON[state]} size="sm" />
        <span>{stateLine}</span>
      </p>

      <SyncLinkActions
        state={state}
        busy={busy}
        pausedBySupport={overview?.pausedBySupport === true}
        onLink={openLinkDialog}
        onUnlinkLocal={(relink) => void unlinkLocal(relink)}
        onOpenDevices={() => void openDevices()}
      />

      {linked && overview && (
        <>
          <h3 className="sync-card__subtitle">{t("syncSettings.deviceList")}</h3>
          <ul className="sync-card__devices">
            {overview.devices.map((device) => {
              return (
                <li key={device.id} className="sync-card__device">
                  <DeviceRow
                    device={device}
                    busy={busy}
                    onRename={() => {
                      setUnlinkConfirm(null);
                      setRenameForm({ id: device.id, name: device.name ?? "" });
                    }}
                    onUnlink={() => {
                      setRenameForm(null);
                      setUnlinkConfirm({ device, reason: "replaced" });
                    }}
                  />
                  {renameForm?.id === device.id && (
                    <RenameDeviceForm
                      name={renameForm.name}
                      busy={busy}
                      onName={(name) => setRenameForm({ id: device.id, name })}
                      onSubmit={(event) => void rename(event)}
                      onCancel={() => setRenameForm(null)}
                    />
                  )}
                  {unlinkConfirm && unlinkConfirm.device.id === device.id && (
                    <UnlinkConfirm
                      device={device}
                      reason={unlinkConfirm.reason}
                      busy={busy}
                      onReason={(reason) => setUnlinkConfirm({ device, reason })}
                      onCancel={() => setUnlinkConfirm(null)}
                      onConfirm={() => void revoke()}
                      onChangePassword={onChangePassword}
                    />
                  )}
                </li>
              );
            })}
          </ul>
        </>
      )}
      {linked && !overview && refreshing && <p className="hint">{t("app.loading")}</p>}
      {linked && overviewError && overviewError.code !== "sync_account_inactive" && overviewError.code !== "sync_device_revoked" && (
        <p className="notice notice--info">
          {overviewError.code === "sync_offline" ? t("syncSettings.offline") : errorText(overviewError)}
        </p>
      )}
      {linked && (
        <LinkedActions
          busy={busy}
          refreshing={refreshing}
          thisDevice={thisDevice && !(unlinkConfirm?.device.id === thisDevice.id) ? thisDevice : null}
          onRefresh={() => void doRefresh()}
          onManage={() => void openDevices()}
          onUnlinkThis={(device) => {
            setRenameForm(null);
            setUnlinkConfirm({ device, reason: "other" });
          }}
        />
      )}
      {linked && thisDevice && <p className="hint">{t("syncSettings.unlinkThisHint")}</p>}
      {linked && status?.lastContactAt != null && (
        <p className="hint">{t("syncSettings.lastContact", { date: formatDate(status.lastContactAt) })}</p>
      )}
      <ErrorText text={error ? errorText(error) : null} />
      <p role="status" className="sync-card__message">
        {message ?? (pageOpened ? t("account.opened") : "")}
      </p>
    </section>
  );
}

interface SyncLinkActionsProps {
  state: SyncState;
  busy: Busy;
  pausedBySupport: boolean;
  onLink: () => void;
  onUnlinkLocal: (relink: boolean) => void;
  onOpenDevices: () => void;
}

// What the link's state asks of the user: link, relink or forget, or manage the devices.
function SyncLinkActions({ state, busy, pausedBySupport, onLink, onUnlinkLocal, onOpenDevices }: SyncLinkActionsProps) {
  const { t } = useText();
  return (
    <>
      {(state === "unlinked" || state === "linking") && (
        <>
          <p className="hint">{t("syncSettings.unlinkedText")}</p>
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
          <p className="notice notice--warn">{t("syncSettings.revokedText")}</p>
          <div className="actions actions--start">
            <button type="button" className="btn btn--primary" disabled={busy !== null} onClick={() => onUnlinkLocal(true)}>
              {t("syncSettings.relink")}
            </button>
            <button type="button" className="btn btn--secondary" disabled={busy !== null} onClick={() => onUnlinkLocal(false)}>
              {t("syncSettings.forget")}
            </button>
          </div>
        </>
      )}
      {state === "account_inactive" && <p className="notice notice--warn">{t("syncSettings.inactiveText")}</p>}
      {state === "paused" && (
        <>
          <p className="notice notice--warn">{pausedBySupport ? t("syncSettings.pausedSupport") : t("syncSettings.pausedGeneric")}</p>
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

function DeviceRow({ device, busy, onRename, onUnlink }: { device: SyncDevice; busy: Busy; onRename: () => void; onUnlink: () => void }) {
  const { t, formatDay } = useText();
  const label = deviceLabel(device);
  return (
    <div className="sync-card__row">
      <Icon name={device.platform === "ios" || device.platform === "android" ? "key" : "screen"} />
      <div className="sync-card__info">
        <p className="sync-card__name">
          <span>{label}</span>
          {device.isThis && <span className="chip">{t("syncSettings.thisDevice")}</span>}
          <span className={`chip ${device.state === "active" ? "chip--ok" : "chip--warn"}`}>
            {device.state === "active" ? t("syncSettings.deviceActive") : t("syncSettings.devicePaused")}
          </span>
        </p>
        <p className="hint">
          {device.lastSeenOn ? t("syncSettings.lastSeen", { date: formatDay(utcDay(device.lastSeenOn)) }) : t("syncSettings.lastSeenNever")}
        </p>
      </div>
      <div className="actions">
        <button
          type="button"
          className="btn btn--secondary btn--small"
          disabled={busy !== null}
          aria-label={t("syncSettings.renameOf", { name: label })}
          onClick={onRename}
        >
          <Icon name="pencil" size="sm" />
          {t("syncSettings.rename")}
        </button>
        <button
          type="button"
          className="btn btn--secondary btn--small"
          disabled={busy !== null}
          aria-label={t("syncSettings.unlinkOf", { name: label })}
          onClick={onUnlink}
        >
          <Icon name="close" size="sm" />
          {t("syncSettings.unlink")}
        </button>
      </div>
    </div>
  );
}

interface RenameDeviceFormProps {
  name: string;
  busy: Busy;
  onName: (name: string) => void;
  onSubmit: (event: FormEvent) => void;
  onCancel: () => void;
}

function RenameDeviceForm({ name, busy, onName, onSubmit, onCancel }: RenameDeviceFormProps) {
  const { t } = useText();
  const renameInput = useRef<HTMLInputElement>(null);
  const renameHintId = useId();
  useEffect(() => {
    renameInput.current?.focus();
  }, []);
  return (
    <form className="sync-card__rename" onSubmit={onSubmit}>
      <label className="field">
        <span className="field__label">{t("syncSettings.renameLabel")}</span>
        <input
          ref={renameInput}
          type="text"
          maxLength={60}
          value={name}
          aria-describedby={renameHintId}
          onChange={(event) => onName(event.currentTarget.value)}
        />
      </label>
      <p className="hint" id={renameHintId}>
        {t("syncSettings.renameHint")}
      </p>
      <div className="actions actions--start">
        <button type="submit" className="btn btn--primary btn--small" disabled={busy !== null}>
          {busy === "rename" ? t("common.working") : t("common.save")}
        </button>
        <button type="button" className="btn btn--secondary btn--small" onClick={onCancel}>
          {t("common.cancel")}
        </button>
      </div>
    </form>
  );
}

interface UnlinkConfirmProps {
  device: SyncDevice;
  reason: RevokeReason;
  busy: Busy;
  onReason: (reason: RevokeReason) => void;
  onCancel: () => void;
  onConfirm: () => void;
  onChangePassword?: () => void;
}

// Unlinking a device asks why; a lost device is also a reason to change the master password.
function UnlinkConfirm({ device, reason, busy, onReason, onCancel, onConfirm, onChangePassword }: UnlinkConfirmProps) {
  const { t } = useText();
  const reasonHintId = useId();
  return (
    <ConfirmStrip
      text={device.isThis ? t("syncSettings.unlinkThisConfirm") : t("syncSettings.unlinkConfirm", { name: deviceLabel(device) })}
      cancelLabel={t("common.cancel")}
      confirmLabel={t("syncSettings.unlink")}
      workingLabel={t("syncSettings.unlinking")}
      busy={busy === "revoke"}
      onCancel={onCancel}
      onConfirm={onConfirm}
    >
      <fieldset className="fieldset fieldset--plain" aria-describedby={reason === "lost" ? reasonHintId : undefined}>
        <legend>{t("syncSettings.reason")}</legend>
        {REVOKE_REASONS.map((choice) => (
          <label key={choice} className="check">
            <input
              type="radio"
              name={`revoke-reason-${device.id}`}
              value={choice}
              checked={reason === choice}
              disabled={busy === "revoke"}
              onChange={() => onReason(choice)}
            />
            <span>{t(`syncSettings.reason.${choice}`)}</span>
          </label>
        ))}
      </fieldset>
      {reason === "lost" && (
        <div className="notice notice--warn notice--icon" id={reasonHintId}>
          <Icon name="alert" size="sm" />
          <div>
            <p>{t("syncSettings.lostAdvice")}</p>
            {onChangePassword && (
              <button type="button" className="btn btn--secondary btn--small" onClick={onChangePassword}>
                <Icon name="key" size="sm" />
                {t("syncSettings.changePassword")}
              </button>
            )}
          </div>
        </div>
      )}
    </ConfirmStrip>
  );
}

interface LinkedActionsProps {
  busy: Busy;
  refreshing: boolean;
  // This device, when it can be unlinked from here.
  thisDevice: SyncDevice | null;
  onRefresh: () => void;
  onManage: () => void;
  onUnlinkThis: (device: SyncDevice) => void;
}

function LinkedActions({ busy, refreshing, thisDevice, onRefresh, onManage, onUnlinkThis }: LinkedActionsProps) {
  const { t } = useText();
  return (
    <div className="actions actions--start">
      <button type="button" className="btn btn--secondary" disabled={busy !== null || refreshing} onClick={onRefresh}>
        <Icon name="restore" size="sm" />
        {busy === "refresh" || refreshing ? t("syncSettings.refreshing") : t("syncSettings.refresh")}
      </button>
      <button
        type="button"
        className="btn btn--secondary"
        aria-label={`${t("syncSettings.manage")} ${t("account.external")}`}
        onClick={onManage}
      >
        <Icon name="user" size="sm" />
        {t("syncSettings.manage")}
        <Icon name="external" size="sm" />
      </button>
      {thisDevice && (
        <button type="button" className="btn btn--secondary" disabled={busy !== null} onClick={() => onUnlinkThis(thisDevice)}>
          <Icon name="close" size="sm" />
          {t("syncSettings.unlinkThis")}
        </button>
      )}
    </div>
  );
}

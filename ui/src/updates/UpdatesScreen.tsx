// The updates view (check, channel, install) and the sidebar's update notice.
import { useEffect, useRef, useState } from "react";
import { updateApi, type ApiError, type Settings } from "../api";
import { useText } from "../i18n";
import { Icon } from "../look/Icon";
import type { IconName } from "../look/icons";
import { ErrorText } from "../session/ErrorText";
import { useSession } from "../session/SessionProvider";
import { SettingsTile } from "../shared/SettingsTile";
import { APP_VERSION } from "../settings/SettingsScreen";
import type { UpdateCheckResult } from "../api";

export const UPDATE_CHANNELS: readonly { channel: Settings["updateChannel"]; icon: IconName }[] = [
  { channel: "stable", icon: "shieldCheck" },
  { channel: "beta", icon: "sparkle" },
];
export const UPDATE_NOTICE_DELAY_MS = 8_000;
export const UPDATE_NOTICE_INTERVAL_MS = 21_600_000;

export type { UpdateCheckResult };

type InstallState = null | { state: "downloading" } | { state: "not_available" | "ready_to_restart" };

export function UpdatesScreen() {
  const { t, lang, errorText } = useText();
  const { settings, saveSettings } = useSession();
  const [checkResult, setCheckResult] = useState<UpdateCheckResult | null>(null);
  const [installState, setInstallState] = useState<InstallState>(null);
  const [error, setError] = useState<ApiError | null>(null);
  const [busy, setBusy] = useState(false);
  const gone = useRef(false);
  useEffect(() => {
    gone.current = false;
    return () => {
      gone.current = true;
    };
  }, []);
  const channel = settings.updateChannel ?? "stable";

  const check = async () => {
    setBusy(true);
    setError(null);
    const reply = await updateApi.check(lang);
    if (gone.current) return;
    setBusy(false);
    if (reply.ok) setCheckResult(reply.data);
    else setError(reply.error);
  };

  const choose = async (next: Settings["updateChannel"]) => {
    if (next === channel || busy) return;
    setBusy(true);
    setError(null);
    const outcome = await saveSettings({ updateChannel: next });
    if (gone.current) return;
    setBusy(false);
    if (outcome.ok) {
      setCheckResult(null);
      setInstallState(null);
    } else setError(outcome.error);
  };

  const install = async () => {
    setBusy(true);
    setInstallState({ state: "downloading" });
    const reply = await updateApi.install();
    if (gone.current) return;
    setBusy(false);
    if (reply.ok) setInstallState(reply.data);
    else {
      setInstallState(null);
      setError(reply.error);
    }
  };

  return (
    <section className="tool updates" aria-labelledby="tool-title">
      <header className="page-head">
        <SettingsTile icon="update" tone="grad" />
        <div>
          <h1 id="tool-title">{t("updates.title")}</h1>
          <p className="lead">{t("updates.lead")}</p>
        </div>
      </header>
      <section className="card updates__current">
        <span className="avatar avatar--lit" aria-hidden="true">
          <Icon name="shieldCheck" />
        </span>
        <p>{t("updates.current", { version: checkResult?.currentVersion ?? APP_VERSION })}</p>
        <button type="button" className="btn btn--primary" disabled={busy} onClick={() => void check()}>
          <Icon name="update" size="sm" />
          {busy ? t("common.working") : t("updates.check")}
        </button>
      </section>
      <fieldset className="card fieldset updates__channel" aria-describedby="updates-no-downgrade">
        <legend className="set-title">
          <SettingsTile icon="sparkle" tone="identity" />
          {t("updates.channel")}
        </legend>
        <p className="hint">{t("updates.channel.lead")}</p>
        {UPDATE_CHANNELS.map(({ channel: c, icon }) => (
          <label key={c} className={`check check--card${c === channel ? " check--selected" : ""}`}>
            <input
              type="radio"
              name="update-channel"
              value={c}
              checked={c === channel}
              disabled={busy}
              aria-describedby={`updates-hint-${c}`}
              onChange={() => void choose(c)}
            />
            <Icon name={icon} size="sm" />
            <span>
              {c === "stable" ? t("updates.channel.stable") : t("updates.channel.beta")}
              <span className="hint" id={`updates-hint-${c}`}>
                {" "}
                {c === "stable" ? t("updates.channel.stableHint") : t("updates.channel.betaHint")}
              </span>
            </span>
          </label>
        ))}
        <p className="notice notice--info" id="updates-no-downgrade">
          {t("updates.channel.noDowngrade")}
        </p>
      </fieldset>
      <div aria-live="polite" className="updates__result">
        {checkResult && !checkResult.available && (
          <p className="notice notice--ok" role="status">
            {t("updates.none")}
          </p>
        )}
        {checkResult?.available && checkResult.version && (
          <section className="card updates__available">
            <span className="avatar" aria-hidden="true">
              <Icon name="download" />
            </span>
            <p>{t("updates.available", { version: checkResult.version })}</p>
            {checkResult.notes && <p className="hint">{checkResult.notes}</p>}
            <button type="button" className="btn btn--primary" disabled={busy} onClick={() => void install()}>
              <Icon name="download" size="sm" />
              {t("updates.install")}
            </button>
          </section>
        )}
        {installState?.state === "downloading" && <p className="notice notice--info">{t("updates.installing")}</p>}
        {installState?.state === "ready_to_restart" && <p className="notice notice--ok">{t("updates.ready")}</p>}
      </div>
      <ErrorText text={error ? errorText(error) : null} />
    </section>
  );
}

export function UpdateNotice({ onOpenUpdates }: { onOpenUpdates?: () => void }) {
  const { t, lang } = useText();
  const [checkResult, setCheckResult] = useState<UpdateCheckResult | null>(null);
  const [laterVersion, setLaterVersion] = useState<string | null>(null);
  const [phase, setPhase] = useState<"idle" | "downloading" | "ready" | "failed">("idle");
  const gone = useRef(false);

  useEffect(() => {
    gone.current = false;
    return () => {
      gone.current = true;
    };
  }, []);

  useEffect(() => {
    let cancelled = false;
    const check = () => {
      void updateApi.check(lang).then((reply) => {
        if (!cancelled && reply.ok) setCheckResult(reply.data);
      });
    };
    const first = setTimeout(check, UPDATE_NOTICE_DELAY_MS);
    const repeat = setInterval(check, UPDATE_NOTICE_INTERVAL_MS);
    return () => {
      cancelled = true;
      clearTimeout(first);
      clearInterval(repeat);
    };
  }, [lang]);

  if (!checkResult?.available || !checkResult.version) return null;
  if (!checkResult.critical && checkResult.version === laterVersion) return null;
  const { critical, version } = checkResult;

  const install = async () => {
    setPhase("downloading");
    const reply = await updateApi.install();
    if (gone.current) return;
    if (reply.ok) setPhase(reply.data.state === "ready_to_restart" ? "ready" : "idle");
    else setPhase("failed");
  };

  const text =
    phase === "downloading"
      ? t("updates.installing")
      : phase === "ready"
        ? t("updates.ready")
        : phase === "failed"
          ? t("updateNotice.failed")
          : critical
            ? t("updateNotice.criticalText")
            : t("updateNotice.text");

  return (
    <aside className={`update-notice${critical ? " update-notice--critical" : ""}`} aria-label={t("updateNotice.label")}>
      <div role={critical ? "alert" : "status"} className="update-notice__body">
        <p className="update-notice__title">
          <Icon name={critical ? "shieldCheck" : "download"} size="sm" />
          <span>{critical ? t("updateNotice.criticalTitle", { version }) : t("updateNotice.title", { version })}</span>
        </p>
        <p className="hint">{text}</p>
        <div className="update-notice__actions">
          <button
            type="button"
            className="btn btn--primary btn--small"
            disabled={phase === "downloading" || phase === "ready"}
            onClick={() => void install()}
          >
            <Icon name="download" size="sm" />
            {t("updateNotice.install")}
          </button>
          {onOpenUpdates && (
            <button type="button" className="link" onClick={onOpenUpdates}>
              {t("updateNotice.details")}
            </button>
          )}
          {!critical && (
            <button type="button" className="link" onClick={() => setLaterVersion(version)}>
              {t("updateNotice.later")}
            </button>
          )}
        </div>
      </div>
    </aside>
  );
}

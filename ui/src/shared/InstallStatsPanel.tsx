import { useEffect, useId, useState } from "react";
import { installationApi } from "../api";
import type { InstallationInfo, Settings } from "../api/types";
import { useText } from "../i18n";
import { Icon } from "../look/Icon";
import { ErrorText } from "../session/ErrorText";
import { useSession } from "../session/SessionProvider";

export interface InstallStatsPanelProps {
  onSaved?: (settings: Settings) => void;
  titled?: boolean;
}

export function InstallStatsPanel({ onSaved, titled = true }: InstallStatsPanelProps) {
  const { settings, saveSettings } = useSession();
  const { t, errorText } = useText();
  const on = settings.installationStats !== false;
  const [info, setInfo] = useState<InstallationInfo | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const explainId = useId();

  useEffect(() => {
    let gone = false;
    void installationApi.info().then((reply) => {
      if (!gone && reply.ok) setInfo(reply.data);
    });
    return () => {
      gone = true;
    };
  }, [on]);

  const toggle = async (next: boolean) => {
    setBusy(true);
    const outcome = await saveSettings({ installationStats: next });
    setBusy(false);
    if (outcome.ok) {
      setError(null);
      onSaved?.(outcome.settings);
    } else if (outcome.error) {
      setError(errorText(outcome.error));
    }
  };

  return (
    <div className="install-stats">
      <label className="check check--switch">
        <span>{t("installStats.label")}</span>
        <input
          type="checkbox"
          className="switch"
          checked={on}
          disabled={busy}
          aria-describedby={explainId}
          onChange={(event) => void toggle(event.currentTarget.checked)}
        />
      </label>
      <div className="notice notice--info notice--icon settings__explain" id={explainId}>
        <Icon name="info" size="sm" />
        <div>
          {titled && (
            <p>
              <strong>{t("installStats.title")}</strong>
            </p>
          )}
          <p>{t("installStats.text")}</p>
          {!on && <p className="hint">{t("installStats.off")}</p>}
          {info?.pendingDelete && <p className="hint">{t("installStats.pending")}</p>}
          <details className="install-stats__details">
            <summary>{t("installStats.details")}</summary>
            {on && info?.id && (
              <p>
                {t("installStats.id")}: <code className="install-stats__code">{info.id}</code>
              </p>
            )}
            {on && <p className="hint">{t("installStats.idHint")}</p>}
            <p className="hint">{t("installStats.policy")}</p>
          </details>
        </div>
      </div>
      <ErrorText text={error} />
    </div>
  );
}

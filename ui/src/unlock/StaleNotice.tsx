// Shown once, right after an unlock that found a change of the vault's keys whose reply never
// reached the user: what no longer works, the Emergency Kit save, then the vault.
import { useEffect, useRef, useState } from "react";
import { vaultApi, type UnlockResult, type VaultInfo } from "../api";
import { useText } from "../i18n";
import { Icon } from "../look/Icon";

export interface Stale {
  kit: boolean;
  recoveryCode: boolean;
}

/** What an unlock reply says the user never saw; null when nothing. */
export function staleOf(reply: UnlockResult): Stale | null {
  const stale = { kit: reply.kitStale === true, recoveryCode: reply.recoveryCodeStale === true };
  return stale.kit || stale.recoveryCode ? stale : null;
}

export function StaleNotice({ vault, stale, onContinue }: { vault: VaultInfo; stale: Stale; onContinue: () => void }) {
  const { t, errorText } = useText();
  const [kitMessage, setKitMessage] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const title = useRef<HTMLHeadingElement>(null);
  useEffect(() => title.current?.focus(), []);

  const saveKit = async () => {
    if (saving) return;
    setSaving(true);
    setKitMessage(null);
    const reply = await vaultApi.saveEmergencyKit(vault.id);
    setSaving(false);
    if (reply.ok) setKitMessage(t("firstRun.secretKey.kitSaved", { path: reply.data.path }));
    else if (reply.error.code !== "cancelled") setKitMessage(errorText(reply.error));
  };

  return (
    <section className="recovery" aria-labelledby="stale-title">
      <span className="unlock__lock" aria-hidden="true">
        <Icon name="alert" size="xl" />
      </span>
      <h1 className="unlock__title" id="stale-title" ref={title} tabIndex={-1}>
        {t("unlock.stale.title")}
      </h1>
      <p className="hint">{t("unlock.stale.lead")}</p>
      {stale.kit && (
        <>
          <p className="notice notice--warn">{t("unlock.stale.kit")}</p>
          <button type="button" className="btn btn--secondary" disabled={saving} onClick={() => void saveKit()}>
            <Icon name="download" size="sm" />
            {t("backup.kitButton")}
          </button>
          <p role="status">{kitMessage}</p>
        </>
      )}
      {stale.recoveryCode && (
        // A new code is made beside the hardware key when there is one, else by a change of the internal keys.
        <p className="notice notice--warn">
          {t(vault.requiresHardwareKey ? "unlock.stale.recoveryCode" : "unlock.stale.recoveryCodeNoKey")}
        </p>
      )}
      <div className="actions">
        <button type="button" className="btn btn--primary" disabled={saving} onClick={onContinue}>
          {t("recovery.open")}
        </button>
      </div>
    </section>
  );
}

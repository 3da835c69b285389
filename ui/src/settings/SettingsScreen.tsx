// The settings view: every change is saved at once, one save in flight (the session's saver
// sends what changed meanwhile when the running save returns), and the cards that belong here.
import { useEffect, useId, useRef, useState } from "react";
import type { ApiError, Settings } from "../api";
import { useText } from "../i18n";
import { Icon } from "../look/Icon";
import { Wordmark } from "../look/Wordmark";
import { ErrorText } from "../session/ErrorText";
import { InstallStatsPanel } from "../shared/InstallStatsPanel";
import { useSession } from "../session/SessionProvider";
import { SettingsTile } from "../shared/SettingsTile";
import { MasterPasswordChangeCard } from "../tools/MasterPasswordChangeCard";
import { HardwareKeyCard } from "../shared/HardwareKeyCard";
import { QuickUnlockToggle } from "../shared/QuickUnlockToggle";
import { VaultsPanel } from "../unlock/VaultsPanel";
import { Toast } from "../shared/Toast";
import { SyncSettingsCard } from "./SyncSettingsCard";

export const SETTINGS_AUTO_LOCK_CHOICES = [1, 2, 5, 10, 15, 30, 60, 0] as const;
export const QUICK_UNLOCK_DAY_CHOICES = [1, 3, 7, 14, 30] as const;
export const CLIPBOARD_CLEAR_RANGE = { min: 10, max: 90, step: 5 } as const;
export const SAVED_TOAST_MS = 3_000;
export const APP_VERSION = "0.1.5";

/** The day choices, with a stored value outside them added in its place. */
export function quickUnlockDayChoices(stored: number | undefined): number[] {
  const choices: number[] = [...QUICK_UNLOCK_DAY_CHOICES];
  if (stored !== undefined && !choices.includes(stored)) choices.push(stored);
  return choices.sort((a, b) => a - b);
}

type SwitchKey = "lockOnSleep" | "lockOnScreenLock" | "lockOnMinimize" | "screenCaptureProtection";
const SWITCHES: readonly {
  key: SwitchKey;
  label: "settings.lockOnSleep" | "settings.lockOnScreenLock" | "settings.lockOnMinimize" | "settings.screenCapture";
}[] = [
  { key: "lockOnSleep", label: "settings.lockOnSleep" },
  { key: "lockOnScreenLock", label: "settings.lockOnScreenLock" },
  { key: "lockOnMinimize", label: "settings.lockOnMinimize" },
  { key: "screenCaptureProtection", label: "settings.screenCapture" },
];

export function SettingsScreen() {
  const { activeVaultId, saveSettings } = useSession();
  const { t, errorText } = useText();
  const [error, setError] = useState<ApiError | null>(null);
  const [savedAt, setSavedAt] = useState<number | null>(null);
  const [quickUnlockRevision, setQuickUnlockRevision] = useState(0);
  const [keysRevision, setKeysRevision] = useState(0);
  const passwordCard = useRef<HTMLDivElement>(null);
  const gone = useRef(false);

  useEffect(() => {
    gone.current = false;
    return () => {
      gone.current = true;
    };
  }, []);

  useEffect(() => {
    if (savedAt === null) return;
    const timer = setTimeout(() => setSavedAt(null), SAVED_TOAST_MS);
    return () => clearTimeout(timer);
  }, [savedAt]);

  const change = async (patch: Partial<Settings>) => {
    const outcome = await saveSettings(patch, { optimistic: true });
    if (gone.current) return;
    if (outcome.ok) {
      setError(null);
      setSavedAt(Date.now());
    } else setError(outcome.error);
  };

  const bringPasswordCardIntoView = () => {
    const wrap = passwordCard.current;
    if (!wrap) return;
    wrap.scrollIntoView?.({ block: "start" });
    wrap.querySelector<HTMLElement>("button, input")?.focus();
  };

  return (
    <section className="tool settings" aria-labelledby="tool-title">
      <header className="page-head">
        <SettingsTile icon="settings" tone="grad" />
        <div>
          <h1 id="tool-title">{t("settings.title")}</h1>
          <p className="lead">{t("settings.lead")}</p>
        </div>
      </header>

      <SecurityCard change={change} quickUnlockRevision={quickUnlockRevision} />

      {/* The master-password change card sits in this wrapper, the target of the account card's button. */}
      <div ref={passwordCard} className="settings__password" id="settings-master-password">
        <MasterPasswordChangeCard vaultId={activeVaultId} onKeysChanged={() => setKeysRevision((r) => r + 1)} />
      </div>

      <HardwareKeyCard
        key={`hwkey-${keysRevision}`}
        vaultId={activeVaultId ?? undefined}
        onStatusChange={() => setQuickUnlockRevision((r) => r + 1)}
      />

      <ClipboardCard change={change} />

      <PrivacyCard change={change} onSaved={() => setSavedAt(Date.now())} />

      <SyncSettingsCard onChangePassword={bringPasswordCardIntoView} />

      <section className="card settings__card">
        <VaultsPanel mode="settings" />
      </section>

      <AppearanceCard change={change} />

      <ErrorText text={error ? errorText(error) : null} />

      <section className="card settings__card settings__about" aria-labelledby="settings-about">
        <h2 id="settings-about" className="set-title">
          <SettingsTile icon="info" tone="grad" />
          {t("settings.about")}
        </h2>
        <Wordmark />
        <span className="chip">{t("settings.version", { version: APP_VERSION })}</span>
        <p className="hint">{t("settings.about.lead")}</p>
      </section>

      <div className="toast-region settings__toast" role="status" aria-live="polite">
        {savedAt !== null && <Toast text={t("settings.saved")} />}
      </div>
    </section>
  );
}

type ChangeSettings = (patch: Partial<Settings>) => Promise<void>;

function SecurityCard({ change, quickUnlockRevision }: { change: ChangeSettings; quickUnlockRevision: number }) {
  const { settings } = useSession();
  const { t } = useText();
  const ids = { autoLock: useId(), days: useId() };
  const days = settings.quickUnlockDays ?? 14;
  return (
    <section className="card settings__card" aria-labelledby="settings-security">
      <h2 id="settings-security" className="set-title">
        <SettingsTile icon="shield" tone="login" />
        {t("settings.security")}
      </h2>
      <p className="hint">{t("settings.security.lead")}</p>
      <div className="field">
        <label className="field__label" htmlFor={ids.autoLock}>
          {t("settings.autoLock")}
        </label>
        <select
          id={ids.autoLock}
          value={String(settings.autoLockMinutes)}
          onChange={(event) => void change({ autoLockMinutes: Number(event.currentTarget.value) })}
        >
          {SETTINGS_AUTO_LOCK_CHOICES.map((n) => (
            <option key={n} value={String(n)}>
              {n === 0 ? t("common.never") : t("common.minutes", { n })}
            </option>
          ))}
        </select>
      </div>
      {SWITCHES.map(({ key, label }) => (
        <label key={key} className="check check--switch">
          <span>{t(label)}</span>
          <input
            type="checkbox"
            className="switch"
            checked={settings[key]}
            onChange={(event) => void change({ [key]: event.currentTarget.checked })}
          />
        </label>
      ))}
      <QuickUnlockToggle variant="switch" revision={quickUnlockRevision} />
      <div className="field">
        <label className="field__label" htmlFor={ids.days}>
          {t("settings.quickUnlockDays")}
        </label>
        <select
          id={ids.days}
          value={String(days)}
          onChange={(event) => void change({ quickUnlockDays: Number(event.currentTarget.value) })}
        >
          {quickUnlockDayChoices(days).map((n) => (
            <option key={n} value={String(n)}>
              {n === 1 ? t("quickUnlock.dayOne") : t("quickUnlock.days", { n })}
            </option>
          ))}
        </select>
      </div>
    </section>
  );
}

function ClipboardCard({ change }: { change: ChangeSettings }) {
  const { settings } = useSession();
  const { t } = useText();
  const ids = { clip: useId() };
  return (
    <section className="card settings__card" aria-labelledby="settings-clipboard">
      <h2 id="settings-clipboard" className="set-title">
        <SettingsTile icon="clipboard" tone="note" />
        {t("settings.clipboard")}
      </h2>
      <p className="hint">{t("settings.clipboard.lead")}</p>
      <div className="field">
        <label className="field__label" htmlFor={ids.clip}>
          {t("settings.clipboardClear", { n: settings.clipboardClearSeconds })}
        </label>
        <input
          id={ids.clip}
          type="range"
          min={CLIPBOARD_CLEAR_RANGE.min}
          max={CLIPBOARD_CLEAR_RANGE.max}
          step={CLIPBOARD_CLEAR_RANGE.step}
          value={settings.clipboardClearSeconds}
          onChange={(event) => void change({ clipboardClearSeconds: Number(event.currentTarget.value) })}
        />
        <div className="settings__scale hint" aria-hidden="true">
          <span>{t("settings.clipboard.scale", { n: CLIPBOARD_CLEAR_RANGE.min })}</span>
          <span>{t("settings.clipboard.scale", { n: CLIPBOARD_CLEAR_RANGE.max })}</span>
        </div>
      </div>
    </section>
  );
}

function PrivacyCard({ change, onSaved }: { change: ChangeSettings; onSaved: () => void }) {
  const { settings } = useSession();
  const { t } = useText();
  const breachNoteId = useId();
  return (
    <section className="card settings__card" aria-labelledby="settings-privacy">
      <h2 id="settings-privacy" className="set-title">
        <SettingsTile icon="globe" tone="card" />
        {t("settings.privacy")}
      </h2>
      <p className="hint">{t("settings.privacy.lead")}</p>
      <InstallStatsPanel onSaved={onSaved} />
      <label className="check check--switch">
        <span>{t("settings.breachCheck")}</span>
        <input
          type="checkbox"
          className="switch"
          checked={settings.breachCheck === true}
          aria-describedby={breachNoteId}
          onChange={(event) => void change({ breachCheck: event.currentTarget.checked })}
        />
      </label>
      <div className="notice notice--info notice--icon settings__explain" id={breachNoteId}>
        <Icon name="info" size="sm" />
        <div>
          <p>{t("settings.breachCheckHow")}</p>
          <p>{t("settings.breachCheckPrivacy")}</p>
        </div>
      </div>
    </section>
  );
}

function AppearanceCard({ change }: { change: ChangeSettings }) {
  const { settings } = useSession();
  const { t } = useText();
  const ids = { lang: useId(), theme: useId() };
  return (
    <section className="card settings__card" aria-labelledby="settings-appearance">
      <h2 id="settings-appearance" className="set-title">
        <SettingsTile icon="palette" tone="identity" />
        {t("settings.appearance")}
      </h2>
      <p className="hint">{t("settings.appearance.lead")}</p>
      <div className="field">
        <label className="field__label" htmlFor={ids.lang}>
          {t("settings.language")}
        </label>
        <select
          id={ids.lang}
          value={settings.language}
          onChange={(event) => void change({ language: event.currentTarget.value as Settings["language"] })}
        >
          <option value="system">{t("settings.language.system")}</option>
          <option value="it" lang="it">
            {t("settings.language.it")}
          </option>
          <option value="en" lang="en">
            {t("settings.language.en")}
          </option>
        </select>
      </div>
      <div className="field">
        <label className="field__label" htmlFor={ids.theme}>
          {t("settings.theme")}
        </label>
        <select
          id={ids.theme}
          value={settings.theme}
          onChange={(event) => void change({ theme: event.currentTarget.value as Settings["theme"] })}
        >
          <option value="system">{t("settings.theme.system")}</option>
          <option value="dark">{t("settings.theme.dark")}</option>
          <option value="light">{t("settings.theme.light")}</option>
        </select>
      </div>
    </section>
  );
}

// The first-run flow: name and master password, the Secret Key shown once and confirmed,
// the Emergency Kit offered, the security choices, then the vault (left open by
// `vault_create`) is shown without any unlock command.
import { useCallback, useEffect, useId, useRef, useState, type FormEvent, type ReactNode } from "react";
import { cloudBackupApi, settingsApi, vaultApi, type HardwareKeyStatus, type VaultInfo } from "../api";
import type { CloudEntry } from "../backup/cloudLabels";
import { RestoreForm } from "../backup/RestoreForm";
import { LinkFlow } from "../sync/LinkFlow";
import { isLinked, useSync } from "../sync/SyncProvider";
import { useText, type TextKey } from "../i18n";
import { Icon } from "../look/Icon";
import { Brand } from "../look/Wordmark";
import { ErrorText } from "../session/ErrorText";
import { InstallStatsPanel } from "../shared/InstallStatsPanel";
import { QuickToggles } from "../session/QuickToggles";
import { useSession } from "../session/SessionProvider";
import { useFocusBack } from "../shared/focus";
import { HardwareKeyCard } from "../shared/HardwareKeyCard";
import { QuickUnlockToggle } from "../shared/QuickUnlockToggle";
import { UnreadableVaultRow } from "../unlock/VaultsPanel";
import { splitGroups } from "../shared/TouchPrompt";
import { shortcutLabel } from "../vault/logic";
import { MIN_MASTER_LENGTH, StrengthMeter, useStrengthEstimate } from "../shared/StrengthMeter";
import { PassphraseGenerator } from "../tools/Generator";

export type FirstRunStep = "welcome" | "account" | "password" | "secretKey" | "security" | "import";
export const FIRST_RUN_STEPS: readonly FirstRunStep[] = ["welcome", "account", "password", "secretKey", "security", "import"];
export const AUTO_LOCK_CHOICES = [1, 2, 5, 10, 15, 30, 60] as const;
export { MIN_MASTER_LENGTH };

type Screen = FirstRunStep | "vault" | "restore" | "cloudRestore" | "done";

/** The base name, or the base followed by the smallest free number from 2 upward. */
export function uniqueVaultName(base: string, known: readonly { name: string }[]): string {
  const taken = new Set(known.map((v) => v.name));
  if (!taken.has(base)) return base;
  for (let n = 2; ; n++) if (!taken.has(`${base} ${n}`)) return `${base} ${n}`;
}

/** The client-side checks of the password step, in the order the user sees them. */
export function passwordStepError(name: string, password: string, repeat: string): TextKey | null {
  if (name.trim() === "") return "firstRun.password.nameRequired";
  if (Array.from(password).length < MIN_MASTER_LENGTH) return "firstRun.password.tooShort";
  if (password !== repeat) return "firstRun.password.mismatch";
  return null;
}

function useTitleFocus(screen: string) {
  useEffect(() => {
    document.getElementById("setup-title")?.focus();
  }, [screen]);
}

function Title({ children }: { children: ReactNode }) {
  return (
    <h1 id="setup-title" tabIndex={-1}>
      {children}
    </h1>
  );
}

export function FirstRun() {
  const { vaults, unreadableVaults, showUnlock, refreshVaults, markUnlocked } = useSession();
  const { t, errorText } = useText();
  const [screen, setScreen] = useState<Screen>("welcome");
  const [created, setCreated] = useState<VaultInfo | null>(null);
  const [secretKey, setSecretKey] = useState<string | null>(null);
  const [openFileError, setOpenFileError] = useState<string | null>(null);
  const { status: syncStatus } = useSync();
  // Frozen by "Get started": the rail keeps its number of steps even if linking changes the status.
  const [accountDecision, setAccountDecision] = useState<boolean | null>(null);
  const [serverBackups, setServerBackups] = useState<CloudEntry[]>([]);
  const [busy, setBusy] = useState(false);
  useTitleFocus(screen);

  const withAccount = accountDecision ?? (vaults.length === 0 && !isLinked(syncStatus));
  const railSteps = FIRST_RUN_STEPS.filter((step) => withAccount || step !== "account");
  const railIndex = railSteps.indexOf((screen === "vault" ? "password" : screen) as FirstRunStep);
  const total = railSteps.length;
  const canCancel = vaults.length > 0 && ["welcome", "account", "vault", "password", "restore", "cloudRestore"].includes(screen);

  // After linking, or on a linked computer: the vault screen when the account holds server copies.
  const readServerBackups = async () => {
    setBusy(true);
    const reply = await cloudBackupApi.list();
    setBusy(false);
    const list = reply.ok && Array.isArray(reply.data) ? reply.data : [];
    setServerBackups(list);
    setScreen(list.length > 0 ? "vault" : "password");
  };

  const getStarted = () => {
    const decision = vaults.length === 0 && !isLinked(syncStatus);
    setAccountDecision(decision);
    if (decision) setScreen("account");
    else if (isLinked(syncStatus)) void readServerBackups();
    else setScreen("password");
  };

  const openFile = async () => {
    setOpenFileError(null);
    const reply = await vaultApi.openFile(null);
    if (reply.ok) {
      await refreshVaults();
      showUnlock();
    } else if (reply.error.code !== "cancelled") {
      setOpenFileError(errorText(reply.error));
      setScreen("welcome");
    }
  };

  let content: ReactNode;
  switch (screen) {
    case "welcome":
      content = (
        <WelcomeStep
          // With no vault to unlock, the files that cannot be read are shown here or nowhere.
          unreadable={vaults.length === 0 ? unreadableVaults : []}
          busy={busy}
          error={openFileError}
          onCreate={getStarted}
          onRestore={() => setScreen("restore")}
          onOpenFile={() => void openFile()}
        />
      );
      break;
    case "account":
      content = (
        <LinkFlow
          headingLevel={1}
          headingId="setup-title"
          context="setup"
          onLinked={() => void readServerBackups()}
          onBack={() => setScreen("welcome")}
          onOpenFile={() => void openFile()}
        />
      );
      break;
    case "vault":
      content = <VaultChoiceStep onRestore={() => setScreen("cloudRestore")} onCreate={() => setScreen("password")} />;
      break;
    case "restore":
      content = <RestoreForm onBack={() => setScreen("welcome")} />;
      break;
    case "cloudRestore":
      content = <RestoreForm source={{ kind: "server", entries: serverBackups }} onBack={() => setScreen("vault")} />;
      break;
    case "password":
      content = (
        <MasterPasswordStep
          onBack={() => setScreen(serverBackups.length > 0 ? "vault" : "welcome")}
          onCreated={(vault, key) => {
            setCreated(vault);
            setSecretKey(key);
            setScreen("secretKey");
          }}
        />
      );
      break;
    case "secretKey":
      content =
        created && secretKey ? (
          <SecretKeyStep
            vault={created}
            secretKey={secretKey}
            onNext={() => {
              setSecretKey(null);
              setScreen("security");
            }}
          />
        ) : null;
      break;
    case "security":
      content = created ? <SecurityStep vaultId={created.id} onNext={() => setScreen("import")} /> : null;
      break;
    case "import":
      content = (
        <>
          <Title>{t("firstRun.steps.import")}</Title>
          <p className="lead">{t("firstRun.import.lead")}</p>
          <span className="tile tile--soft" aria-hidden="true">
            <Icon name="transfer" size="lg" />
          </span>
          <div className="setup__buttons">
            <button type="button" className="btn btn--primary" onClick={() => setScreen("done")}>
              {t("firstRun.import.skip")}
            </button>
          </div>
        </>
      );
      break;
    case "done":
      content = created ? (
        <>
          <span className="setup__done-tile" aria-hidden="true">
            <Icon name="check" size="xl" />
          </span>
          <Title>{t("firstRun.done.title")}</Title>
          <p className="lead">{t("firstRun.done.tips", { shortcut: shortcutLabel("K") })}</p>
          <div className="setup__buttons">
            <button
              type="button"
              className="btn btn--primary"
              onClick={() => {
                void refreshVaults().then(() => markUnlocked(created.id));
              }}
            >
              {t("firstRun.done.open")}
              <Icon name="arrowRight" size="sm" />
            </button>
          </div>
        </>
      ) : null;
      break;
  }

  return (
    <main className="setup" id="main">
      <SetupRail steps={railSteps} index={railIndex} finished={screen === "done"} canCancel={canCancel} onCancel={showUnlock} />
      <div className="setup__content">
        <div className="setup__quick">
          <QuickToggles />
        </div>
        <div className="setup__card card">
          {railIndex >= 0 && (
            <p className="setup__progress">
              {t("firstRun.stepOf", { n: railIndex + 1, total })}
              <span className={`setup__progress-bar setup__progress-bar--of${total} setup__progress-bar--${railIndex + 1}`} />
            </p>
          )}
          {content}
        </div>
      </div>
    </main>
  );
}

interface SetupRailProps {
  steps: readonly FirstRunStep[];
  // The current step's place in the rail, or -1 off the rail.
  index: number;
  finished: boolean;
  canCancel: boolean;
  onCancel: () => void;
}

function SetupRail({ steps, index, finished, canCancel, onCancel }: SetupRailProps) {
  const { t } = useText();
  const total = steps.length;
  return (
    <aside className="setup__rail">
      <Brand />
      <div>
        <p className="setup__rail-title">{t("firstRun.title")}</p>
        <p className="hint">{total === 6 ? t("firstRun.rail.leadSix") : t("firstRun.rail.lead")}</p>
      </div>
      <ol className="setup__steps" aria-label={index >= 0 ? t("firstRun.stepOf", { n: index + 1, total }) : t("firstRun.title")}>
        {steps.map((step, i) => {
          const done = finished || (index >= 0 && i < index);
          const current = i === index;
          return (
            <li
              key={step}
              className={`setup__step${current ? " setup__step--current" : ""}${done ? " setup__step--done" : ""}`}
              aria-current={current ? "step" : undefined}
            >
              <span className="setup__step-num" aria-hidden="true">
                {done ? <Icon name="check" size="sm" /> : i + 1}
              </span>
              <span>{t(`firstRun.steps.${step}`)}</span>
              {step === "import" && <span className="setup__optional">{t("common.optional")}</span>}
            </li>
          );
        })}
      </ol>
      {canCancel && (
        <button type="button" className="btn btn--ghost" onClick={onCancel}>
          <Icon name="arrowLeft" size="sm" />
          {t("common.cancel")}
        </button>
      )}
      <div className="setup__note">
        <Icon name="shield" size="sm" />
        <p>
          <strong>{t("firstRun.rail.localTitle")}</strong>
          <br />
          {t("firstRun.rail.localText")}
        </p>
      </div>
    </aside>
  );
}

interface WelcomeStepProps {
  unreadable: VaultInfo[];
  busy: boolean;
  error: string | null;
  onCreate: () => void;
  onRestore: () => void;
  onOpenFile: () => void;
}

function WelcomeStep({ unreadable, busy, error, onCreate, onRestore, onOpenFile }: WelcomeStepProps) {
  const { t } = useText();
  return (
    <>
      <Title>{t("firstRun.steps.welcome")}</Title>
      <p className="lead">{t("firstRun.welcome.lead")}</p>
      {unreadable.length > 0 && (
        <ul className="vaults__list" aria-label={t("vaults.listLabel")}>
          {unreadable.map((v) => (
            <UnreadableVaultRow key={v.path} vault={v} />
          ))}
        </ul>
      )}
      <div className="choice-grid">
        <button type="button" className="choice" disabled={busy} onClick={onCreate}>
          <Icon name="plus" />
          <span className="choice__title">{t("firstRun.welcome.create")}</span>
          <span className="choice__hint">{t("firstRun.welcome.createHint")}</span>
        </button>
        <button type="button" className="choice" onClick={onRestore}>
          <Icon name="backup" />
          <span className="choice__title">{t("firstRun.welcome.restore")}</span>
          <span className="choice__hint">{t("firstRun.welcome.restoreHint")}</span>
        </button>
      </div>
      <div className="actions actions--start">
        <button type="button" className="btn btn--ghost" onClick={onOpenFile}>
          <Icon name="file" size="sm" />
          {t("firstRun.welcome.openFile")}
        </button>
      </div>
      <ErrorText text={error} />
    </>
  );
}

// On a linked computer whose account holds server copies: restore one or start a new vault.
function VaultChoiceStep({ onRestore, onCreate }: { onRestore: () => void; onCreate: () => void }) {
  const { t } = useText();
  return (
    <>
      <Title>{t("firstRun.vault.title")}</Title>
      <p className="lead">{t("firstRun.vault.lead")}</p>
      <div className="choice-grid">
        <button type="button" className="choice" onClick={onRestore}>
          <Icon name="restore" />
          <span className="choice__title">{t("firstRun.vault.restore")}</span>
          <span className="choice__hint">{t("firstRun.vault.restoreHint")}</span>
        </button>
        <button type="button" className="choice" onClick={onCreate}>
          <Icon name="plus" />
          <span className="choice__title">{t("firstRun.vault.create")}</span>
          <span className="choice__hint">{t("firstRun.vault.createHint")}</span>
        </button>
      </div>
    </>
  );
}

function MasterPasswordStep({ onBack, onCreated }: { onBack: () => void; onCreated: (vault: VaultInfo, secretKey: string) => void }) {
  const { vaults } = useSession();
  const { t, errorText } = useText();
  const [name, setName] = useState(() => uniqueVaultName(t("firstRun.password.vaultNameDefault"), vaults));
  const [shown, setShown] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const { strength: estimate, update: feed } = useStrengthEstimate();
  const password = useRef<HTMLInputElement>(null);
  const repeat = useRef<HTMLInputElement>(null);
  const meterId = useId();

  useEffect(() => {
    const first = password.current;
    const second = repeat.current;
    return () => {
      if (first) first.value = "";
      if (second) second.value = "";
    };
  }, []);

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (busy) return;
    const typed = password.current?.value ?? "";
    const problem = passwordStepError(name, typed, repeat.current?.value ?? "");
    if (problem) {
      setError(t(problem));
      return;
    }
    setError(null);
    setBusy(true);
    const reply = await vaultApi.create(name.trim(), typed);
    setBusy(false);
    if (!reply.ok) {
      setError(errorText(reply.error));
      return;
    }
    if (password.current) password.current.value = "";
    if (repeat.current) repeat.current.value = "";
    onCreated(reply.data.vault, reply.data.secretKey);
  };

  return (
    <>
      <Title>{t("firstRun.steps.password")}</Title>
      <p className="lead">{t("firstRun.password.rules")}</p>
      <form className="setup__form" onSubmit={(event) => void submit(event)} noValidate>
        <label className="field">
          <span className="field__label">{t("firstRun.password.vaultName")}</span>
          <input type="text" value={name} maxLength={64} autoComplete="off" onChange={(event) => setName(event.target.value)} />
        </label>
        <div className="field">
          <label className="field__label" htmlFor="setup-master">
            {t("firstRun.password.master")}
          </label>
          <span className="input-row">
            <input
              id="setup-master"
              ref={password}
              type={shown ? "text" : "password"}
              className="mono"
              autoComplete="new-password"
              spellCheck={false}
              aria-describedby={meterId}
              onChange={(event) => feed(event.target.value)}
            />
            <button type="button" className="btn btn--secondary btn--small" aria-pressed={shown} onClick={() => setShown((s) => !s)}>
              {shown ? t("common.hide") : t("common.show")}
            </button>
          </span>
        </div>
        <StrengthMeter strength={estimate} id={meterId} />
        <label className="field">
          <span className="field__label">{t("firstRun.password.confirm")}</span>
          <input ref={repeat} type={shown ? "text" : "password"} className="mono" autoComplete="new-password" spellCheck={false} />
        </label>
        <PassphraseGenerator
          onUse={(passphrase) => {
            if (password.current) password.current.value = passphrase;
            if (repeat.current) repeat.current.value = passphrase;
            setShown(true);
            feed(passphrase);
          }}
        />
        <p className="notice notice--warn notice--icon">
          <Icon name="alert" size="sm" />
          <span>{t("firstRun.password.noRecovery")}</span>
        </p>
        <ErrorText text={error} />
        <div className="setup__buttons">
          <button type="button" className="btn btn--ghost" onClick={onBack}>
            {t("common.back")}
          </button>
          <button type="submit" className="btn btn--primary" disabled={busy}>
            {busy ? t("common.working") : t("firstRun.password.create")}
          </button>
        </div>
      </form>
    </>
  );
}

function SecretKeyStep({ vault, secretKey, onNext }: { vault: VaultInfo; secretKey: string; onNext: () => void }) {
  const { t, errorText } = useText();
  const [ticked, setTicked] = useState(false);
  const [needTick, setNeedTick] = useState(false);
  const [kitMessage, setKitMessage] = useState<string | null>(null);
  const [kitError, setKitError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const kitButton = useRef<HTMLButtonElement>(null);
  // Disabled while the system's save dialog is open, the button takes the focus back after it.
  useFocusBack(saving, () => kitButton.current);
  const hintId = useId();
  const boxId = useId();

  const saveKit = async () => {
    setKitMessage(null);
    setKitError(null);
    setSaving(true);
    const reply = await vaultApi.saveEmergencyKit(vault.id);
    setSaving(false);
    if (reply.ok) setKitMessage(t("firstRun.secretKey.kitSaved", { path: reply.data.path }));
    else if (reply.error.code !== "cancelled") setKitError(errorText(reply.error));
  };

  const selectAll = (element: HTMLElement) => {
    const range = document.createRange();
    range.selectNodeContents(element);
    const selection = window.getSelection();
    selection?.removeAllRanges();
    selection?.addRange(range);
  };

  return (
    <>
      <Title>{t("firstRun.steps.secretKey")}</Title>
      <p className="lead">{t("firstRun.secretKey.lead")}</p>
      <figure className="secret-key">
        <figcaption className="secret-key__caption">
          <Icon name="key" size="sm" />
          <span>{t("firstRun.secretKey.label")}</span>
          <span className="chip chip--warn">
            <Icon name="eye" size="sm" />
            {t("firstRun.secretKey.once")}
          </span>
        </figcaption>
        <p
          className="secret-key__value mono"
          role="img"
          aria-label={Array.from(secretKey).join(" ")}
          onClick={(event) => selectAll(event.currentTarget)}
        >
          {splitGroups(secretKey).map((group, i) => (
            <span key={i} className="secret-key__group">
              {group}
            </span>
          ))}
        </p>
        <p className="hint">
          <Icon name="sparkle" size="sm" /> {t("firstRun.secretKey.tip")}
        </p>
      </figure>
      <div className="kit-card">
        <span className="kit-card__art" aria-hidden="true" />
        <div>
          <h2 className="kit-card__title">{t("firstRun.secretKey.kitTitle")}</h2>
          <p className="hint">{t("firstRun.secretKey.kitText")}</p>
          <button ref={kitButton} type="button" className="btn btn--secondary" disabled={saving} onClick={() => void saveKit()}>
            <Icon name="download" size="sm" />
            {saving ? t("common.working") : t("firstRun.secretKey.saveKit")}
          </button>
          <div role="status">{kitMessage && <p className="notice notice--ok">{kitMessage}</p>}</div>
          <ErrorText text={kitError} />
        </div>
      </div>
      <div className="check check--card">
        <input
          id={boxId}
          type="checkbox"
          checked={ticked}
          aria-describedby={hintId}
          onChange={(event) => {
            setTicked(event.target.checked);
            if (event.target.checked) setNeedTick(false);
          }}
        />
        <label htmlFor={boxId}>{t("firstRun.secretKey.confirm")}</label>
        <span className="hint" id={hintId}>
          {t("firstRun.secretKey.confirmHint")}
        </span>
      </div>
      <ErrorText text={needTick ? t("firstRun.secretKey.confirmRequired") : null} />
      <div className="setup__buttons">
        <button type="button" className="btn btn--primary" aria-disabled={!ticked} onClick={() => (ticked ? onNext() : setNeedTick(true))}>
          {t("common.next")}
        </button>
      </div>
    </>
  );
}

function SecurityStep({ vaultId, onNext }: { vaultId: string; onNext: () => void }) {
  const { settings, applySettings } = useSession();
  const { t, errorText } = useText();
  const [error, setError] = useState<string | null>(null);
  const [keyNow, setKeyNow] = useState(false);
  const [blocking, setBlocking] = useState(false);
  const [keyActive, setKeyActive] = useState(false);
  const [finishFirst, setFinishFirst] = useState(false);
  const [revision, setRevision] = useState(0);
  const onBlockingChange = useCallback((now: boolean) => {
    setBlocking(now);
    if (!now) setFinishFirst(false);
  }, []);
  const onStatusChange = useCallback((status: HardwareKeyStatus) => {
    setKeyActive(status.active);
    setRevision((n) => n + 1);
  }, []);

  const changeAutoLock = async (minutes: number) => {
    setError(null);
    const reply = await settingsApi.set({ ...settings, autoLockMinutes: minutes });
    if (reply.ok) applySettings(reply.data);
    else setError(errorText(reply.error));
  };

  return (
    <>
      <Title>{t("firstRun.steps.security")}</Title>
      <p className="lead">{t("firstRun.security.lead")}</p>
      <QuickUnlockToggle hintKey="firstRun.security.quickUnlockHint" revision={revision} />
      <label className="field">
        <span className="field__label">{t("firstRun.security.autoLock")}</span>
        <select value={settings.autoLockMinutes} onChange={(event) => void changeAutoLock(Number(event.target.value))}>
          {AUTO_LOCK_CHOICES.map((n) => (
            <option key={n} value={n}>
              {t("common.minutes", { n })}
            </option>
          ))}
        </select>
      </label>
      <fieldset className="fieldset">
        <legend>{t("firstRun.security.hwTitle")}</legend>
        <p className="hint">{t("firstRun.security.hwLead")}</p>
        <label className="check">
          <input type="radio" name="setup-hwkey" checked={!keyNow} disabled={blocking || keyActive} onChange={() => setKeyNow(false)} />
          <span>{t("firstRun.security.hwLater")}</span>
        </label>
        <label className="check">
          <input type="radio" name="setup-hwkey" checked={keyNow} onChange={() => setKeyNow(true)} />
          <span>{t("firstRun.security.hwNow")}</span>
        </label>
        {keyNow && (
          <HardwareKeyCard vaultId={vaultId} headingLevel={3} onBlockingChange={onBlockingChange} onStatusChange={onStatusChange} />
        )}
      </fieldset>
      <fieldset className="fieldset">
        <legend>{t("installStats.title")}</legend>
        <InstallStatsPanel titled={false} />
      </fieldset>
      <ErrorText text={error} />
      {finishFirst && blocking && <p className="notice notice--warn">{t("firstRun.security.hwFinishFirst")}</p>}
      <div className="setup__buttons">
        <button
          type="button"
          className="btn btn--primary"
          aria-disabled={blocking}
          onClick={() => (blocking ? setFinishFirst(true) : onNext())}
        >
          {t("common.next")}
        </button>
      </div>
    </>
  );
}

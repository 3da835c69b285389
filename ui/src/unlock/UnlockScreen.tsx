// The screen of the locked phase: pick a known vault and open it. Every check is the back
// end's; this screen collects what `vault_unlock` needs and reacts to its error codes.
import { useCallback, useEffect, useLayoutEffect, useReducer, useRef, type FormEvent, type ReactNode, type RefObject } from "react";
import { securityApi, vaultApi, type UnlockOptions, type VaultInfo } from "../api";
import type { ErrorCode } from "../api/envelope";
import { useText, type TextKey } from "../i18n";
import { Icon } from "../look/Icon";
import { Brand } from "../look/Wordmark";
import { ErrorText, Notice } from "../session/ErrorText";
import { QuickToggles } from "../session/QuickToggles";
import { useSession } from "../session/SessionProvider";
import { RecoveryFlow } from "./RecoveryFlow";
import { afterPaint } from "../shared/afterPaint";
import { submitOnEnter } from "../shared/submitOnEnter";
import { useWarmup } from "./warmup";
import { StaleNotice, staleOf, type Stale } from "./StaleNotice";
import { TouchPrompt } from "../shared/TouchPrompt";
import { HardwareKeyPinField, PasswordField, SecretKeyField, UnlockFooter, VaultPicker, WarningForm } from "./UnlockForms";
import { VaultsPanel, vaultErrorKey } from "./VaultsPanel";

type Warning = "rollback" | "downgrade";
type NoticeKind = "touch" | Warning;
interface AcceptedWarnings {
  rollback: boolean;
  downgrade: boolean;
}
const NONE_ACCEPTED: AcceptedWarnings = { rollback: false, downgrade: false };

// An open vault's first list, the sidebar's data and the health report are asked for at once, and
// the vault's screen is shown once the list and the sidebar's data are in (briefly awaited): it is
// then drawn once, whole. That screen's code is fetched while the password is typed.
const openingAsk = (): Promise<void> =>
  import("../vault/opening").then(
    (m) => m.vaultOpeningAsk(),
    () => undefined,
  );

const loadWarmScreen = () => import("../vault/VaultShell").then((m) => m.WarmScreen);

const openingEnd = () =>
  void import("../vault/opening").then(
    (m) => m.vaultOpeningTake(),
    () => undefined,
  );

export function UnlockFrame({ children, footer }: { children: ReactNode; footer?: ReactNode }) {
  const { t } = useText();
  return (
    <main className="unlock stage" id="main">
      <header className="unlock__top">
        <Brand />
        <span className="chip chip--ok unlock__local">
          <Icon name="shield" size="sm" />
          {t("unlock.local")}
        </span>
        <QuickToggles />
      </header>
      <div className="unlock__card card">{children}</div>
      {footer && <nav className="unlock__links">{footer}</nav>}
    </main>
  );
}

interface UnlockState {
  error: string | null;
  busy: boolean;
  // The links below the card, held while anything runs; with an unlock, from the frame after its
  // busy form.
  linksHeld: boolean;
  caps: boolean;
  secretKeyShown: boolean;
  pinShown: boolean;
  touchWait: boolean;
  warning: Warning | null;
  accepted: AcceptedWarnings;
  notice: NoticeKind | null;
  managing: boolean;
  recovering: boolean;
  showPassword: boolean;
  // The vault is open, but what its last change gave the user never reached them: said first.
  stale: (Stale & { downgraded: boolean }) | null;
}

const INITIAL: UnlockState = {
  error: null,
  busy: false,
  linksHeld: false,
  caps: false,
  secretKeyShown: false,
  pinShown: false,
  touchWait: false,
  warning: null,
  accepted: NONE_ACCEPTED,
  notice: null,
  managing: false,
  recovering: false,
  showPassword: false,
  stale: null,
};

// Most steps change several of these at once; one patch keeps them together.
// Whatever ends the work frees the links too.
const merge = (state: UnlockState, patch: Partial<UnlockState>): UnlockState =>
  patch.busy === false ? { ...state, ...patch, linksHeld: false } : { ...state, ...patch };

type Texts = ReturnType<typeof useText>;

// What a refused unlock changes on the screen.
function failurePatch(code: ErrorCode, acceptedNow: AcceptedWarnings, t: Texts["t"], errorText: Texts["errorText"]): Partial<UnlockState> {
  switch (code) {
    case "secret_key_missing":
      return { secretKeyShown: true };
    case "hardware_key_pin_required":
      return { pinShown: true, error: t("unlock.hwkey.pinNeeded") };
    case "rollback":
    case "hardware_key_downgrade":
      return { accepted: acceptedNow, warning: code === "rollback" ? "rollback" : "downgrade" };
    default:
      return { error: errorText({ code }) };
  }
}

const nextFrame = (fn: () => void) => requestAnimationFrame(() => fn());

// The Secret Key as typed; a field holding only spaces holds none, and is not sent as one.
const typedSecretKey = (input: RefObject<HTMLInputElement>): string | null => {
  const text = input.current?.value ?? "";
  return text.trim() === "" ? null : text;
};

export function UnlockScreen() {
  const session = useSession();
  const { vaults, activeVaultId, lockReason, refreshVaults, selectVault, markUnlocked, startSetup } = session;
  const { t, errorText } = useText();
  const vault = vaults.find((v) => v.id === activeVaultId) ?? vaults[0] ?? null;

  const [state, set] = useReducer(merge, INITIAL);
  const { busy, linksHeld, secretKeyShown, pinShown, touchWait, warning, accepted, managing, recovering, stale } = state;
  const generation = useRef(0);
  const warmSlot = useWarmup(loadWarmScreen, () => !busy && !touchWait);

  const password = useRef<HTMLInputElement>(null);
  const warningPassword = useRef<HTMLInputElement>(null);
  const secretKey = useRef<HTMLInputElement>(null);
  const pin = useRef<HTMLInputElement>(null);

  // A frame later, once the form that takes it is drawn. A frame can be long on a busy computer: a
  // focus the person moved meanwhile stays where they put it.
  const focusPassword = useCallback(() => {
    const from = document.activeElement;
    nextFrame(() => {
      if (document.activeElement !== from && document.activeElement !== document.body) return;
      (warningPassword.current ?? password.current)?.focus();
    });
  }, []);

  useEffect(() => {
    void refreshVaults();
    return () => {
      // A reply still in flight after the screen goes away counts as cancelled.
      generation.current += 1;
    };
  }, [refreshVaults]);

  const shown = useRef(false);
  useLayoutEffect(() => {
    if (managing || recovering) return;
    // As the screen first shows, the field has the focus in its first frame, not one frame later.
    if (!shown.current) {
      shown.current = true;
      password.current?.focus();
    } else {
      focusPassword();
    }
  }, [managing, recovering, warning, focusPassword]);

  const emptyInputs = () => {
    for (const input of [password, warningPassword, secretKey, pin]) {
      const field = input.current;
      if (!field || field.value === "") continue;
      // A focused field emptied from script has the engine repaint the whole window (30-40 ms of
      // the page's time here, as the key derivation starts); emptied without the focus, which it
      // then gets back, only the field is drawn again.
      const focused = field === document.activeElement;
      if (focused) field.blur();
      field.value = "";
      if (focused) field.focus({ preventScroll: true });
    }
  };

  const handleFailure = (code: ErrorCode, acceptedNow: AcceptedWarnings) => {
    const patch = failurePatch(code, acceptedNow, t, errorText);
    set(patch);
    // A warning brings its own form, which takes the focus when it shows.
    if (!patch.warning) focusPassword();
  };

  const attempt = async (masterPassword: string, acceptedNow: AcceptedWarnings) => {
    if (!vault) return;
    const typedKey = secretKeyShown ? typedSecretKey(secretKey) : null;
    const typedPin = pinShown ? pin.current?.value || null : null;
    set({ busy: true, error: null, notice: null });
    const mine = ++generation.current;
    // The key derivation takes every core: the busy form is drawn before it starts. The fields are
    // emptied once it is drawn: emptied with it, they made that frame five times dearer to paint.
    // The links below the card are held then too: changed in the busy form's frame, they had the
    // engine paint the whole stretch of the card between them and the button.
    await afterPaint();
    set({ linksHeld: true });
    emptyInputs();
    const fromWarning = warning !== null;
    const send = (withKey: boolean) => {
      const options: UnlockOptions = { quickUnlock: false, acceptRollback: acceptedNow.rollback };
      if (acceptedNow.downgrade) options.acceptDowngrade = true;
      if (withKey) {
        options.useHardwareKey = true;
        if (typedPin) options.hardwareKeyPin = typedPin;
        set({ touchWait: true });
      }
      return vaultApi.unlock(vault.id, masterPassword, options, typedKey);
    };
    let reply = await send(vault.requiresHardwareKey);
    if (generation.current === mine && !reply.ok && reply.error.code === "hardware_key_required" && !vault.requiresHardwareKey) {
      reply = await send(true);
    }
    const staleNow = reply.ok ? staleOf(reply.data) : null;
    if (reply.ok && !staleNow && generation.current === mine) await openingAsk();
    set({ busy: false, touchWait: false });
    if (generation.current !== mine) {
      // Cancelled: a success must not leave the vault open behind this screen, nor its first
      // answers (when cancelled while they were awaited) for the next vault's screen.
      if (reply.ok) {
        void vaultApi.lock();
        openingEnd();
      }
      set(fromWarning ? { notice: "touch" } : { notice: "touch", warning: null });
      focusPassword();
      return;
    }
    if (reply.ok) {
      if (staleNow) return set({ stale: { ...staleNow, downgraded: acceptedNow.downgrade } });
      markUnlocked(vault.id, { hardwareKeyDowngraded: acceptedNow.downgrade });
      return;
    }
    handleFailure(reply.error.code, acceptedNow);
  };

  const openStale = async () => {
    if (!vault || !stale) return;
    await openingAsk();
    markUnlocked(vault.id, { hardwareKeyDowngraded: stale.downgraded });
  };

  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (!vault || busy) return;
    if (!password.current?.value) return password.current?.focus();
    if (secretKeyShown && !typedSecretKey(secretKey)) return secretKey.current?.focus();
    if (pinShown && !pin.current?.value) return pin.current?.focus();
    void attempt(password.current.value, NONE_ACCEPTED);
  };

  const acceptWarning = (event: FormEvent) => {
    event.preventDefault();
    if (!vault || busy || !warning) return;
    if (!warningPassword.current?.value) return warningPassword.current?.focus();
    // A frame later, after the form's own focus on its password field if that is still to come.
    if (secretKeyShown && !typedSecretKey(secretKey)) return void nextFrame(() => secretKey.current?.focus());
    void attempt(warningPassword.current.value, { ...accepted, [warning]: true });
  };

  const cancelWarning = () => {
    if (!warning) return;
    emptyInputs();
    set({ notice: warning, warning: null, accepted: NONE_ACCEPTED, error: null });
    nextFrame(() => password.current?.focus());
  };

  const cancelTouch = () => {
    generation.current += 1;
    void securityApi.cancel();
  };

  const quickUnlock = async () => {
    if (!vault || busy) return;
    set({ busy: true, linksHeld: true, error: null, notice: null });
    const reply = await vaultApi.unlock(vault.id, null, { quickUnlock: true, acceptRollback: false }, null);
    if (reply.ok) await openingAsk();
    set({ busy: false });
    if (reply.ok) return markUnlocked(vault.id, { hardwareKeyDowngraded: false });
    const code = reply.error.code;
    if (code === "cancelled") return;
    if (code === "quick_unlock_password_required" || code === "quick_unlock_unavailable") void refreshVaults();
    handleFailure(code, NONE_ACCEPTED);
  };

  const choose = (vaultId: string) => {
    emptyInputs();
    selectVault(vaultId);
    // A warning belongs to the vault it was found on.
    set({ secretKeyShown: false, pinShown: false, error: null, notice: null, warning: null, accepted: NONE_ACCEPTED, managing: false });
  };

  const openFile = async () => {
    if (busy) return;
    set({ busy: true, linksHeld: true, error: null });
    const reply = await vaultApi.openFile(null);
    set({ busy: false });
    if (!reply.ok) {
      if (reply.error.code !== "cancelled") {
        const key = vaultErrorKey("open", reply.error.code);
        set({ error: key ? t(key) : errorText(reply.error) });
      }
      return;
    }
    await refreshVaults();
    choose(reply.data.id);
    focusPassword();
  };

  if (stale && vault) {
    return (
      <UnlockFrame>
        <StaleNotice vault={vault} stale={stale} onContinue={() => void openStale()} />
      </UnlockFrame>
    );
  }

  if (recovering && vault) {
    return (
      <UnlockFrame>
        <RecoveryFlow vault={vault} onCancel={() => set({ recovering: false })} />
      </UnlockFrame>
    );
  }

  if (managing) {
    return (
      <UnlockFrame>
        <VaultsPanel mode="unlock" onChoose={choose} />
        <button type="button" className="btn btn--secondary" onClick={() => set({ managing: false })}>
          {t("vaults.done")}
        </button>
      </UnlockFrame>
    );
  }

  const footer = (
    <UnlockFooter
      disabled={linksHeld || touchWait}
      onOpenFile={() => void openFile()}
      onManage={() => !busy && set({ managing: true })}
      onNewVault={() => !busy && startSetup()}
    />
  );

  return (
    <UnlockFrame footer={footer}>
      <span className="unlock__lock" aria-hidden="true">
        <Icon name={warning ? "alert" : "lock"} size="xl" />
      </span>
      <h1 className="unlock__title">{t("unlock.title")}</h1>
      {lockReason && !warning && !touchWait && (
        <p className="unlock__reason" role="status">
          {t(`unlock.lockedBecause.${lockReason}`)}
        </p>
      )}
      <UnlockBody
        state={state}
        vault={vault}
        inputs={{ password, warningPassword, secretKey, pin }}
        set={set}
        onSubmit={submit}
        onAcceptWarning={acceptWarning}
        onCancelWarning={cancelWarning}
        onCancelTouch={cancelTouch}
        onChoose={choose}
        onQuickUnlock={() => void quickUnlock()}
      />
      <p className="hint unlock__hint">{t("unlock.emergencyKit")}</p>
      {warmSlot}
    </UnlockFrame>
  );
}

interface UnlockInputs {
  password: RefObject<HTMLInputElement>;
  warningPassword: RefObject<HTMLInputElement>;
  secretKey: RefObject<HTMLInputElement>;
  pin: RefObject<HTMLInputElement>;
}

interface UnlockBodyProps {
  state: UnlockState;
  vault: VaultInfo | null;
  inputs: UnlockInputs;
  set: (patch: Partial<UnlockState>) => void;
  onSubmit: (event: FormEvent) => void;
  onAcceptWarning: (event: FormEvent) => void;
  onCancelWarning: () => void;
  onCancelTouch: () => void;
  onChoose: (vaultId: string) => void;
  onQuickUnlock: () => void;
}

// What the card shows under its title: the touch prompt, the warning, or the password form.
function UnlockBody(props: UnlockBodyProps) {
  const { state, vault, inputs, set, onSubmit, onAcceptWarning, onCancelWarning, onCancelTouch, onChoose, onQuickUnlock } = props;
  const { t } = useText();
  const { notice, secretKeyShown, pinShown, touchWait, warning, busy, error } = state;
  const noticeText = notice === "touch" ? t("unlock.hwkey.cancelled") : notice ? t(`unlock.${notice}.cancelled` as TextKey) : null;
  const noticeLine = noticeText && <Notice tone="info" text={noticeText} role="status" />;
  const extraFields = (
    <>
      {secretKeyShown && warning && <Notice tone="info" icon="key" text={t("unlock.secretKeyNeeded")} />}
      {secretKeyShown && <SecretKeyField inputRef={inputs.secretKey} />}
      {pinShown && <HardwareKeyPinField inputRef={inputs.pin} />}
    </>
  );

  if (touchWait) {
    return <TouchPrompt onCancel={onCancelTouch} />;
  } else if (warning) {
    return (
      <WarningForm
        warning={warning}
        passwordRef={inputs.warningPassword}
        busy={busy}
        error={error}
        onSubmit={onAcceptWarning}
        onCancel={onCancelWarning}
        notice={noticeLine}
        extraFields={extraFields}
      />
    );
  } else {
    return (
      <PasswordForm
        state={state}
        vault={vault}
        passwordRef={inputs.password}
        notice={noticeLine}
        extraFields={extraFields}
        onSubmit={onSubmit}
        onChoose={onChoose}
        onQuickUnlock={onQuickUnlock}
        set={set}
      />
    );
  }
}

interface PasswordFormProps {
  state: UnlockState;
  vault: VaultInfo | null;
  passwordRef: RefObject<HTMLInputElement>;
  notice: ReactNode;
  extraFields: ReactNode;
  onSubmit: (event: FormEvent) => void;
  onChoose: (vaultId: string) => void;
  onQuickUnlock: () => void;
  set: (patch: Partial<UnlockState>) => void;
}

function PasswordForm({ state, vault, passwordRef, notice, extraFields, onSubmit, onChoose, onQuickUnlock, set }: PasswordFormProps) {
  const { vaults } = useSession();
  const { t } = useText();
  const { busy, error, caps, secretKeyShown, showPassword } = state;
  return (
    <form className="unlock__form" onSubmit={onSubmit} onKeyDown={submitOnEnter} noValidate>
      <VaultPicker vaults={vaults} vault={vault} onChoose={onChoose} />
      {notice}
      {vault?.requiresHardwareKey && <Notice tone="info" icon="hardwareKey" text={t("unlock.hwkey.required")} />}
      {secretKeyShown && <Notice tone="info" icon="key" text={t("unlock.secretKeyNeeded")} />}
      <PasswordField
        inputRef={passwordRef}
        shown={showPassword}
        caps={caps}
        onToggleShown={() => set({ showPassword: !showPassword })}
        onCaps={(on) => set({ caps: on })}
      />
      {extraFields}
      <ErrorText text={error} />
      <button type="submit" className="btn btn--primary btn--block" disabled={busy}>
        {busy ? t("common.working") : t("unlock.submit")}
        {busy ? <span className="unlock__turning" aria-hidden="true" /> : <Icon name="arrowRight" size="sm" />}
      </button>
      {vault && vault.quickUnlockEnabled && !vault.requiresHardwareKey && (
        <>
          <p className="unlock__or">{t("unlock.or")}</p>
          <button type="button" className="btn btn--secondary btn--block unlock__quick" disabled={busy} onClick={onQuickUnlock}>
            <Icon name="faceId" size="sm" />
            {t("unlock.quick")}
          </button>
        </>
      )}
      {vault?.requiresHardwareKey && (
        <button type="button" className="btn btn--link" disabled={busy} onClick={() => set({ recovering: true })}>
          {t("unlock.hwkey.lost")}
        </button>
      )}
    </form>
  );
}

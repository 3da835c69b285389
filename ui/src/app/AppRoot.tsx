// The frame's root view: phases, theme and language on the page, the demo strip.
// The first-run and unlock screens that replace the simple stand-ins below come later.
import { useRef, useState, type FormEvent } from "react";
import { bridgeMissing, getBackend, vaultApi } from "../api";
import { resolveLanguage, useText } from "../i18n";
import { Brand } from "../look/Wordmark";
import { Icon } from "../look/Icon";
import { ErrorText } from "../session/ErrorText";
import { QuickToggles } from "../session/QuickToggles";
import { useSession } from "../session/SessionProvider";
import { usePageLook, useResolvedTheme } from "../session/theme";
import { VaultShell } from "../vault/VaultShell";

function Splash() {
  const { t } = useText();
  return (
    <main className="splash" aria-busy="true">
      <Brand />
      <p>{t("app.loading")}</p>
    </main>
  );
}

function UnlockStandIn() {
  const { vaults, activeVaultId, lockReason, markUnlocked } = useSession();
  const { t, errorText } = useText();
  const password = useRef<HTMLInputElement>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const vault = vaults.find((v) => v.id === activeVaultId) ?? null;

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (!vault || !password.current) return;
    const typed = password.current.value;
    password.current.value = "";
    setBusy(true);
    const reply = await vaultApi.unlock(vault.id, typed);
    setBusy(false);
    if (reply.ok) markUnlocked(vault.id);
    else setError(errorText(reply.error));
  };

  return (
    <main className="stage unlock" id="main">
      <div className="unlock__top">
        <QuickToggles />
      </div>
      <div className="unlock__card card">
        <Brand />
        <h1>{t("unlock.title")}</h1>
        {vault && <p className="unlock__vault">{vault.name}</p>}
        {lockReason && (
          <p className="hint" role="status">
            {t(`unlock.lockedBecause.${lockReason}`)}
          </p>
        )}
        <form onSubmit={(event) => void submit(event)}>
          <label className="field">
            <span className="field__label">{t("unlock.password")}</span>
            <input ref={password} type="password" autoComplete="current-password" spellCheck={false} />
          </label>
          <ErrorText text={error} />
          <div className="actions">
            <button type="submit" className="btn btn--primary btn--block" disabled={busy}>
              {busy ? t("common.working") : t("unlock.submit")}
              {!busy && <Icon name="arrowRight" size="sm" />}
            </button>
          </div>
        </form>
      </div>
    </main>
  );
}

function SetupStandIn() {
  return (
    <main className="stage" id="main">
      <QuickToggles />
      <Brand />
    </main>
  );
}

export function AppRoot() {
  const { phase, epoch, settings } = useSession();
  const { t } = useText();
  const theme = useResolvedTheme(settings.theme);
  usePageLook(theme, resolveLanguage(settings.language));
  const demo = getBackend().kind === "mock";
  const broken = bridgeMissing();

  return (
    <>
      {demo && (
        <div className="demo-banner" role="note">
          {t("app.demo")}
        </div>
      )}
      {broken && (
        <p className="notice notice--warn app__broken" role="alert">
          {t("error.internal")}
        </p>
      )}
      <div className="app" data-phase={phase}>
        {phase === "loading" && <Splash />}
        {phase === "setup" && <SetupStandIn />}
        {phase === "locked" && <UnlockStandIn key={`unlock-${epoch}`} />}
        {phase === "unlocked" && <VaultShell key={`vault-${epoch}`} />}
      </div>
    </>
  );
}

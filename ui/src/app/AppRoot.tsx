// The frame's root view: phases, theme and language on the page, the demo strip.
import { lazy, Suspense, useEffect } from "react";
import { bridgeMissing, getBackend } from "../api";
import { resolveLanguage, useText } from "../i18n";
import { loadFaces, VAULT_SCREEN_FACES } from "../look/faces";
import { Brand } from "../look/Wordmark";
import { UnlockScreen } from "../unlock/UnlockScreen";
import { useSession } from "../session/SessionProvider";
import { usePageLook, useResolvedTheme } from "../session/theme";
import { SyncProvider } from "../sync/SyncProvider";
import { useFocusKeeper } from "../shared/focus";

// The vault and its tools are fetched only once the unlock screen is up, and the first-run steps
// only on a first run, so the page's first script is the unlock screen's.
const loadVaultShell = () => import("../vault/VaultShell").then((m) => ({ default: m.VaultShell }));
const VaultShell = lazy(loadVaultShell);
const FirstRun = lazy(() => import("../firstRun/FirstRun").then((m) => ({ default: m.FirstRun })));

function Splash() {
  const { t } = useText();
  return (
    <main className="splash" id="main" aria-busy="true">
      <Brand />
      <p>{t("app.loading")}</p>
    </main>
  );
}

export function AppRoot() {
  const { phase, epoch, settings } = useSession();
  const { t } = useText();
  useFocusKeeper();
  const theme = useResolvedTheme(settings.theme);
  usePageLook(theme, resolveLanguage(settings.language));
  const demo = getBackend().kind === "mock";
  const shown = phase !== "loading";
  useEffect(() => {
    if (!shown) return;
    // The start-up figures read this mark: the first screen a person can act on.
    if (performance.getEntriesByName("quorel:first-screen").length === 0) performance.mark("quorel:first-screen");
    // Transitions come on once that screen has been drawn.
    let frame = requestAnimationFrame(() => {
      frame = requestAnimationFrame(() => document.documentElement.classList.remove("starting"));
    });
    return () => cancelAnimationFrame(frame);
  }, [shown]);
  const locked = phase === "locked";
  useEffect(() => {
    // Fetched while the password is typed, so the unlock does not wait for it.
    if (!locked) return;
    void loadVaultShell().catch(() => undefined);
    loadFaces(VAULT_SCREEN_FACES);
  }, [locked]);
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
      <SyncProvider>
        <div className="app" data-phase={phase}>
          {phase === "loading" && <Splash />}
          <Suspense fallback={<Splash />}>
            {phase === "setup" && <FirstRun />}
            {phase === "locked" && <UnlockScreen key={`unlock-${epoch}`} />}
            {phase === "unlocked" && <VaultShell key={`vault-${epoch}`} />}
          </Suspense>
        </div>
      </SyncProvider>
    </>
  );
}

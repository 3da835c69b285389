// The frame's root view: phases, theme and language on the page, the demo strip.
import { bridgeMissing, getBackend } from "../api";
import { resolveLanguage, useText } from "../i18n";
import { Brand } from "../look/Wordmark";
import { FirstRun } from "../firstRun/FirstRun";
import { UnlockScreen } from "../unlock/UnlockScreen";
import { useSession } from "../session/SessionProvider";
import { usePageLook, useResolvedTheme } from "../session/theme";
import { VaultShell } from "../vault/VaultShell";
import { SyncProvider } from "../sync/SyncProvider";

function Splash() {
  const { t } = useText();
  return (
    <main className="splash" aria-busy="true">
      <Brand />
      <p>{t("app.loading")}</p>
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
      <SyncProvider>
        <div className="app" data-phase={phase}>
          {phase === "loading" && <Splash />}
          {phase === "setup" && <FirstRun />}
          {phase === "locked" && <UnlockScreen key={`unlock-${epoch}`} />}
          {phase === "unlocked" && <VaultShell key={`vault-${epoch}`} />}
        </div>
      </SyncProvider>
    </>
  );
}

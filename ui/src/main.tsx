import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./look/styles.css";
import { AppRoot } from "./app/AppRoot";
import { resolveLanguage, TextProvider } from "./i18n";
import { SessionProvider, useSession } from "./session/SessionProvider";
import type { ReactNode } from "react";

function SessionText({ children }: { children: ReactNode }) {
  const { settings } = useSession();
  return <TextProvider lang={resolveLanguage(settings.language)}>{children}</TextProvider>;
}

// The first screens' faces load with the page: text laid out while a face is still loading is
// measured with system fallbacks first (font matching on every weight) and drawn twice.
for (const weight of [400, 500, 600, 700]) void document.fonts?.load(`${weight} 1em "IBM Plex Sans"`).catch(() => undefined);

const root = document.getElementById("root");
if (root) {
  createRoot(root).render(
    <StrictMode>
      <SessionProvider>
        <SessionText>
          <AppRoot />
        </SessionText>
      </SessionProvider>
    </StrictMode>,
  );
}

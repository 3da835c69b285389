import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./look/styles.css";
import { AppRoot } from "./app/AppRoot";
import { FIRST_SCREEN_FACES, loadFaces } from "./look/faces";
import { resolveLanguage, TextProvider } from "./i18n";
import { SessionProvider, useSession } from "./session/SessionProvider";
import type { ReactNode } from "react";

function SessionText({ children }: { children: ReactNode }) {
  const { settings } = useSession();
  return <TextProvider lang={resolveLanguage(settings.language)}>{children}</TextProvider>;
}

// The first screen's faces start loading with the page, before it is drawn.
loadFaces(FIRST_SCREEN_FACES);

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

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

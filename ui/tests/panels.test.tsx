import { describe, expect, it } from "vitest";
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { setBackendForTesting, type Backend } from "../src/api/backend";
import { errReply, okReply, type Envelope } from "../src/api/envelope";
import type { Settings } from "../src/api/types";
import { SessionProvider, useSession, type SessionState } from "../src/session/SessionProvider";
import { DEFAULT_SETTINGS } from "../src/session/defaults";
import { InstallStatsPanel } from "../src/shared/InstallStatsPanel";
import { ErrorText, Notice } from "../src/session/ErrorText";

let session: SessionState;
function Panel({ onSaved }: { onSaved?: (s: Settings) => void }) {
  session = useSession();
  return <InstallStatsPanel onSaved={onSaved} />;
}

describe("InstallStatsPanel", () => {
  it("applies nothing before the answer and shows the error text when saving fails", async () => {
    let release: (reply: Envelope) => void = () => undefined;
    const infos: string[] = [];
    const backend: Backend = {
      kind: "desktop",
      invoke: async (cmd) => {
        if (cmd === "installation_info") {
          infos.push(cmd);
          return okReply({ enabled: true, id: "0f5e1d2c-3b4a-4978-8a6b-5c4d3e2f1a0b", pendingDelete: false });
        }
        if (cmd === "settings_set") return new Promise<Envelope>((resolve) => (release = resolve));
        if (cmd === "vault_list") return okReply([]);
        return okReply(DEFAULT_SETTINGS);
      },
      listen: async () => () => undefined,
    };
    setBackendForTesting(backend);
    render(
      <SessionProvider>
        <Panel />
      </SessionProvider>,
    );
    await waitFor(() => expect(screen.getByText("0f5e1d2c-3b4a-4978-8a6b-5c4d3e2f1a0b")).toBeTruthy());
    const toggle = screen.getByRole("checkbox") as HTMLInputElement;
    expect(toggle.checked).toBe(true);

    fireEvent.click(toggle);
    expect(session.settings.installationStats).toBe(true);
    await act(async () => release(errReply("io", "x")));
    expect(session.settings.installationStats).toBe(true);
    expect(screen.getByRole("alert").textContent).toBe("Impossibile leggere o scrivere il file.");
    expect(infos.length).toBe(1);
  });
});

describe("ErrorText and Notice", () => {
  it("ErrorText renders nothing for an empty text and an alert otherwise", () => {
    const { container, rerender } = render(<ErrorText text="" />);
    expect(container.innerHTML).toBe("");
    rerender(<ErrorText text="Errore" id="e1" />);
    const alert = screen.getByRole("alert");
    expect(alert.className).toBe("error-text");
    expect(alert.id).toBe("e1");
  });

  it.each([
    ["ok", "notice notice--ok notice--icon"],
    ["warn", "notice notice--warn notice--icon"],
  ] as const)("Notice %s carries its classes, its icon and the text", (tone, classes) => {
    const { container } = render(<Notice tone={tone} text="Fatto" role="status" />);
    const p = container.querySelector("p")!;
    expect(p.className).toBe(classes);
    expect(p.getAttribute("role")).toBe("status");
    expect(p.querySelector("svg.icon--sm path")).not.toBeNull();
    expect(p.querySelector("span")!.textContent).toBe("Fatto");
  });
});

describe("useSession", () => {
  it("fails outside its provider", () => {
    function Lost() {
      useSession();
      return null;
    }
    // React reports the thrown render error to the window as well; keep the run's output clean.
    const quiet = console.error;
    const swallow = (event: ErrorEvent) => event.preventDefault();
    console.error = () => undefined;
    window.addEventListener("error", swallow);
    try {
      expect(() => render(<Lost />)).toThrow("useSession fuori da SessionProvider");
    } finally {
      console.error = quiet;
      window.removeEventListener("error", swallow);
    }
  });
});

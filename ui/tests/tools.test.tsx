import { afterEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { errReply, okReply, type Envelope } from "../src/api/envelope";
import { setBackendForTesting } from "../src/api/backend";
import { TextProvider, type Language } from "../src/i18n";
import { SessionProvider } from "../src/session/SessionProvider";
import { StrengthMeter, useStrengthEstimate, type StrengthEstimate } from "../src/shared/StrengthMeter";
import { GeneratedText, PassphraseGenerator } from "../src/tools/Generator";
import { HealthScreen, healthScore, healthVerdictKey, scoreChipClass } from "../src/tools/HealthScreen";
import { columnLabel, delimiterKey, ImportPreviewPanel, importErrorKey, formatKey, type ImportCounts } from "../src/tools/ImportCard";
import { changeFormProblem, MasterPasswordChangeCard, touchCount } from "../src/tools/MasterPasswordChangeCard";
import { ExportPanel } from "../src/tools/ExportPanel";
import { getTextBundle } from "../src/i18n";
import { DEFAULT_SETTINGS } from "../src/session/defaults";
import type { HealthReport } from "../src/vault/logic";

type Reply = Envelope<unknown>;

/** A backend whose replies come from a function; every call is logged. */
function stub(answer: (cmd: string, args: Record<string, unknown>) => Reply | Promise<Reply> = () => okReply(null)) {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  setBackendForTesting({
    kind: "mock",
    invoke: async (cmd, args) => {
      calls.push({ cmd, args });
      if (cmd === "vault_list") return okReply([]) as Envelope<never>;
      if (cmd === "settings_get") return errReply("internal", "x") as Envelope<never>;
      return (await answer(cmd, args)) as Envelope<never>;
    },
    listen: async () => () => undefined,
  });
  return calls;
}

const estimate = (score: number, over: Partial<StrengthEstimate> = {}): StrengthEstimate => ({
  score,
  warningCode: null,
  suggestionCodes: [],
  crackTimeOfflineSlow: { seconds: 10 },
  ...over,
});

function inLang(lang: Language, node: React.ReactNode) {
  return render(
    <SessionProvider>
      <TextProvider lang={lang}>{node}</TextProvider>
    </SessionProvider>,
  );
}

afterEach(() => {
  vi.useRealTimers();
});

describe("strength estimate", () => {
  function Probe() {
    const { strength, update, reset } = useStrengthEstimate();
    return (
      <div>
        <input aria-label="pw" onChange={(e) => update(e.target.value)} />
        <button type="button" onClick={reset}>
          reset
        </button>
        <output>{strength ? String(strength.score) : "none"}</output>
      </div>
    );
  }

  it("typing a, ab, abc within 350 ms sends one request, for abc", async () => {
    vi.useFakeTimers();
    const calls = stub(() => okReply({ score: 2 }));
    render(<Probe />);
    const input = screen.getByLabelText("pw");
    for (const text of ["a", "ab", "abc"]) {
      fireEvent.change(input, { target: { value: text } });
      await act(async () => vi.advanceTimersByTime(100));
    }
    expect(calls.filter((c) => c.cmd === "strength_estimate")).toEqual([]);
    await act(async () => vi.advanceTimersByTime(350));
    expect(calls.filter((c) => c.cmd === "strength_estimate").map((c) => c.args.password)).toEqual(["abc"]);
    expect(screen.getByRole("status", { hidden: true }).textContent).toBe("2");
  });

  it("a reply to an older request that arrives after the newer one is dropped; reset drops one in flight", async () => {
    vi.useFakeTimers();
    const pending = new Map<string, (reply: Reply) => void>();
    stub((_cmd, args) => new Promise<Reply>((resolve) => pending.set(String(args.password), resolve)));
    render(<Probe />);
    const input = screen.getByLabelText("pw");
    fireEvent.change(input, { target: { value: "old" } });
    await act(async () => vi.advanceTimersByTime(350));
    fireEvent.change(input, { target: { value: "newer" } });
    await act(async () => vi.advanceTimersByTime(350));
    await act(async () => pending.get("newer")!(okReply({ score: 4 })));
    await act(async () => pending.get("old")!(okReply({ score: 0 })));
    expect(screen.getByRole("status", { hidden: true }).textContent).toBe("4");

    fireEvent.change(input, { target: { value: "third" } });
    await act(async () => vi.advanceTimersByTime(350));
    fireEvent.click(screen.getByText("reset"));
    await act(async () => pending.get("third")!(okReply({ score: 1 })));
    expect(screen.getByRole("status", { hidden: true }).textContent).toBe("none");
  });

  it("an empty field sends nothing and clears the estimate; a failed reply changes nothing", async () => {
    vi.useFakeTimers();
    let fail = false;
    const calls = stub(() => (fail ? errReply("invalid_input", "x") : okReply({ score: 3 })));
    render(<Probe />);
    const input = screen.getByLabelText("pw");
    fireEvent.change(input, { target: { value: "abcdef" } });
    await act(async () => vi.advanceTimersByTime(350));
    fail = true;
    fireEvent.change(input, { target: { value: "abcdefg" } });
    await act(async () => vi.advanceTimersByTime(350));
    expect(screen.getByRole("status", { hidden: true }).textContent).toBe("3");
    const sent = calls.length;
    fireEvent.change(input, { target: { value: "" } });
    await act(async () => vi.advanceTimersByTime(1000));
    expect(calls.length).toBe(sent);
    expect(screen.getByRole("status", { hidden: true }).textContent).toBe("none");
  });
});

describe("strength meter", () => {
  it.each([
    [0, 1, "danger", "Very weak"],
    [1, 1, "danger", "Weak"],
    [2, 2, "warn", "Fair"],
    [3, 3, "good", "Good"],
    [4, 4, "good", "Excellent"],
  ])("score %i lights %i segments in the %s colour and reads %s", (score, lit, tone, label) => {
    const { container } = inLang("en", <StrengthMeter strength={estimate(score)} />);
    expect(container.querySelectorAll(".strength__seg--on")).toHaveLength(lit);
    expect(container.querySelector(`.strength__bar--${tone}`)).not.toBeNull();
    const meter = screen.getByRole("meter", { name: "Strength" });
    expect(meter.getAttribute("aria-valuenow")).toBe(String(score));
    expect(meter.getAttribute("aria-valuetext")).toBe(label);
    expect(container.querySelector(".strength__text")!.textContent).toBe(`${label} · Estimated time to guess it: 10 seconds`);
  });

  it("without an estimate: no lit segment, value 0 and the empty text", () => {
    const { container } = inLang("en", <StrengthMeter strength={null} />);
    expect(container.querySelectorAll(".strength__seg--on")).toHaveLength(0);
    expect(screen.getByRole("meter").getAttribute("aria-valuenow")).toBe("0");
    expect(screen.getByText("Type a password to see its strength.")).toBeTruthy();
  });

  it.each([
    ["en", "This password is easy to guess.", "Try a phrase of several uncommon words."],
    ["it", "Questa password è facile da indovinare.", "Prova una frase di più parole poco comuni."],
  ] as const)("unknown warning and suggestion codes read the 'other' texts (%s)", (lang, warning, suggestion) => {
    inLang(lang, <StrengthMeter strength={estimate(1, { warningCode: "brand_new_code", suggestionCodes: ["min_length", "brand_new"] })} />);
    expect(screen.getByText(warning)).toBeTruthy();
    const items = screen.getAllByRole("listitem").map((li) => li.textContent);
    expect(items).toEqual([getTextBundle(lang).t("strength.suggestion.min_length"), suggestion]);
  });
});

describe("generated values", () => {
  it("a letter, a digit and # are plain, digit-coloured and symbol-coloured", () => {
    const { container } = render(<GeneratedText value="a7#" />);
    const spans = [...container.querySelectorAll("span")].map((s) => [s.textContent, s.className]);
    expect(spans).toEqual([
      ["a", ""],
      ["7", "generated__digit"],
      ["#", "generated__symbol"],
    ]);
  });

  it("passphrase panel: no request before Generate, one on an option change after it, and Use hands the value over once", async () => {
    const calls = stub((cmd) =>
      cmd === "generator_generate" ? okReply({ password: "casa-7-mare", entropyBits: 42.9, strength: { score: 3 } }) : okReply(null),
    );
    const used: string[] = [];
    inLang("en", <PassphraseGenerator onUse={(p) => used.push(p)} />);
    await act(async () => undefined);
    fireEvent.click(screen.getByRole("radio", { name: "Dot" }));
    expect(calls.filter((c) => c.cmd === "generator_generate")).toHaveLength(0);
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Generate" })));
    expect(calls.filter((c) => c.cmd === "generator_generate").at(-1)!.args.options).toEqual({
      mode: "passphrase",
      words: 5,
      separator: ".",
      capitalize: false,
      includeDigit: true,
      wordList: "italian",
    });
    expect(screen.getByText("Entropy: 42 bits")).toBeTruthy();
    const out = document.querySelector(".mpg__value")!;
    expect(out.textContent).toBe("casa-7-mare");
    expect([...out.querySelectorAll("span")].map((s) => s.className)).toEqual(["mpg__sep", "mpg__digit", "mpg__sep"]);
    await act(async () => fireEvent.click(screen.getByRole("radio", { name: "Underscore" })));
    expect(calls.filter((c) => c.cmd === "generator_generate")).toHaveLength(2);
    fireEvent.click(screen.getByRole("button", { name: "Use this passphrase" }));
    expect(used).toEqual(["casa-7-mare"]);
    expect(out.textContent).toBe("");
    expect(screen.queryByRole("button", { name: "Use this passphrase" })).toBeNull();
    expect(screen.getByRole("status").textContent).toContain("Passphrase entered in both fields.");
  });
});

const report = (over: Partial<HealthReport>): HealthReport => ({
  checked: 10,
  checkedAt: 1_700_000_000,
  summary: { weak: 0, reused: 0, old: 0, missingTotp: 0 },
  weak: [],
  reused: [],
  old: [],
  missingTotp: [],
  ...over,
});

describe("health score", () => {
  it("weak A B, reused B C D, old E over 10 logins: 55, Needs work, warning chip", () => {
    const score = healthScore(report({ weak: ["A", "B"], reused: [["B", "C", "D"]], old: ["E"] }));
    expect(score).toBe(55);
    expect(getTextBundle("en").t(healthVerdictKey(55))).toBe("Needs work");
    expect(scoreChipClass(55)).toBe("chip--warn");
  });

  it("87.5 rounds up to 88 (Good, ok chip); an item both old and without 2FA weighs 0.5; nothing checked gives none", () => {
    expect(healthScore(report({ checked: 4, old: ["E"] }))).toBe(88);
    expect(healthScore(report({ checked: 4, old: ["E"], missingTotp: ["E"] }))).toBe(88);
    expect(healthScore(report({ checked: 0 }))).toBeNull();
  });

  it.each([
    [90, "health.score.excellent", "chip--ok"],
    [89, "health.score.good", "chip--ok"],
    [70, "health.score.good", "chip--ok"],
    [69, "health.score.fair", "chip--warn"],
    [50, "health.score.fair", "chip--warn"],
    [49, "health.score.poor", "chip--danger"],
  ])("score %i: %s with %s", (score, verdict, chip) => {
    expect(healthVerdictKey(score)).toBe(verdict);
    expect(scoreChipClass(score)).toBe(chip);
  });
});

describe("health screen", () => {
  const breachWith = (count: number) => (cmd: string) => {
    if (cmd === "password_health") return okReply(report({ checked: 3, weak: ["a"] }));
    if (cmd === "items_search") return okReply([]);
    if (cmd === "breach_check") return okReply({ checked: 3, breached: [{ id: "a", count }] });
    return okReply(null);
  };

  it.each([
    ["en", 12345, "found 12,345 times"],
    ["it", 12345, "trovata 12.345 volte"],
    ["en", 1, "found 1 time"],
  ] as const)("breach counts in %s: %i reads %s", async (lang, count, text) => {
    // The breach check needs the setting on: the session starts from the settings answered.
    setBackendForTesting({
      kind: "mock",
      invoke: async (cmd) => {
        if (cmd === "settings_get") return okReply({ ...DEFAULT_SETTINGS, breachCheck: true }) as Envelope<never>;
        if (cmd === "vault_list") return okReply([]) as Envelope<never>;
        return breachWith(count)(cmd) as Envelope<never>;
      },
      listen: async () => () => undefined,
    });
    inLang(lang, <HealthScreen onOpenItem={() => undefined} onOpenSettings={() => undefined} />);
    await act(async () => undefined);
    const button = screen.getByRole("button", { name: lang === "en" ? "Check now" : "Controlla ora" });
    await act(async () => fireEvent.click(button));
    expect(screen.getByText(text)).toBeTruthy();
    // An item missing from the name map shows the untitled text.
    expect(screen.getAllByText(lang === "en" ? "Untitled item" : "Voce senza titolo").length).toBeGreaterThan(0);
  });

  it("a list of 300 weak items draws a first part at once and all of it soon after", async () => {
    const ids = Array.from({ length: 300 }, (_, i) => `w${i}`);
    stub((cmd) => (cmd === "password_health" ? okReply(report({ checked: 300, weak: ids })) : okReply([])));
    // The later parts come in timer tasks: held until the first part has been looked at.
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    try {
      inLang("en", <HealthScreen onOpenItem={() => undefined} onOpenSettings={() => undefined} />);
      await act(async () => undefined);
      const drawn = () => document.querySelectorAll(".health-row").length;
      expect(drawn()).toBeGreaterThan(0);
      expect(drawn()).toBeLessThan(300);
      await act(async () => {
        await vi.runAllTimersAsync();
      });
      expect(drawn()).toBe(300);
    } finally {
      vi.useRealTimers();
    }
  });

  it("nothing checked: no score, four tiles at 0 with check icons, 'No problems here.' in every section", async () => {
    stub((cmd) => (cmd === "password_health" ? okReply(report({ checked: 0 })) : okReply([])));
    inLang("en", <HealthScreen onOpenItem={() => undefined} onOpenSettings={() => undefined} />);
    await act(async () => undefined);
    expect(screen.getByText("No logins with a password to analyse.")).toBeTruthy();
    expect(screen.queryByRole("meter")).toBeNull();
    expect(document.querySelectorAll(".health-tile--ok")).toHaveLength(4);
    expect(screen.getAllByText("No problems here.")).toHaveLength(4);
    expect(screen.getByRole("button", { name: "Check now" })).toHaveProperty("disabled", true);
  });
});

const counts = (over: Partial<ImportCounts>): ImportCounts => ({
  logins: 0,
  notes: 0,
  cards: 0,
  identities: 0,
  folders: 0,
  duplicates: 0,
  skipped: 0,
  warnings: [],
  warningsOmitted: 0,
  ...over,
});

describe("import", () => {
  const panel = (c: ImportCounts) =>
    inLang(
      "en",
      <ImportPreviewPanel
        preview={{ path: "C:\\x.csv", format: "firefox", counts: c, csv: null }}
        options={{ format: null, mapping: null, deduplicate: true, skipExisting: true }}
        busy={false}
        error={null}
        onOptions={() => undefined}
        onCancel={() => undefined}
        onConfirm={() => undefined}
      />,
    );

  it("25 warnings and 980 omitted: 20 listed, the box counts 1005 and 985 more are mentioned", () => {
    const warnings = Array.from({ length: 25 }, (_, i) => ({ record: i + 2, code: i === 0 ? "who_knows" : "malformed" }));
    panel(counts({ logins: 3, warnings, warningsOmitted: 980 }));
    expect(document.querySelectorAll(".import-preview__warnings li")).toHaveLength(20);
    expect(screen.getByText("Warnings (1005)")).toBeTruthy();
    expect(screen.getByText("985 more warnings not shown.")).toBeTruthy();
    expect(screen.getByText("Row or item 2: unrecognised problem.")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Import 3 items" })).toHaveProperty("disabled", false);
    expect(screen.queryByRole("button", { name: "Change the columns" })).toBeNull();
  });

  it("only folders counted: the import button is disabled; chips skip zero counts", () => {
    panel(counts({ folders: 2 }));
    expect(screen.getByRole("button", { name: "Import 0 items" })).toHaveProperty("disabled", true);
    expect([...document.querySelectorAll(".import-preview__chips li")].map((li) => li.textContent)).toEqual(["2 folders"]);
  });

  it("column labels, delimiters, formats and error texts", () => {
    const t = getTextBundle("en").t;
    expect(columnLabel(["Site", " ", "User"], 1, t)).toBe("Column 2");
    expect(columnLabel(["Site", " ", "User"], 2, t)).toBe("User");
    expect(columnLabel(null, 0, t)).toBe("Column 1");
    expect([";", "\t", "|", ",", ":"].map(delimiterKey)).toEqual([
      "import.delimiter.semicolon",
      "import.delimiter.tab",
      "import.delimiter.pipe",
      "import.delimiter.comma",
      "import.delimiter.comma",
    ]);
    expect([formatKey("keepass_xml"), formatKey("lastpass"), formatKey(null)]).toEqual([
      "import.format.keepass_xml",
      "import.format.unknown",
      "import.format.unknown",
    ]);
    expect(["unsupported", "backup_invalid", "invalid_input", "io"].map(importErrorKey)).toEqual([
      "import.unsupportedFile",
      "import.unsupportedFile",
      "import.invalidFile",
      null,
    ]);
  });
});

describe("master-password change", () => {
  const astral = "𝒜".repeat(12);

  it.each<[[string, string, string, boolean, string], string, string]>([
    [["", "x", "y", false, ""], "hwkey.passwordRequired", "current"],
    [["old", "short", "short", false, ""], "firstRun.password.tooShort", "new"],
    [["old", "a".repeat(11), "a".repeat(11), false, ""], "firstRun.password.tooShort", "new"],
    [["old", "a".repeat(12), "b".repeat(12), false, ""], "firstRun.password.mismatch", "repeat"],
    [["a".repeat(12), "a".repeat(12), "a".repeat(12), false, ""], "changePassword.same", "new"],
    [["old", "a".repeat(12), "a".repeat(12), true, ""], "error.hardware_key_pin_required", "pin"],
  ])("checks in order: %j gives %s at %s", (args, key, field) => {
    expect(changeFormProblem(...args)).toEqual({ key, field });
  });

  it("twelve characters outside the basic plane (24 UTF-16 units) pass the length check", () => {
    expect(astral.length).toBe(24);
    expect(changeFormProblem("old", astral, astral, false, "")).toBeNull();
    expect(changeFormProblem("old", astral.slice(2), astral.slice(2), false, "")).toEqual({
      key: "firstRun.password.tooShort",
      field: "new",
    });
  });

  it("touches: none without keys, one more than the keys otherwise", () => {
    expect([0, 1, 2, 4].map(touchCount)).toEqual([0, 2, 3, 5]);
  });

  it("two registered keys: the hint names 2 keys and 3 touches; the form is checked before anything is sent", async () => {
    const calls = stub((cmd) => (cmd === "hardware_key_status" ? okReply({ active: true, keys: [{}, {}] }) : okReply(null)));
    inLang("en", <MasterPasswordChangeCard vaultId="v" />);
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Change the master password…" })));
    expect(screen.getByText(/keep 2 keys at hand\. Up to 3 touches/)).toBeTruthy();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Change the password" })));
    expect(screen.getByText("Enter the current master password.")).toBeTruthy();
    expect(document.activeElement).toBe(screen.getByLabelText("Current master password"));
    fireEvent.change(screen.getByLabelText("Current master password"), { target: { value: "current-one" } });
    fireEvent.change(screen.getByLabelText("New master password"), { target: { value: "nuova-password-lunga" } });
    fireEvent.change(screen.getByLabelText("Repeat the new master password"), { target: { value: "nuova-password-lungA" } });
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Change the password" })));
    expect(screen.getByText("The two passwords do not match.")).toBeTruthy();
    expect(document.activeElement).toBe(screen.getByLabelText("Repeat the new master password"));
    expect(calls.some((c) => c.cmd === "master_password_change")).toBe(false);
  });

  it("closing after a failed attempt clears the rotate box", async () => {
    stub((cmd) => (cmd === "master_password_change" ? errReply("unlock_failed", "x") : okReply({ active: false, keys: [] })));
    inLang("en", <MasterPasswordChangeCard vaultId="v" />);
    const open = async () => act(async () => fireEvent.click(screen.getByRole("button", { name: "Change the master password…" })));
    await open();
    fireEvent.change(screen.getByLabelText("Current master password"), { target: { value: "wrong-one-here" } });
    fireEvent.change(screen.getByLabelText("New master password"), { target: { value: "nuova-password-lunga" } });
    fireEvent.change(screen.getByLabelText("Repeat the new master password"), { target: { value: "nuova-password-lunga" } });
    fireEvent.click(screen.getByRole("checkbox", { name: /My old password may have been stolen/ }));
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Change the password" })));
    expect(screen.getByText("Incorrect master password or Secret Key.")).toBeTruthy();
    expect((screen.getByLabelText("New master password") as HTMLInputElement).value).toBe("");
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    await open();
    expect(screen.getByRole("checkbox", { name: /My old password may have been stolen/ })).toHaveProperty("checked", false);
  });
});

describe("export", () => {
  it("Export stays off until the box is ticked; a closed save dialog shows nothing and empties the password", async () => {
    const calls = stub((cmd) => (cmd === "export_file" ? errReply("cancelled", "x") : okReply(null)));
    inLang("en", <ExportPanel />);
    fireEvent.click(screen.getByRole("button", { name: "Export in plain text…" }));
    fireEvent.click(screen.getByRole("button", { name: "I understand, continue" }));
    const password = screen.getByLabelText("Master password, to confirm") as HTMLInputElement;
    fireEvent.change(password, { target: { value: "something" } });
    expect(screen.getByRole("button", { name: "Export…" })).toHaveProperty("disabled", true);
    fireEvent.click(screen.getByRole("checkbox", { name: /I understand: I will delete the file/ }));
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Export…" })));
    expect(calls.filter((c) => c.cmd === "export_file").map((c) => c.args)).toEqual([
      { format: "quorel_json", path: null, masterPassword: "something", pin: null },
    ]);
    expect(password.value).toBe("");
    expect(document.querySelector(".error-text")).toBeNull();
    expect(screen.getByRole("button", { name: "Export…" })).toBeTruthy();
  });

  it("an empty password is refused before sending", async () => {
    const calls = stub();
    inLang("en", <ExportPanel />);
    fireEvent.click(screen.getByRole("button", { name: "Export in plain text…" }));
    fireEvent.click(screen.getByRole("button", { name: "I understand, continue" }));
    fireEvent.click(screen.getByRole("checkbox", { name: /I understand: I will delete the file/ }));
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Export…" })));
    expect(screen.getByText("Enter your master password to confirm.")).toBeTruthy();
    expect(calls.some((c) => c.cmd === "export_file")).toBe(false);
  });
});

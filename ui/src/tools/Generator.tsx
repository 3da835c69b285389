// The generator tool view, the passphrase panel under new-master-password fields, and the
// coloured rendering of generated values. Generation and estimates are the back end's.
import { useCallback, useEffect, useId, useRef, useState } from "react";
import { generatorApi, sessionApi } from "../api";
import { useText, type TextKey } from "../i18n";
import { Icon } from "../look/Icon";
import { ErrorText } from "../session/ErrorText";
import { readEstimate, scoreLabelKey, StrengthBar, StrengthMeter, type StrengthEstimate } from "../shared/StrengthMeter";

export interface PasswordOptions {
  mode: "password";
  length: number;
  lowercase: boolean;
  uppercase: boolean;
  digits: boolean;
  symbols: boolean;
  excludeAmbiguous: boolean;
}

export interface PassphraseOptions {
  mode: "passphrase";
  words: number;
  separator: string;
  capitalize: boolean;
  includeDigit: boolean;
  wordList: "italian" | "english";
}

export type GeneratorOptions = PasswordOptions | PassphraseOptions;

export const GENERATOR_PASSWORD_DEFAULTS: PasswordOptions = {
  mode: "password",
  length: 20,
  lowercase: true,
  uppercase: true,
  digits: true,
  symbols: true,
  excludeAmbiguous: false,
};

export const GENERATOR_PASSPHRASE_DEFAULTS: PassphraseOptions = {
  mode: "passphrase",
  words: 5,
  separator: "-",
  capitalize: false,
  includeDigit: false,
  wordList: "italian",
};

export const PASSPHRASE_PANEL_DEFAULTS: PassphraseOptions = { ...GENERATOR_PASSPHRASE_DEFAULTS, includeDigit: true };

export const PASSPHRASE_WORD_COUNTS = [4, 5, 6, 7] as const;
export const PASSPHRASE_SEPARATORS = ["-", " ", ".", "_"] as const;
const SEPARATOR_NAMES: Record<(typeof PASSPHRASE_SEPARATORS)[number], TextKey> = {
  "-": "passGen.sep.dash",
  " ": "passGen.sep.space",
  ".": "passGen.sep.dot",
  _: "passGen.sep.underscore",
};

/** Every field of the chosen form, in the order the back end documents. */
function optionsToSend(o: GeneratorOptions): Record<string, unknown> {
  if (o.mode === "password") {
    const { mode, length, lowercase, uppercase, digits, symbols, excludeAmbiguous } = o;
    return { mode, length, lowercase, uppercase, digits, symbols, excludeAmbiguous };
  }
  const { mode, words, separator, capitalize, includeDigit, wordList } = o;
  return { mode, words, separator, capitalize, includeDigit, wordList };
}

interface Generated {
  password: string;
  entropyBits: number;
  strength: StrengthEstimate | null;
}

function readGenerated(data: unknown): Generated | null {
  if (data === null || typeof data !== "object") return null;
  const d = data as Record<string, unknown>;
  if (typeof d.password !== "string") return null;
  return { password: d.password, entropyBits: typeof d.entropyBits === "number" ? d.entropyBits : 0, strength: readEstimate(d.strength) };
}

const DIGIT = /^\p{Nd}$/u;
const LETTER_OR_SPACE = /^[\p{L}\p{White_Space}]$/u;

/** The class of one character of a generated password: digits and symbols are coloured apart. */
export function generatedCharClass(ch: string): string | undefined {
  if (DIGIT.test(ch)) return "generated__digit";
  if (LETTER_OR_SPACE.test(ch)) return undefined;
  return "generated__symbol";
}

export function GeneratedText({ value }: { value: string }) {
  return (
    <>
      {Array.from(value).map((ch, i) => (
        <span key={i} className={generatedCharClass(ch)}>
          {ch}
        </span>
      ))}
    </>
  );
}

/** Writes a passphrase into an element, character by character, without keeping it anywhere else. */
function writePassphrase(target: HTMLElement, value: string) {
  target.textContent = "";
  for (const ch of Array.from(value)) {
    if (/^\p{L}$/u.test(ch)) {
      target.append(ch);
      continue;
    }
    const span = document.createElement("span");
    span.className = DIGIT.test(ch) ? "mpg__digit" : "mpg__sep";
    span.textContent = ch;
    target.append(span);
  }
}

export interface PassphraseGeneratorProps {
  onUse: (passphrase: string) => void;
  headingLevel?: number;
}

export function PassphraseGenerator({ onUse, headingLevel = 2 }: PassphraseGeneratorProps) {
  const { t, errorText, formatDuration } = useText();
  const [options, setOptions] = useState<PassphraseOptions>(PASSPHRASE_PANEL_DEFAULTS);
  const [shown, setShown] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [info, setInfo] = useState<{ strength: StrengthEstimate | null; entropyBits: number } | null>(null);
  const [used, setUsed] = useState(false);
  const value = useRef("");
  const output = useRef<HTMLSpanElement>(null);
  const counter = useRef(0);
  const headingId = useId();
  const Heading = headingLevel === 2 ? "h2" : "h3";

  const empty = () => {
    value.current = "";
    if (output.current) output.current.textContent = "";
  };

  useEffect(() => {
    const out = output.current;
    return () => {
      counter.current += 1;
      value.current = "";
      if (out) out.textContent = "";
    };
  }, []);

  const generate = useCallback(
    async (with_: PassphraseOptions) => {
      const mine = ++counter.current;
      setBusy(true);
      setError(null);
      const reply = await generatorApi.generate(optionsToSend(with_));
      if (mine !== counter.current) return;
      setBusy(false);
      const generated = reply.ok ? readGenerated(reply.data) : null;
      if (!reply.ok || !generated) {
        empty();
        setShown(false);
        setInfo(null);
        setError(errorText(reply.ok ? { code: "internal" } : reply.error));
        return;
      }
      value.current = generated.password;
      if (output.current) writePassphrase(output.current, generated.password);
      setShown(true);
      setUsed(false);
      setInfo({ strength: generated.strength, entropyBits: generated.entropyBits });
    },
    [errorText],
  );

  const change = (next: Partial<PassphraseOptions>) => {
    const updated = { ...options, ...next };
    setOptions(updated);
    if (shown) void generate(updated);
  };

  const use = () => {
    const passphrase = value.current;
    if (passphrase === "") return;
    onUse(passphrase);
    empty();
    setShown(false);
    setInfo(null);
    setUsed(true);
  };

  const choiceRow = <T extends string | number>(
    legend: TextKey,
    name: string,
    choices: readonly T[],
    current: T,
    label: (choice: T) => { text: string; spoken?: string; title: string; mono?: boolean },
    onChoose: (choice: T) => void,
  ) => (
    <fieldset className="mpg__choices">
      <legend className="field__label">{t(legend)}</legend>
      <div className="mpg__options">
        {choices.map((choice) => {
          const l = label(choice);
          return (
            <label key={String(choice)} className="mpg__choice" title={l.title}>
              <input type="radio" name={`${headingId}-${name}`} checked={choice === current} onChange={() => onChoose(choice)} />
              <span className={l.mono ? "mono" : undefined} aria-hidden={l.spoken ? true : undefined}>
                {l.text}
              </span>
              {l.spoken && <span className="visually-hidden">{l.spoken}</span>}
            </label>
          );
        })}
      </div>
    </fieldset>
  );

  const score = info?.strength?.score ?? 0;
  return (
    <section className="mpg" aria-labelledby={headingId}>
      <div className="mpg__head">
        <span className="tile tile--small" aria-hidden="true">
          <Icon name="sparkle" size="sm" />
        </span>
        <div>
          <Heading id={headingId} className="mpg__title">
            {t("passGen.title")}
          </Heading>
          <p className="hint">{t("passGen.lead")}</p>
        </div>
      </div>
      <div className="mpg__grid">
        {choiceRow(
          "passGen.words",
          "words",
          PASSPHRASE_WORD_COUNTS,
          options.words as (typeof PASSPHRASE_WORD_COUNTS)[number],
          (n) => ({ text: String(n), title: String(n) }),
          (n) => change({ words: n }),
        )}
        {choiceRow(
          "generator.separator",
          "separator",
          PASSPHRASE_SEPARATORS,
          options.separator as (typeof PASSPHRASE_SEPARATORS)[number],
          (sep) => {
            const name = t(SEPARATOR_NAMES[sep]);
            return sep === " " ? { text: name, title: name } : { text: sep, spoken: name, title: name, mono: true };
          },
          (sep) => change({ separator: sep }),
        )}
        {choiceRow(
          "generator.wordList",
          "list",
          ["italian", "english"] as const,
          options.wordList,
          (list) => {
            const text = t(`generator.wordList.${list}`);
            return { text, title: text };
          },
          (list) => change({ wordList: list }),
        )}
        <div className="mpg__checks">
          <label className="check check--small">
            <input type="checkbox" checked={options.capitalize} onChange={(e) => change({ capitalize: e.target.checked })} />
            <span>{t("generator.capitalize")}</span>
          </label>
          <label className="check check--small">
            <input type="checkbox" checked={options.includeDigit} onChange={(e) => change({ includeDigit: e.target.checked })} />
            <span>{t("generator.includeDigit")}</span>
          </label>
        </div>
      </div>
      <div className={`mpg__result${shown ? " mpg__result--on" : ""}`}>
        <p className="caps mpg__caption">{t("passGen.preview")}</p>
        {!shown && <p className="hint">{t("passGen.placeholder")}</p>}
        <span ref={output} className="mpg__value mono" aria-live="polite" aria-atomic="true" />
        {shown && <p className="hint">{t("passGen.writeDown")}</p>}
        {shown && info && (
          <div className="mpg__strength">
            <StrengthBar score={info.strength ? score : null} />
            <span className="mpg__strength-text">
              {t("strength.label")}: {info.strength ? t(scoreLabelKey(score)) : ""}
              {info.strength && ` · ${t("strength.crackTime", { time: formatDuration(info.strength.crackTimeOfflineSlow.seconds) })}`}
            </span>
            <span className="chip">{t("generator.entropy", { bits: Math.floor(info.entropyBits) })}</span>
          </div>
        )}
      </div>
      <div className="actions actions--start">
        <button type="button" className="btn btn--secondary" disabled={busy} onClick={() => void generate(options)}>
          <Icon name={shown ? "update" : "sparkle"} size="sm" />
          {shown ? t("generator.regenerate") : t("passGen.generate")}
        </button>
        {shown && (
          <button type="button" className="btn btn--primary" onClick={use}>
            <Icon name="check" size="sm" />
            {t("passGen.use")}
          </button>
        )}
      </div>
      <ErrorText text={error} />
      {used && (
        <p className="notice notice--warn notice--icon" role="status">
          <Icon name="key" size="sm" />
          <span>{t("passGen.used")}</span>
        </p>
      )}
    </section>
  );
}

export interface GeneratorScreenProps {
  onCopied: (label: string, result: { clearsInSeconds: number }) => void;
}

export function GeneratorScreen({ onCopied }: GeneratorScreenProps) {
  const { t, errorText } = useText();
  const [mode, setMode] = useState<"password" | "passphrase">("password");
  const [passwordSet, setPasswordSet] = useState<PasswordOptions>(GENERATOR_PASSWORD_DEFAULTS);
  const [passphraseSet, setPassphraseSet] = useState<PassphraseOptions>(GENERATOR_PASSPHRASE_DEFAULTS);
  const [shown, setShown] = useState<Generated | null>(null);
  const [error, setError] = useState<string | null>(null);
  const counter = useRef(0);
  const gone = useRef(false);
  const resultId = useId();
  const current: GeneratorOptions = mode === "password" ? passwordSet : passphraseSet;

  useEffect(() => {
    gone.current = false;
    return () => {
      gone.current = true;
    };
  }, []);

  const generate = useCallback(
    async (options: GeneratorOptions) => {
      const mine = ++counter.current;
      const reply = await generatorApi.generate(optionsToSend(options));
      // A newer change, or a screen left, makes this reply stale.
      if (gone.current || mine !== counter.current) return;
      const generated = reply.ok ? readGenerated(reply.data) : null;
      if (!reply.ok || !generated) {
        setShown(null);
        setError(errorText(reply.ok ? { code: "internal" } : reply.error));
        return;
      }
      setShown(generated);
      setError(null);
    },
    [errorText],
  );

  useEffect(() => {
    void generate(current);
  }, [current, generate]);

  const copy = async () => {
    if (!shown) return;
    const reply = await sessionApi.copyText(shown.password);
    if (gone.current) return;
    if (reply.ok) onCopied(t("detail.password"), reply.data);
    else setError(errorText(reply.error));
  };

  const setPw = (next: Partial<PasswordOptions>) => setPasswordSet((o) => ({ ...o, ...next }));
  const setPp = (next: Partial<PassphraseOptions>) => setPassphraseSet((o) => ({ ...o, ...next }));
  const check = (label: TextKey, on: boolean, onChange: (on: boolean) => void) => (
    <label className="gen-check">
      <input type="checkbox" checked={on} onChange={(e) => onChange(e.target.checked)} />
      <span>{t(label)}</span>
    </label>
  );

  return (
    <section className="tool gen" aria-labelledby="tool-title">
      <div className="tool__content">
        <header className="tool__head">
          <span className="tool__tile" aria-hidden="true">
            <Icon name="generator" size="lg" />
          </span>
          <div>
            <h1 id="tool-title">{t("generator.title")}</h1>
            <p className="lead">{t("generator.lead")}</p>
          </div>
        </header>

        <div className="generated">
          <p className="caps generated__caption" id={resultId}>
            {t("generator.result")}
          </p>
          <output className="generated__value mono" aria-labelledby={resultId}>
            {shown ? <GeneratedText value={shown.password} /> : "—"}
          </output>
          <div className="actions actions--start">
            <button type="button" className="btn btn--secondary" onClick={() => void generate(current)}>
              <Icon name="update" size="sm" />
              {t("generator.regenerate")}
            </button>
            <button type="button" className="btn btn--primary" disabled={!shown} onClick={() => void copy()}>
              <Icon name="copy" size="sm" />
              {t("common.copy")}
            </button>
          </div>
          {shown && (
            <div className="generated__meter">
              <StrengthMeter strength={shown.strength} />
              <span className="chip chip--login">{t("generator.entropy", { bits: Math.floor(shown.entropyBits) })}</span>
            </div>
          )}
          <ErrorText text={error} />
        </div>

        <section className="gen__options" aria-labelledby="gen-options">
          <h2 id="gen-options" className="set-title">
            <Icon name="settings" size="sm" />
            {t("generator.options")}
          </h2>
          <fieldset className="gen__row">
            <legend className="field__label">{t("generator.mode")}</legend>
            <div className="gen__modes">
              {(["password", "passphrase"] as const).map((m) => (
                <label key={m} className={`gen__mode${mode === m ? " gen__mode--on" : ""}`}>
                  <input type="radio" name="gen-mode" checked={mode === m} onChange={() => setMode(m)} />
                  <Icon name={m === "password" ? "key" : "note"} size="sm" />
                  <span>{t(`generator.mode.${m}`)}</span>
                </label>
              ))}
            </div>
          </fieldset>
          {mode === "password" ? (
            <>
              <label className="gen__slider">
                <span className="field__label">{t("generator.lengthShort")}</span>
                <span className="gen__pill" aria-hidden="true">
                  {passwordSet.length}
                </span>
                <input
                  type="range"
                  min={8}
                  max={128}
                  step={1}
                  value={passwordSet.length}
                  onChange={(e) => setPw({ length: Number(e.target.value) })}
                />
              </label>
              <fieldset className="gen__row">
                <legend className="field__label">{t("generator.characters")}</legend>
                <div className="gen__checks">
                  {check("generator.lowercase", passwordSet.lowercase, (on) => setPw({ lowercase: on }))}
                  {check("generator.uppercase", passwordSet.uppercase, (on) => setPw({ uppercase: on }))}
                  {check("generator.digits", passwordSet.digits, (on) => setPw({ digits: on }))}
                  {check("generator.symbols", passwordSet.symbols, (on) => setPw({ symbols: on }))}
                  {check("generator.excludeAmbiguous", passwordSet.excludeAmbiguous, (on) => setPw({ excludeAmbiguous: on }))}
                </div>
              </fieldset>
            </>
          ) : (
            <>
              <label className="gen__slider">
                <span className="field__label">{t("generator.wordsShort")}</span>
                <span className="gen__pill" aria-hidden="true">
                  {passphraseSet.words}
                </span>
                <input
                  type="range"
                  min={3}
                  max={10}
                  step={1}
                  value={passphraseSet.words}
                  onChange={(e) => setPp({ words: Number(e.target.value) })}
                />
              </label>
              <div className="gen__pair">
                <label className="field">
                  <span className="field__label">{t("generator.separator")}</span>
                  <input
                    type="text"
                    className="mono"
                    maxLength={4}
                    autoComplete="off"
                    spellCheck={false}
                    value={passphraseSet.separator}
                    onChange={(e) => setPp({ separator: e.target.value })}
                  />
                </label>
                <label className="field">
                  <span className="field__label">{t("generator.wordList")}</span>
                  <select
                    value={passphraseSet.wordList}
                    onChange={(e) => setPp({ wordList: e.target.value === "english" ? "english" : "italian" })}
                  >
                    <option value="italian">{t("generator.wordList.italian")}</option>
                    <option value="english">{t("generator.wordList.english")}</option>
                  </select>
                </label>
              </div>
              <div className="gen__checks">
                {check("generator.capitalize", passphraseSet.capitalize, (on) => setPp({ capitalize: on }))}
                {check("generator.includeDigit", passphraseSet.includeDigit, (on) => setPp({ includeDigit: on }))}
              </div>
            </>
          )}
        </section>
      </div>
    </section>
  );
}

// The strength estimate of a typed password, asked of the back end 350 ms after the last change;
// only the newest request's reply counts. And the meter that shows it.
import { useCallback, useEffect, useRef, useState } from "react";
import { generatorApi } from "../api";
import { useText, type TextKey } from "../i18n";

export interface StrengthEstimate {
  score: number;
  warningCode: string | null;
  suggestionCodes: string[];
  crackTimeOfflineSlow: { seconds: number };
}

export const STRENGTH_DEBOUNCE_MS = 350;

/** The shortest master password, in characters (first run and the recovery flow). */
export const MIN_MASTER_LENGTH = 12;

/** The estimate as the pieces read it; null for a reply that does not carry a score. */
export function readEstimate(data: unknown): StrengthEstimate | null {
  if (data === null || typeof data !== "object") return null;
  const d = data as Record<string, unknown>;
  if (typeof d.score !== "number" || !Number.isFinite(d.score)) return null;
  const slow = d.crackTimeOfflineSlow as { seconds?: unknown } | null | undefined;
  return {
    score: Math.max(0, Math.min(4, Math.round(d.score))),
    warningCode: typeof d.warningCode === "string" && d.warningCode !== "" ? d.warningCode : null,
    suggestionCodes: Array.isArray(d.suggestionCodes) ? d.suggestionCodes.filter((c): c is string => typeof c === "string") : [],
    crackTimeOfflineSlow: { seconds: typeof slow?.seconds === "number" ? slow.seconds : 0 },
  };
}

export interface StrengthEstimateHook {
  strength: StrengthEstimate | null;
  update: (text: string) => void;
  reset: () => void;
}

export function useStrengthEstimate(): StrengthEstimateHook {
  const [strength, setStrength] = useState<StrengthEstimate | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const counter = useRef(0);

  const cancelTimer = () => {
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = null;
  };

  const reset = useCallback(() => {
    cancelTimer();
    counter.current += 1;
    setStrength(null);
  }, []);

  const update = useCallback(
    (text: string) => {
      cancelTimer();
      if (text === "") {
        reset();
        return;
      }
      const mine = ++counter.current;
      timer.current = setTimeout(() => {
        timer.current = null;
        void generatorApi.strength(text).then((reply) => {
          if (mine !== counter.current || !reply.ok) return;
          const estimate = readEstimate(reply.data);
          if (estimate) setStrength(estimate);
        });
      }, STRENGTH_DEBOUNCE_MS);
    },
    [reset],
  );

  useEffect(
    () => () => {
      cancelTimer();
      counter.current += 1;
    },
    [],
  );

  return { strength, update, reset };
}

/** Segments lit for a score: one for 0 and 1, else the score. */
export const litSegments = (score: number): number => Math.max(1, score);

/** The colour family of a score's lit segments. */
export function scoreTone(score: number): "danger" | "warn" | "good" {
  if (score <= 1) return "danger";
  return score === 2 ? "warn" : "good";
}

export const scoreLabelKey = (score: number) => `strength.${score}` as TextKey;

export function StrengthBar({ score }: { score: number | null }) {
  const lit = score === null ? 0 : litSegments(score);
  const tone = score === null ? "" : ` strength__bar--${scoreTone(score)}`;
  return (
    <span className={`strength__bar${tone}`} aria-hidden="true">
      {[0, 1, 2, 3].map((i) => (
        <span key={i} className={`strength__seg${i < lit ? " strength__seg--on" : ""}`} />
      ))}
    </span>
  );
}

export function StrengthMeter({ strength, id }: { strength: StrengthEstimate | null; id?: string }) {
  const { t, strengthHint, formatDuration } = useText();
  const score = strength ? strength.score : 0;
  const label = strength ? t(scoreLabelKey(score)) : t("strength.empty");
  return (
    <div className="strength meter" id={id} aria-live="polite">
      <div role="meter" aria-label={t("strength.label")} aria-valuemin={0} aria-valuemax={4} aria-valuenow={score} aria-valuetext={label}>
        <StrengthBar score={strength ? score : null} />
      </div>
      <p className="strength__text meter__label">
        {strength ? (
          <>
            <strong>{label}</strong>
            {" · "}
            {t("strength.crackTime", { time: formatDuration(strength.crackTimeOfflineSlow.seconds) })}
          </>
        ) : (
          t("strength.empty")
        )}
      </p>
      {strength?.warningCode && <p className="strength__warning">{strengthHint("warning", strength.warningCode)}</p>}
      {strength && strength.suggestionCodes.length > 0 && (
        <ul className="strength__suggestions">
          {strength.suggestionCodes.map((code, i) => (
            <li key={`${i}-${code}`}>{strengthHint("suggestion", code)}</li>
          ))}
        </ul>
      )}
    </div>
  );
}

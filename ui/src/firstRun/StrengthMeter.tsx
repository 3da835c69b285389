// The strength estimate of a typed password, asked of the back end; only the newest reply counts.
import { useCallback, useEffect, useRef, useState } from "react";
import { generatorApi } from "../api";
import { useText } from "../i18n";

export interface StrengthEstimate {
  score: number;
  warningCode: string | null;
  suggestionCodes: string[];
}

export function useStrengthEstimate(): [StrengthEstimate | null, (password: string) => void] {
  const [estimate, setEstimate] = useState<StrengthEstimate | null>(null);
  const request = useRef(0);
  useEffect(
    () => () => {
      request.current += 1;
    },
    [],
  );
  const feed = useCallback((password: string) => {
    const mine = ++request.current;
    if (password === "") {
      setEstimate(null);
      return;
    }
    void generatorApi.strength(password).then((reply) => {
      if (mine !== request.current) return;
      const data = reply.ok ? (reply.data as Partial<StrengthEstimate>) : null;
      setEstimate(
        data && typeof data.score === "number"
          ? { score: data.score, warningCode: data.warningCode ?? null, suggestionCodes: data.suggestionCodes ?? [] }
          : null,
      );
    });
  }, []);
  return [estimate, feed];
}

export function StrengthMeter({ estimate, id }: { estimate: StrengthEstimate | null; id?: string }) {
  const { t, strengthHint } = useText();
  const score = estimate ? Math.max(0, Math.min(4, Math.round(estimate.score))) : null;
  return (
    <div className="meter" id={id} aria-live="polite">
      <div className={`meter__bar meter__bar--${score ?? "none"}`} aria-hidden="true">
        {[0, 1, 2, 3].map((i) => (
          <span key={i} className={`meter__seg${score !== null && i < Math.max(1, score) ? " meter__seg--on" : ""}`} />
        ))}
      </div>
      <p className="hint meter__label">
        {score === null ? t("strength.empty") : `${t("strength.label")}: ${t(`strength.${score}` as "strength.0")}`}
      </p>
      {estimate?.warningCode && <p className="hint meter__warning">{strengthHint("warning", estimate.warningCode)}</p>}
    </div>
  );
}

import { useId } from "react";

const RADIUS = 19;
export const RING_CIRCUMFERENCE = 2 * Math.PI * RADIUS;

/** The part of the ring left undrawn for a score; scores outside 0..100 are held to the ends. */
export function ringOffset(value: number | null): number {
  const v = value === null || !Number.isFinite(value) ? 0 : Math.min(100, Math.max(0, value));
  return RING_CIRCUMFERENCE * (1 - v / 100);
}

export function ScoreRing({ value, className }: { value: number | null; className?: string }) {
  const gradientId = `score-grad-${useId().replace(/:/g, "")}`;
  return (
    <svg className={className ? `score-ring ${className}` : "score-ring"} viewBox="0 0 44 44" aria-hidden="true" focusable="false">
      <defs>
        <linearGradient id={gradientId} x1="0" y1="0" x2="1" y2="1">
          <stop className="grad-stop--blue" offset="0" />
          <stop className="grad-stop--green" offset="1" />
        </linearGradient>
      </defs>
      <circle className="score-ring__track" cx="22" cy="22" r={RADIUS} />
      <circle
        className="score-ring__arc"
        cx="22"
        cy="22"
        r={RADIUS}
        stroke={`url(#${gradientId})`}
        strokeDasharray={RING_CIRCUMFERENCE}
        strokeDashoffset={ringOffset(value)}
        transform="rotate(-90 22 22)"
      />
      <text className="score-ring__value" x="22" y="22" textAnchor="middle" dominantBaseline="central">
        {value === null ? "–" : String(value)}
      </text>
    </svg>
  );
}
